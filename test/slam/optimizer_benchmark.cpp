#include <benchmark/benchmark.h>

#include "slam/bundle_adjuster.hpp"
#include "slam/pose_optimizer.hpp"
#include "test/slam/optimizer_scene.hpp"
#include "test/slam/small_map.hpp"
#include "util/parameters.hpp"

namespace {

// A scene moved off its truth as odometry drift would: 1 cm and 0.2 degrees per
// key frame after the first, 2 cm per point.
std::unique_ptr<slam::Map> driftedScene(int keyFrames, int points, int observersPerPoint, bool descriptors) {
    slam_test::OptimizerSceneOptions options;
    options.keyFrames = keyFrames;
    options.points = points;
    options.observersPerPoint = observersPerPoint;
    options.descriptors = descriptors;
    auto map = slam_test::buildOptimizerScene(options);
    slam_test::perturbScene(*map, 2, 0.01, 0.2, 0.02, 11);
    return map;
}

void countWindow(benchmark::State &state, const slam::BundleAdjuster &adjuster, const slam::Map &map) {
    int variable = 0, fixed = 0;
    for (const auto &entry : map.keyFrames()) {
        if (!adjuster.hasKeyFrameInLastWindow(entry.first)) continue;
        (adjuster.isKeyFrameFixedInLastWindow(entry.first) ? fixed : variable) += 1;
    }
    state.counters["variableKeyFrames"] = variable;
    state.counters["fixedKeyFrames"] = fixed;
}

// Adjusts a freshly drifted scene of `keyFrames` key frames and 2,000 points seen by
// 5 key frames each on every iteration; the scene is built outside the timing.
template <class Adjust>
void benchmarkAdjustment(benchmark::State &state, int keyFrames, Adjust adjust) {
    odometry::Parameters parameters;
    parameters.slam.bundleAdjustment = true;
    auto adjuster = slam::BundleAdjuster::build(parameters);
    std::unique_ptr<slam::Map> map;
    for (auto _ : state) {
        state.PauseTiming();
        map = driftedScene(keyFrames, 2000, 5, false);
        state.ResumeTiming();
        benchmark::DoNotOptimize(adjust(*adjuster, *map));
    }
    countWindow(state, *adjuster, *map);
}

// 28 key frames (10,000 observations): the 8 newest key frames vary, 20 covisible ones are held.
void BM_LocalBundleAdjustment(benchmark::State &state) {
    benchmarkAdjustment(state, 28, [](slam::BundleAdjuster &adjuster, slam::Map &map) {
        return adjuster.localBundleAdjustment(map, 0, {});
    });
}
BENCHMARK(BM_LocalBundleAdjustment)->Unit(benchmark::kMillisecond);

// 100 key frames.
void BM_GlobalBundleAdjustment(benchmark::State &state) {
    benchmarkAdjustment(state, 100, [](slam::BundleAdjuster &adjuster, slam::Map &map) {
        return adjuster.globalBundleAdjustment(map);
    });
}
BENCHMARK(BM_GlobalBundleAdjustment)->Unit(benchmark::kMillisecond);

// The open key frame 6 against 300 map points that 5 stored key frames see.
void BM_OptimizePose(benchmark::State &state) {
    auto map = driftedScene(5, 300, 0, true);
    for (auto &entry : map->keyFrames()) entry.second.pose = slam_test::optimizerScenePose(entry.first);
    slam::KeyFrame &kf = map->beginKeyFrame(6);
    kf.pose = slam_test::optimizerScenePose(6);
    map->setPreviousKeyFrame(6, 5);
    map->addOdometryLink(5, 6) = slam::PoseLink(
        util::composePoses(util::invertPose(kf.pose), slam_test::optimizerScenePose(5)), map->odometryLink(4, 5).uncertainty);
    for (const auto &entry : map->mapPoints()) slam_test::observeFromPose(*map, 6, entry.first);
    util::Pose start = kf.pose;
    start.position += Eigen::Vector3d(0.02, -0.01, 0.015);
    const odometry::Parameters parameters;
    auto optimizer = slam::PoseOptimizer::build(parameters);
    for (auto _ : state) {
        kf.pose = start;
        benchmark::DoNotOptimize(optimizer->optimizePose(*map, kf, false));
    }
}
BENCHMARK(BM_OptimizePose)->Unit(benchmark::kMillisecond);

} // namespace
