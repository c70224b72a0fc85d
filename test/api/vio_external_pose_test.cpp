#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test/api/rig_calibration.hpp"
#include "test/api/vio_fixtures.hpp"
#include "test/odometry/corridor_drive.hpp"
#include "test/odometry/synthetic_tracks.hpp"
#include "tools/synthetic/imu_simulator.hpp"
#include "tools/synthetic/random.hpp"
#include "util/gnss_converter.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"
#include "vexolan/vio.hpp"

namespace {

constexpr int imuRate = 200;
constexpr int frameRate = 10;
constexpr int duration = 35;
constexpr int trackCount = 60;

// The synthetic stereo rig, an output point and a GNSS antenna as calibration JSON.
std::string calibration(const synthetic_tracks::Rig &rig, const Eigen::Matrix4d &imuToOutput,
    const Eigen::Vector3d &imuToGnss) {
    nlohmann::json calibration = rig_calibration::cameras(rig.cameras);
    calibration["imuToOutput"] = rig_calibration::rows(imuToOutput);
    calibration["imuToGnss"] = {imuToGnss.x(), imuToGnss.y(), imuToGnss.z()};
    return calibration.dump();
}

Eigen::Matrix3d toEigen(const vexolan::Quaternion &q) {
    return Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix();
}

double angleBetween(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

// What the test keeps of a delivered output; holding outputs would hold the engine's pool.
struct Kept {
    double time;
    int tag;
    vexolan::TrackingStatus status;
    Eigen::Vector3d position;
    bool hasGlobalPose;
    vexolan::WgsCoordinates coordinates;
    Eigen::Matrix3d enuOrientation;
};

// A 60 m drive with pre-tracked stereo features through the public engine,
// with an output point and a GNSS antenna off the IMU. Poses of the output
// point in a frame turned by 40 degrees and shifted anchor the odometry there;
// noise-free GNSS fixes (origin at latitude 60 degrees) of the antenna, east,
// north and up being the truth's world, give every later output its WGS-84
// pose. Outputs count as initialising until the first pose has come.
TEST(VioExternalPoseTest, PosesOfTheOutputPointAnchorTheOdometryAndGnssGivesTheGlobalPose) {
    const std::uint32_t seed = 5;
    const odometry::Parameters defaults;
    const Eigen::Matrix4d imuToOutput =
        util::rigidTransform(Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, -2, 1).normalized()).toRotationMatrix(),
            Eigen::Vector3d(0.2, -0.1, 0.3));
    const Eigen::Matrix4d outputToImu = imuToOutput.inverse();
    const Eigen::Vector3d imuToGnss(0.4, 0.1, 0.8);

    const CorridorDrive trajectory;
    synthetic::ImuSimulator imu(
        trajectory, defaults.odometry.gravity, synthetic_tracks::filterImuNoise(defaults.odometry), seed);
    synthetic::RandomSource random(seed + 1);
    const synthetic_tracks::Rig rig(true);
    synthetic_tracks::TrackGenerator generator(
        synthetic_tracks::boxLandmarks(Eigen::Vector3d(-10, -3, 0), Eigen::Vector3d(90, 3, 3.5), 16000, random),
        trackCount, 0.5, seed + 2);

    // The external frame: x_external = externalFromWorld x_truth.
    const Eigen::Matrix4d externalFromWorld = util::rigidTransform(
        Eigen::AngleAxisd(40 * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(100, -50, 2));
    // East, north, up about a point at latitude 60 degrees, which is the truth's origin.
    std::unique_ptr<util::GnssConverter> enu = util::GnssConverter::build();
    enu->wgsToEnu({60.0, 24.9, 30.0}, 0, -1);

    std::mutex mutex;
    std::vector<Kept> outputs;
    std::vector<Kept> triggers;
    std::unique_ptr<vexolan::Vio> vio =
        vio_test::builderWith(vio_test::stereoYaml + "triggerOutputsAfterAlignment: true\ndropOldestOutputs: false\n",
            calibration(rig, imuToOutput, imuToGnss))
            .build();
    vio->setOutputCallback([&](std::shared_ptr<const vexolan::VioOutput> output) {
        Kept kept{output->pose.time, output->tag, output->status,
            Eigen::Vector3d(output->pose.position.x, output->pose.position.y, output->pose.position.z),
            output->globalPose != nullptr, {}, Eigen::Matrix3d::Identity()};
        if (output->globalPose) {
            kept.coordinates = output->globalPose->coordinates;
            kept.enuOrientation = toEigen(output->globalPose->orientation);
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Triggers carry their own tags, frames none.
        (output->tag > 0 ? triggers : outputs).push_back(kept);
    });

    std::vector<double> distance;
    Eigen::Vector3d previous = trajectory.at(0).position;
    double travelled = 0;
    std::vector<tracker::Track> tracks;
    std::vector<vexolan::StereoFeature> features;
    Eigen::Vector3d firstFix = Eigen::Vector3d::Zero();
    double alignableFrom = -1;
    for (int j = 0; j <= duration * imuRate; ++j) {
        const double t = static_cast<double>(j) / imuRate;
        const synthetic::ImuSample sample = imu.sample(t);
        const synthetic::MotionState truth = trajectory.at(t);
        const Eigen::Matrix4d imuToWorld = util::rigidTransform(truth.imuToWorld, truth.position);
        // Once a second from 1 s on a GNSS fix of the antenna, and every other
        // second a pose of the output point. The first fix comes just before
        // the first pose moves the odometry onto the external frame.
        if (j % imuRate == 0 && j > 0) {
            const Eigen::Vector3d antenna = (imuToWorld * imuToGnss.homogeneous()).head<3>();
            vio->addGnss(t, enu->enuToWgs(antenna), {{{0.01, 0, 0}, {0, 0.01, 0}, {0, 0, 0.04}}});
            if (j == imuRate) firstFix = antenna;
            if (alignableFrom < 0 && (antenna - firstFix).head<2>().norm() > 30) alignableFrom = t;
            if ((j / imuRate) % 2 == 1) {
                const Eigen::Matrix4d pose = externalFromWorld * imuToWorld * outputToImu;
                std::array<std::array<double, 4>, 4> matrix;
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c) matrix[r][c] = pose(r, c);
                vio->addAbsolutePose(vexolan::Pose::fromMatrix(t, matrix), {{{0.01, 0, 0}, {0, 0.01, 0}, {0, 0, 0.01}}},
                    0.01);
            }
        }
        if (j == imuRate / 2 || j == 20 * imuRate) vio->addTrigger(t - 0.1, j);
        vio->addGyro(t, {sample.gyro.x(), sample.gyro.y(), sample.gyro.z()});
        vio->addAcc(t, {sample.acc.x(), sample.acc.y(), sample.acc.z()});
        travelled += (truth.position - previous).norm();
        previous = truth.position;
        distance.push_back(travelled);
        if (j % (imuRate / frameRate) != 0) continue;
        generator.tracks(rig, truth.imuToWorld, truth.position, tracks);
        features.clear();
        for (const tracker::Track &track : tracks) {
            features.push_back({track.id, track.point[0].x, track.point[0].y, track.point[1].x, track.point[1].y});
        }
        vio->addStereoFeatures(t, rig.cameras[0].width, rig.cameras[0].height, features.data(), features.size(), 0);
    }
    // Every output has been delivered once the engine is gone.
    vio.reset();
    ASSERT_GE(travelled, 60.0);
    ASSERT_GT(alignableFrom, 0);

    // Before the first pose (at 1 s) a trigger output reports initialising, after it tracking.
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_EQ(triggers[0].status, vexolan::TrackingStatus::INIT);
    EXPECT_EQ(triggers[1].status, vexolan::TrackingStatus::TRACKING);

    ASSERT_GT(outputs.size(), 300u);
    double worstRatio = 0;
    int withGlobalPose = 0;
    for (const Kept &output : outputs) {
        const synthetic::MotionState truth = trajectory.at(output.time);
        const Eigen::Matrix4d outputToWorld = util::rigidTransform(truth.imuToWorld, truth.position) * outputToImu;
        const Eigen::Vector3d outputPoint = outputToWorld.topRightCorner<3, 1>();
        const int j = static_cast<int>(output.time * imuRate + 0.5);
        // Outputs are delivered only once the first pose has anchored the odometry.
        EXPECT_GE(output.time, 1.0);
        // The visual update's bound holds from the third pose (5 s) on. Before
        // it the odometry is still settling from its start, which leaves the
        // tilt off for seconds, and drifts a few centimetres, at rest too, as
        // it does without external poses; the pose at 3 s removes only part of
        // that, the filter's own position variance being below the pose's.
        const double error = (output.position - (externalFromWorld * outputPoint.homogeneous()).head<3>()).norm();
        if (output.time > 5.0) {
            const double bound = 0.01 * distance.at(static_cast<std::size_t>(j)) + 0.05;
            worstRatio = std::max(worstRatio, error / bound);
            EXPECT_LT(error, bound) << "at " << output.time;
        } else {
            EXPECT_LT(error, 0.1) << "at " << output.time;
        }
        if (!output.hasGlobalPose) {
            EXPECT_LT(output.time, alignableFrom + 1.0) << "no global pose at " << output.time;
            continue;
        }
        withGlobalPose++;
        EXPECT_GE(output.time, alignableFrom) << "global pose before 30 m at " << output.time;
        const Eigen::Vector3d enuPosition = enu->wgsToEnu(output.coordinates, 0, -1);
        EXPECT_LT((enuPosition - outputPoint).norm(), 0.5) << "at " << output.time;
        EXPECT_LT(angleBetween(output.enuOrientation, outputToWorld.topLeftCorner<3, 3>()), 2 * M_PI / 180)
            << "at " << output.time;
    }
    EXPECT_GT(withGlobalPose, 100);
    RecordProperty("worstErrorToBound", std::to_string(worstRatio));
}

} // namespace
