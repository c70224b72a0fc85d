#include <benchmark/benchmark.h>

#include <memory>

#include "api/output_processor.hpp"
#include "slam/sync_slam_impl.hpp"
#include "test/slam/pipeline_walk.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

namespace {

// One key-frame candidate through the pipeline: 752x480 stereo, 200 tracks and
// 500 ORB features per image, on a map of 8 + 20 key frames (a full local
// adjustment window) that grows by the measured candidates. The rig circles
// the room looking outwards, 0.21 m and 7.5 degrees between candidates.
// Counters: the mean milliseconds of each stage per candidate.
void BM_Process(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.bundleAdjustment = true;
    parameters.slam.orbFeatures = 500;
    slam_test::PipelineWalk::Options options;
    options.trackCount = 200;
    options.circleRadiusMetres = 1.6;
    options.turnDegrees = 7.5;
    slam_test::PipelineWalk walk(parameters, options);
    const std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::build(1, 1, true, false);

    constexpr int warmUpKeyFrames = 28;
    int step = 0;
    std::shared_ptr<slam::Slam::Input> input = walk.input(step++);
    const std::unique_ptr<slam::SyncSlam> pipeline = slam::buildSyncSlam(parameters, *input, *processor, nullptr);
    slam::Slam::Result result;
    pipeline->process(*input, result);
    while (step < warmUpKeyFrames) pipeline->process(*walk.input(step++), result);

    util::createGlobalTimers(false);
    for (auto _ : state) {
        state.PauseTiming();
        input = walk.input(step++);
        state.ResumeTiming();
        pipeline->process(*input, result);
        benchmark::DoNotOptimize(result.points.data());
    }
    const std::shared_ptr<util::TimingStatistics> timer = util::globalTimer(util::GlobalTimer::SLAM);
    for (const std::string &label : timer->getLabels()) {
        state.counters[label + " ms"] = 1000.0 * timer->getSum(label) / timer->getCount(label);
    }
    state.counters["points"] = static_cast<double>(result.points.size());
}
BENCHMARK(BM_Process)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
