#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/gnss_state.hpp"
#include "odometry/output.hpp"
#include "test/odometry/corridor_drive.hpp"
#include "test/odometry/filter_orientation.hpp"
#include "test/odometry/stereo_track_scene.hpp"
#include "test/odometry/synthetic_tracks.hpp"
#include "tools/synthetic/imu_simulator.hpp"
#include "tools/synthetic/random.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "util/parameters.hpp"

namespace {

constexpr int imuRate = 200;
constexpr int frameRate = 30;
constexpr int duration = 35;

double angleBetween(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

// What the test keeps of an output; holding outputs would hold pool elements.
struct Kept {
    double time;
    int tag;
    int status;
    Eigen::Vector3d position;
    bool hasGlobalPose;
    Eigen::Vector3d enuPosition;
    Eigen::Matrix3d enuImuToWorld;
};

// A 60 m drive with stereo tracks through the control and the filter session,
// with absolute IMU poses in a frame turned by 40 degrees and shifted, and
// noise-free GNSS fixes of an antenna off the IMU, east-north-up being the
// truth's world. Outputs are held as initialising until the first pose arrives.
TEST(ExternalInputOdometryTest, PosesAnchorTheOdometryAndGnssGivesTheEnuState) {
    const std::uint32_t seed = 5;
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    parameters.odometry.triggerOutputsAfterAlignment = true;
    parameters.imuToGnss = {0.4, 0.1, 0.8};
    const Eigen::Vector3d lever(0.4, 0.1, 0.8);
    const odometry::OdometryParameters &p = parameters.odometry;

    const CorridorDrive trajectory;
    synthetic::ImuSimulator imu(trajectory, p.gravity, synthetic_tracks::filterImuNoise(p), seed);
    synthetic::RandomSource random(seed + 1);
    const synthetic_tracks::Rig rig(true);
    synthetic_tracks::TrackGenerator generator(
        synthetic_tracks::boxLandmarks(Eigen::Vector3d(-10, -5, -1), Eigen::Vector3d(90, 5, 5), 16000, random),
        parameters.tracker.maxTracks, 0.5, seed + 2);
    StereoTrackScene frameSets(parameters, synthetic::createHandHeldTrajectory(Eigen::Vector3d::Zero(), 1e9), {});

    // The external frame: x_external = externalFromWorld x_truth.
    const Eigen::Affine3d externalFromWorld =
        Eigen::Translation3d(100, -50, 2) * Eigen::AngleAxisd(40 * M_PI / 180, Eigen::Vector3d::UnitZ());

    std::vector<Kept> outputs;
    std::vector<Kept> triggers;
    std::unique_ptr<odometry::Control> control = odometry::Control::build(
        parameters,
        [&](const odometry::Output &output) {
            Kept kept{output.time, output.tag, output.status, output.pose.position, output.globalPose != nullptr,
                Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity()};
            if (output.globalPose) {
                kept.enuPosition = output.globalPose->position;
                kept.enuImuToWorld = filter_orientation::imuToWorld(output.globalPose->orientation);
            }
            // Triggers carry their own tags, frames none.
            (output.tag > 0 ? triggers : outputs).push_back(kept);
        },
        nullptr);

    std::vector<double> distance;
    Eigen::Vector3d previous = trajectory.at(0).position;
    double travelled = 0;
    std::vector<tracker::Track> tracks;
    double firstFixTime = -1;
    Eigen::Vector3d firstFix = Eigen::Vector3d::Zero();
    double alignableFrom = -1;
    for (int j = 0; j <= duration * imuRate; ++j) {
        const double t = static_cast<double>(j) / imuRate;
        const synthetic::ImuSample sample = imu.sample(t);
        const synthetic::MotionState truth = trajectory.at(t);
        // Once a second from 1 s on a GNSS fix of the antenna, and an external
        // pose every other second. The first fix is taken just before the first
        // pose moves the odometry's world onto the external frame.
        if (j % imuRate == 0 && j > 0) {
            const Eigen::Vector3d antenna = truth.position + truth.imuToWorld * lever;
            {
                control->addGnss(t, antenna, Eigen::Vector3d(0.01, 0.01, 0.04).asDiagonal());
                if (firstFixTime < 0) {
                    firstFixTime = t;
                    firstFix = antenna;
                }
                if (alignableFrom < 0 && (antenna - firstFix).head<2>().norm() > 30) alignableFrom = t;
            }
            if ((j / imuRate) % 2 == 1) {
                const Eigen::Affine3d pose =
                    externalFromWorld * (Eigen::Translation3d(truth.position) * truth.imuToWorld);
                odometry::SampleSync::PoseSample poseSample;
                poseSample.time = t;
                poseSample.position = pose.translation();
                const Eigen::Quaterniond q(pose.rotation());
                poseSample.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
                poseSample.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
                poseSample.orientationVariance = 0.01;
                control->addAbsolutePose(poseSample);
            }
        }
        if (j == imuRate / 2 || j == 20 * imuRate) control->addTrigger(t - 0.1, j);
        control->addGyro(t, sample.gyro);
        control->addAcc(t, sample.acc);
        travelled += (truth.position - previous).norm();
        previous = truth.position;
        distance.push_back(travelled);
        if (j > 0 && j * frameRate / imuRate == (j - 1) * frameRate / imuRate) continue;
        generator.tracks(rig, truth.imuToWorld, truth.position, tracks);
        control->addFrameSet(frameSets.frameSet(t, tracks));
    }
    ASSERT_GE(travelled, 60.0);
    ASSERT_GT(alignableFrom, 0);

    // Before the first pose (at 1 s) a trigger output reports initialising, after it tracking.
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_EQ(odometry::toTrackingStatus(triggers[0].status), vexolan::TrackingStatus::INIT);
    EXPECT_EQ(odometry::toTrackingStatus(triggers[1].status), vexolan::TrackingStatus::TRACKING);

    ASSERT_GT(outputs.size(), 900u);
    double worstRatio = 0;
    int withGlobalPose = 0;
    for (const Kept &output : outputs) {
        const synthetic::MotionState truth = trajectory.at(output.time);
        const int j = static_cast<int>(output.time * imuRate + 0.5);
        // In the external frame the first pose (1 s) anchored the odometry in:
        // the visual update's bound once the third pose (5 s) has come, and
        // within 15 cm while the rig gathers speed before it. In that window
        // the odometry drifts as it does without any external input (6 cm at
        // 3 s, 12 cm at 5 s against the truth aligned at 1 s): its start leaves
        // the tilt up to 1.5 degrees off for seconds. The pose at 3 s removes
        // only about a fifth of the error, the filter's position variance being
        // below the pose's scaled one.
        const double error = (output.position - externalFromWorld * truth.position).norm();
        if (output.time > 5.0) {
            const double bound = 0.01 * distance.at(static_cast<std::size_t>(j)) + 0.05;
            worstRatio = std::max(worstRatio, error / bound);
            EXPECT_LT(error, bound) << "at " << output.time;
        } else if (output.time > 1.0) {
            EXPECT_LT(error, 0.15) << "at " << output.time;
        }
        if (!output.hasGlobalPose) {
            EXPECT_LT(output.time, alignableFrom + 1.0) << "no global pose at " << output.time;
            continue;
        }
        withGlobalPose++;
        EXPECT_GE(output.time, alignableFrom) << "global pose before 30 m at " << output.time;
        EXPECT_LT((output.enuPosition - truth.position).norm(), 0.5) << "at " << output.time;
        EXPECT_LT(angleBetween(output.enuImuToWorld, truth.imuToWorld), 2 * M_PI / 180) << "at " << output.time;
    }
    EXPECT_GT(withGlobalPose, 300);
    RecordProperty("worstErrorToBound", std::to_string(worstRatio));
}

} // namespace
