#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/output.hpp"
#include "test/odometry/session_driver.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/track.hpp"
#include "util/parameters.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double frameInterval = 1.0 / 30.0;

// The hand-held motion of the synthetic recordings, moving from the first second.
std::unique_ptr<synthetic::Trajectory> handHeld() {
    return synthetic::createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), 1.0);
}

// Splits the processing of a frame sample into the stages that its debug
// reports mark: the IMU steps; tracking (the frame's preparation and the
// tracker, which publishes its lists at the end); the visual update with both
// trails and the output fill; and the point cloud of the output.
struct StageClock : odometry::DebugSink {
    enum Stage { IMU, TRACKING, UPDATE_AND_OUTPUT, POINT_CLOUD, STAGES };

    void start() {
        last = Clock::now();
        active = true;
    }
    void mark(Stage stage) {
        if (!active) return;
        const Clock::time_point now = Clock::now();
        seconds[stage] += std::chrono::duration<double>(now - last).count();
        last = now;
    }
    void reportImuSample(double, const Eigen::Vector3f &, const Eigen::Vector3f &) override { mark(IMU); }
    void reportFrame(double, const odometry::VioAdapter &, const tracker::FrameSet &) override { mark(TRACKING); }
    void publishTracks(const std::vector<tracker::Track> &) override { mark(TRACKING); }
    void reportOutputMotion(const Eigen::Vector3f &, const Eigen::Vector3f &) override { mark(UPDATE_AND_OUTPUT); }
    void reportOutputPose(double, const Eigen::Vector3d &, const Eigen::Vector4d &) override { mark(POINT_CLOUD); }
    void reportFrameEnd() override { active = false; }

    Clock::time_point last;
    bool active = false;
    std::array<double, STAGES> seconds = {};
};

// One pre-tracked stereo frame set of 150 tracks through the filter session,
// on a full trail of the hand-held motion. The IMU samples between frames are
// processed outside the timing.
void BM_ProcessStereoFrameSample(benchmark::State &state) {
    odometry::Parameters parameters;
    // The tracker's lists mark the end of tracking.
    parameters.tracker.publishTracks = true;
    StereoTrackScene::Options options;
    options.trackCount = 150;
    SessionDriver driver(parameters, handHeld(), options);
    StageClock stages;
    odometry::DebugAPI hook(&stages);
    driver.backEnd->connectDebugAPI(hook);
    odometry::Output output;
    double t = 0;
    // Two seconds of frames fill the trail and let the filter track.
    for (; t < 2.0; t += frameInterval) driver.frame(t, output);

    std::uint64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t += frameInterval;
        odometry::SyncedSample sample = driver.frameSample(t);
        stages.start();
        state.ResumeTiming();
        benchmark::DoNotOptimize(driver.backEnd->processSample(sample, output));
        frames++;
    }
    const char *names[] = {"imu_us", "tracking_us", "update_output_us", "points_us"};
    for (int stage = 0; stage < StageClock::STAGES; ++stage) {
        state.counters[names[stage]] = 1e6 * stages.seconds[stage] / static_cast<double>(frames);
    }
}
BENCHMARK(BM_ProcessStereoFrameSample)->Unit(benchmark::kMicrosecond);

// The output at a trigger time inside the full trail: re-anchoring the output
// filter, the trail of 20 poses and the interpolation between two of them.
void BM_TriggerOutputFullTrail(benchmark::State &state) {
    odometry::Parameters parameters;
    SessionDriver driver(parameters, handHeld());
    odometry::Output output;
    double t = 0;
    for (; t < 2.0; t += frameInterval) driver.frame(t, output);
    const double triggerTime = driver.time - 2.5 * frameInterval;
    for (auto _ : state) {
        driver.backEnd->getTriggerOutput(triggerTime, output, true);
        benchmark::DoNotOptimize(output.pose.position.data());
    }
    state.counters["trail_poses"] = output.poseTrailSize();
}
BENCHMARK(BM_TriggerOutputFullTrail)->Unit(benchmark::kMicrosecond);

// One gyroscope and accelerometer pair through the odometry control, processed
// inline by the filter session on a trail of 20 poses. Without waiting for
// frames each pair is processed as it arrives; it allocates nothing (see the
// allocation tests).
void BM_ControlImuPair(benchmark::State &state) {
    InlineControl fed(handHeld());
    // A second of frames fills the trail.
    double t = fed.feed(1.0);
    // The readings are drawn ahead, outside the timing, in blocks.
    std::vector<synthetic::ImuSample> readings;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == readings.size()) {
            state.PauseTiming();
            readings.clear();
            for (int k = 0; k < 1000; ++k) readings.push_back(fed.scene.imu(t + k * SessionDriver::imuInterval));
            next = 0;
            state.ResumeTiming();
        }
        fed.addPair(t, readings[next]);
        t += SessionDriver::imuInterval;
        next++;
    }
}
BENCHMARK(BM_ControlImuPair)->Unit(benchmark::kMicrosecond);

} // namespace
