/*
 * Measures what it costs to turn one tracking output into a delivered record, alone and together
 * with writing its JSON text, and how long a pushed record takes to reach the output callback. The
 * first two benchmarks build a rig outside the timed loop and then hand the same output to the
 * assembly again and again, moving only its time forward. Ten outputs go through before timing
 * starts, so the first growth of the pool and of the records' vectors is not measured. The last
 * benchmark leaves the assembly out and times the processor with one ready-made record.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/gnss_state.hpp"
#include "odometry/point_feature.hpp"
#include "test/api/output_fixtures.hpp"
#include "util/gnss_converter.hpp"

// Every allocation of the process is counted, to show what assembling one
// output allocates once the pool and the record's vectors have grown.
#include "test/support/allocation_counter.hpp"

namespace {

// A tracking output with a 20-pose trail and 200 points, and an engine with two
// cameras and an output point away from the IMU; with globalPose, the output
// carries an east-north-up part as an aligned GNSS input makes it.
struct AssemblyBench : AssemblyRig {
    explicit AssemblyBench(bool extended, bool globalPose = false) {
        converter->wgsToEnu({60.1, 24.9, 20}, 1.0, -1.0);
        gnssConverter = converter.get();
        // The processor then drops the previous record before it stores the next one, so records
        // can return to the pool. If all were kept, each iteration would need a fresh record and
        // the allocation count would show the pool growing.
        processor.keepAll = false;
        Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
        imuToOutput.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(0, 1, 1).normalized()).matrix();
        imuToOutput.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.02, 0.1);
        setImuToOutput(imuToOutput);
        // One flag drives both switches, so the runs with extended at 0 leave out the trail as
        // well, although the input below still carries its 20 poses.
        parameters.odometry.extendedOutput = extended;
        parameters.odometry.extendedOutputPoseTrail = extended;
        const api::Array3x3 k = {{{450, 0, 376}, {0, 450, 240}, {0, 0, 1}}};
        cameras = {vexolan::Camera::buildPinhole(k, 752, 480), vexolan::Camera::buildPinhole(k, 752, 480)};
        cameraToOutput.assign(2, api::toArray4x4(Eigen::Matrix4d::Identity()));
        // The parameters, cameras and converter pointer are handed over here, so they have to be
        // set before this call. The output filled in below is first read by onOutput.
        build();

        output.status = 2;
        output.tag = 12;
        output.time = 100;
        output.pose = {100, 300, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized()};
        output.velocity = Eigen::Vector3d(0.5, 0.1, -0.2);
        output.angularVelocity = Eigen::Vector3f(0.1f, -0.2f, 0.3f);
        output.acceleration = Eigen::Vector3f(0.2f, 0.1f, 9.8f);
        output.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;
        output.poseTrail = std::make_shared<odometry::Output::PoseTrail>();
        for (int i = 0; i < 20; ++i) {
            // The trail runs backwards from the current pose at time 100 and number 300: entry 0
            // has 99.9 and 299, entry 19 has 98.0 and 280.
            output.poseTrail->push_back({100 - 0.1 * (i + 1), 299 - i, Eigen::Vector3d(1 - 0.05 * i, 2, 3),
                Eigen::Vector4d(0.9, 0.1 + 0.01 * i, -0.3, 0.2).normalized()});
        }
        output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>();
        for (int i = 0; i < 200; ++i) {
            odometry::PointFeature point;
            point.trackId = i;
            point.kind = 1 + i % 3;
            point.position = Eigen::Vector3d(0.1 * i, std::sin(i), 5 + std::cos(i));
            output.pointCloud->push_back(point);
        }
        if (globalPose) {
            output.globalPose = std::make_shared<odometry::EnuVioOutput>();
            output.globalPose->position = Eigen::Vector3d(120, -40, 3);
            output.globalPose->orientation = Eigen::Vector4d(0.8, 0.1, -0.3, 0.4).normalized();
            output.globalPose->velocity = Eigen::Vector3d(0.4, 0.3, -0.2);
            output.globalPose->positionCovariance = Eigen::Matrix3d::Identity() * 1e-3;
            output.globalPose->velocityCovariance = Eigen::Matrix3d::Identity() * 1e-4;
        }
    }

    std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::build();
    odometry::Output output;
};

void BM_OnOutput(benchmark::State &state) {
    AssemblyBench bench(state.range(0) != 0);
    for (int i = 0; i < 10; ++i) bench.assembly->onOutput(bench.output);
    // Cleared after the warm-up and stopped right after the loop, so that neither the setup nor
    // the reporting adds to the count.
    allocation_counter::allocations = 0;
    allocation_counter::counting = true;
    for (auto _ : state) {
        bench.output.time += 0.1;
        bench.assembly->onOutput(bench.output);
        benchmark::DoNotOptimize(bench.processor.outputs.back());
    }
    allocation_counter::counting = false;
    // kAvgIterations divides the total by the number of iterations: 3000 allocations in 1000
    // iterations are reported as 3.
    state.counters["allocations"] = benchmark::Counter(
        static_cast<double>(allocation_counter::allocations.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OnOutput)->ArgName("extended")->Arg(0)->Arg(1);

void BM_OnOutputAndAsJson(benchmark::State &state) {
    AssemblyBench bench(state.range(0) != 0, state.range(1) != 0);
    for (int i = 0; i < 10; ++i) bench.assembly->onOutput(bench.output);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bench.output.time += 0.1;
        bench.assembly->onOutput(bench.output);
        const std::string json = bench.processor.outputs.back()->asJson();
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    // A plain counter is reported as it stands: this is the length of the last line written, not
    // an average.
    state.counters["jsonBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OnOutputAndAsJson)->ArgNames({"extended", "globalPose"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

// From handing a record to the processor until the output callback runs, with
// the callback's own thread ("vioOutput") or the shared one ("allOutput").
void BM_OutputPushToCallback(benchmark::State &state) {
    auto processor = api::OutputProcessor::build(30, 4, true, state.range(0) != 0);
    std::atomic<std::uint64_t> delivered{0};
    processor->setOutputCallback(
        [&delivered](std::shared_ptr<const vexolan::VioOutput>) { delivered.fetch_add(1, std::memory_order_release); });
    const std::shared_ptr<const vexolan::VioOutput> record = std::make_shared<api::InternalAPI::Output>();
    std::uint64_t expected = 0;
    for (auto _ : state) {
        processor->addOutput(record);
        ++expected;
        // Waiting for each record keeps at most one under way, so the time is that of a single
        // delivery and not of a filling queue. Spinning avoids adding the wake-up time of a
        // blocked thread.
        while (delivered.load(std::memory_order_acquire) < expected) {}
    }
}
// The callback runs on another thread, whose work the CPU time of this one would miss, so
// wall-clock time decides.
BENCHMARK(BM_OutputPushToCallback)->ArgName("separateThreads")->Arg(0)->Arg(1)->UseRealTime();

} // namespace
