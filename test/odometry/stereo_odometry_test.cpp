#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/output.hpp"
#include "test/odometry/filter_orientation.hpp"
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

// What one walk gave: the pose of every output the session made and the
// public status the control judged it with, the outputs delivered, the
// distance travelled up to each IMU sample, and the status text at the end.
struct Walk {
    RecordingSink sink;
    int delivered = 0;
    int frames = 0;
    std::vector<double> distance;
    std::string status;
};

// A hand-held walk through a room whose walls, floor and ceiling carry the
// landmarks, after two seconds at rest: a noisy IMU at 200 Hz whose biases sit
// within the filter's initial uncertainty, and stereo tracks with 0.5 px noise
// at 30 fps, at IMU sample times (none with `withTracks` clear). The tracks
// enter the odometry control as pre-tracked stereo frame sets, processed by
// the filter session with default settings, inline or on the processing thread.
std::unique_ptr<Walk> walk(bool onVioThread, bool withTracks) {
    const std::uint32_t seed = 11;
    odometry::Parameters parameters;
    parameters.odometry.vioThread = onVioThread;
    // The input comes as fast as the loop below makes it, far faster than real
    // time: frame input waits for the thread instead of dropping frames.
    parameters.odometry.blockingReplay = onVioThread;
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

    auto run = std::make_unique<Walk>();
    std::unique_ptr<odometry::Control> control =
        odometry::Control::build(parameters, [&](const odometry::Output &) { run->delivered++; }, nullptr);
    odometry::DebugAPI hook(&run->sink);
    control->connectDebugAPI(hook);

    Eigen::Vector3d previous = trajectory->at(0).position;
    double travelled = 0;
    std::vector<tracker::Track> tracks;
    for (int j = 0; j <= duration * imuRate; ++j) {
        const double t = static_cast<double>(j) / imuRate;
        const synthetic::ImuSample sample = imu.sample(t);
        control->addGyro(t, sample.gyro + gyroBias);
        control->addAcc(t, sample.acc + accBias);
        const synthetic::MotionState truth = trajectory->at(t);
        travelled += (truth.position - previous).norm();
        previous = truth.position;
        run->distance.push_back(travelled);
        // A frame at the last IMU sample at or before each multiple of the frame interval.
        if (j > 0 && j * frameRate / imuRate == (j - 1) * frameRate / imuRate) continue;
        generator.tracks(rig, truth.imuToWorld, truth.position, tracks);
        if (!withTracks) tracks.clear();
        control->addFrameSet(frameSets.frameSet(t, tracks));
        run->frames++;
    }
    run->status = control->getStatusString();
    // Destroying the control lets the processing thread finish what it was given.
    control.reset();
    return run;
}

// Each output's position error against the truth, once the first output's
// pose has been aligned with the true one, over the bound of 1 % of the
// distance travelled plus 5 cm; the worst ratio, and where it was reached.
struct BoundCheck {
    double worstRatio = 0;
    double worstTime = 0;
};

BoundCheck checkBound(const Walk &run) {
    const std::unique_ptr<synthetic::Trajectory> trajectory =
        synthetic::createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), restSeconds);
    const RecordingSink::Pose &first = run.sink.poses.front();
    const synthetic::MotionState truthStart = trajectory->at(first.time);
    const Eigen::Matrix3d alignment = filter_orientation::imuToWorld(first.orientation) * truthStart.imuToWorld.transpose();
    BoundCheck check;
    for (const RecordingSink::Pose &pose : run.sink.poses) {
        const int j = static_cast<int>(pose.time * imuRate + 0.5);
        const Eigen::Vector3d truth = trajectory->at(pose.time).position;
        const double error = (pose.position - first.position - alignment * (truth - truthStart.position)).norm();
        const double ratio = error / (0.01 * run.distance.at(j) + 0.05);
        if (ratio > check.worstRatio) check = {ratio, pose.time};
    }
    return check;
}

// Inline and on the processing thread the walk is tracked, never lost, and
// every output stays within the bound; the thread processes the same samples
// in the same order, so its poses are the inline ones bit for bit.
TEST(StereoOdometryTest, PreTrackedStereoWalkStaysWithinOnePercentOfTheDistanceInlineAndOnTheVioThread) {
    const std::unique_ptr<Walk> inlineRun = walk(false, true);
    const std::unique_ptr<Walk> threadRun = walk(true, true);
    for (const Walk *run : {inlineRun.get(), threadRun.get()}) {
        SCOPED_TRACE(run == inlineRun.get() ? "inline" : "on the vio thread");
        EXPECT_GE(run->distance.back(), 15.0);
        // Every frame made an output, but for the first, which comes before the
        // first IMU pair, and the last, which wait for IMU samples after them;
        // the control judged each output.
        ASSERT_GE(static_cast<int>(run->sink.poses.size()), run->frames - 3);
        ASSERT_EQ(run->sink.statuses.size(), run->sink.poses.size());
        const std::vector<vexolan::TrackingStatus> &statuses = run->sink.statuses;
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), vexolan::TrackingStatus::TRACKING), statuses.end());
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), vexolan::TrackingStatus::LOST_TRACKING), 0);
        EXPECT_EQ(run->delivered, std::count(statuses.begin(), statuses.end(), vexolan::TrackingStatus::TRACKING));

        const BoundCheck check = checkBound(*run);
        EXPECT_LT(check.worstRatio, 1.0) << "at " << check.worstTime << " s";
        RecordProperty(run == inlineRun.get() ? "worstErrorToBound" : "worstErrorToBoundOnTheVioThread",
            std::to_string(check.worstRatio));

        // Tracking: the status text ends with the trail span and no state name.
        const std::string::size_type span = run->status.rfind(", trail len (s) ");
        ASSERT_NE(span, std::string::npos) << run->status;
        EXPECT_EQ(run->status.find(", ", span + 2), std::string::npos) << run->status;
    }
    ASSERT_EQ(threadRun->sink.poses.size(), inlineRun->sink.poses.size());
    for (std::size_t k = 0; k < inlineRun->sink.poses.size(); ++k) {
        ASSERT_EQ(threadRun->sink.poses[k].time, inlineRun->sink.poses[k].time) << "output " << k;
        ASSERT_EQ(threadRun->sink.poses[k].position, inlineRun->sink.poses[k].position) << "output " << k;
        ASSERT_EQ(threadRun->sink.poses[k].orientation, inlineRun->sink.poses[k].orientation) << "output " << k;
    }
}

// The same walk with frames that carry no tracks leaves the IMU alone, which
// drifts past the bound: the tracks are what holds the walk within it.
TEST(StereoOdometryTest, WithoutTracksTheSameWalkDriftsPastTheBound) {
    const std::unique_ptr<Walk> run = walk(false, false);
    ASSERT_FALSE(run->sink.poses.empty());
    EXPECT_GT(checkBound(*run).worstRatio, 1.0);
}

} // namespace
