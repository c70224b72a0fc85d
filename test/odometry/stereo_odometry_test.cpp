#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/output.hpp"
#include "test/odometry/stereo_track_scene.hpp"
#include "test/odometry/synthetic_tracks.hpp"
#include "tools/synthetic/imu_simulator.hpp"
#include "tools/synthetic/random.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "tracker/debug_api.hpp"
#include "util/parameters.hpp"

namespace {

constexpr int imuRate = 200;
constexpr int frameRate = 30;
constexpr int duration = 30;
constexpr double restSeconds = 2.0;

// The public status of every output the control judged, and the pose of every
// output the session made, delivered or not.
struct RecordingSink : odometry::DebugSink {
    void reportTrackingStatus(vexolan::TrackingStatus status) override { statuses.push_back(status); }
    void reportOutputPose(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        poses.push_back({t, position, orientation});
    }

    struct Pose {
        double time;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
    };
    std::vector<vexolan::TrackingStatus> statuses;
    std::vector<Pose> poses;
};

Eigen::Matrix3d filterImuToWorld(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix().transpose();
}

// A hand-held walk through a room whose walls, floor and ceiling carry the
// landmarks, after two seconds at rest: a noisy IMU at 200 Hz whose biases sit
// within the filter's initial uncertainty, and stereo tracks with 0.5 px noise
// at 30 fps, at IMU sample times. The tracks enter the odometry control as
// pre-tracked stereo frame sets, processed by the filter session with default
// settings, inline or on the processing thread (the parameter). Each output's
// position is compared with the truth once the first output's pose has been
// aligned with the true one.
class StereoOdometryTest : public testing::TestWithParam<bool> {};

TEST_P(StereoOdometryTest, PreTrackedStereoWalkStaysWithinOnePercentOfTheDistance) {
    const std::uint32_t seed = 11;
    odometry::Parameters parameters;
    parameters.odometry.vioThread = GetParam();
    // The input comes as fast as the loop below makes it, far faster than real
    // time: frame input waits for the thread instead of dropping frames.
    parameters.odometry.blockingReplay = GetParam();
    const odometry::OdometryParameters &p = parameters.odometry;

    const std::unique_ptr<synthetic::Trajectory> trajectory =
        synthetic::createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), restSeconds);
    synthetic::ImuSimulator imu(*trajectory, p.gravity, synthetic_tracks::filterImuNoise(p), seed);
    synthetic::RandomSource random(seed + 1);
    const Eigen::Vector3d accBias = synthetic_tracks::randomBias(random, p.initialAccBiasStd);
    const Eigen::Vector3d gyroBias = synthetic_tracks::randomBias(random, p.initialGyroBiasStd);

    const synthetic_tracks::Rig rig(true);
    synthetic_tracks::TrackGenerator generator(
        synthetic_tracks::boxLandmarks(Eigen::Vector3d(-4, -3, 0), Eigen::Vector3d(4, 3, 3), 4000, random),
        parameters.tracker.maxTracks, 0.5, seed + 2);
    // Only its frame-set builder is used: the same rig, as pre-tracked images.
    StereoTrackScene frameSets(parameters, synthetic::createHandHeldTrajectory(Eigen::Vector3d::Zero(), 1e9), {});

    int delivered = 0;
    std::unique_ptr<odometry::Control> control =
        odometry::Control::build(parameters, [&](const odometry::Output &) { delivered++; }, nullptr);
    RecordingSink sink;
    odometry::DebugAPI hook(&sink);
    control->connectDebugAPI(hook);

    // Distance travelled up to each IMU sample.
    std::vector<double> distance;
    Eigen::Vector3d previous = trajectory->at(0).position;
    double travelled = 0;
    std::vector<tracker::Track> tracks;
    int frames = 0;
    for (int j = 0; j <= duration * imuRate; ++j) {
        const double t = static_cast<double>(j) / imuRate;
        const synthetic::ImuSample sample = imu.sample(t);
        control->addGyro(t, sample.gyro + gyroBias);
        control->addAcc(t, sample.acc + accBias);
        const synthetic::MotionState truth = trajectory->at(t);
        travelled += (truth.position - previous).norm();
        previous = truth.position;
        distance.push_back(travelled);
        // A frame at the last IMU sample at or before each multiple of the frame interval.
        if (j > 0 && j * frameRate / imuRate == (j - 1) * frameRate / imuRate) continue;
        generator.tracks(rig, truth.imuToWorld, truth.position, tracks);
        control->addFrameSet(frameSets.frameSet(t, tracks));
        frames++;
    }
    EXPECT_GE(travelled, 15.0);
    // Tracking: the status text ends with the trail span and no state name.
    const std::string status = control->getStatusString();
    // Destroying the control lets the processing thread finish what it was given.
    control.reset();

    // Every frame made an output, but for the first, which comes before the
    // first IMU pair, and the last, which wait for IMU samples after them; the
    // control judged each output.
    ASSERT_GE(static_cast<int>(sink.poses.size()), frames - 3);
    ASSERT_EQ(sink.statuses.size(), sink.poses.size());
    EXPECT_NE(std::find(sink.statuses.begin(), sink.statuses.end(), vexolan::TrackingStatus::TRACKING),
        sink.statuses.end());
    EXPECT_EQ(std::count(sink.statuses.begin(), sink.statuses.end(), vexolan::TrackingStatus::LOST_TRACKING), 0);
    EXPECT_EQ(delivered, std::count(sink.statuses.begin(), sink.statuses.end(), vexolan::TrackingStatus::TRACKING));

    const RecordingSink::Pose &first = sink.poses.front();
    const synthetic::MotionState truthStart = trajectory->at(first.time);
    const Eigen::Matrix3d alignment = filterImuToWorld(first.orientation) * truthStart.imuToWorld.transpose();
    double worstRatio = 0;
    for (const RecordingSink::Pose &pose : sink.poses) {
        const int j = static_cast<int>(pose.time * imuRate + 0.5);
        const Eigen::Vector3d truth = trajectory->at(pose.time).position;
        const double error = (pose.position - first.position - alignment * (truth - truthStart.position)).norm();
        const double bound = 0.01 * distance.at(j) + 0.05;
        worstRatio = std::max(worstRatio, error / bound);
        ASSERT_LT(error, bound) << "at " << pose.time << " s after " << distance.at(j) << " m";
    }
    RecordProperty("worstErrorToBound", std::to_string(worstRatio));

    const std::string::size_type span = status.rfind(", trail len (s) ");
    ASSERT_NE(span, std::string::npos) << status;
    EXPECT_EQ(status.find(", ", span + 2), std::string::npos) << status;
}

INSTANTIATE_TEST_SUITE_P(Processing, StereoOdometryTest, testing::Values(false, true),
    [](const testing::TestParamInfo<bool> &info) { return info.param ? "OnTheVioThread" : "Inline"; });

} // namespace
