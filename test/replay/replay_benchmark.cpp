// The replay's unpaced dry run of a recording's data.jsonl: 60 s of 200 Hz IMU
// (gyroscope and accelerometer lines) and 30 Hz stereo frame lines, read,
// filtered, queued and paced on two threads, without images or an engine.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "api/builder_data.hpp"
#include "replay/internal_replay.hpp"
#include "test/replay/fake_vio.hpp"
#include "test/support/sixty_second_recording.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

// Writes data.jsonl and calibration.json; returns the number of lines.
int writeRecording(const test_support::TemporaryFolder &folder) {
    std::ofstream(folder.at("calibration.json")) << R"({"cameras":[{"focalLengthX":458.6},{"focalLengthX":458.6}]})";
    return test_support::writeSixtySecondRecording(folder.at("data.jsonl"));
}

void BM_ReplayDryRunOfSixtySeconds(benchmark::State &state) {
    test_support::TemporaryFolder folder("vexolan_bench");
    const int lines = writeRecording(folder);
    auto log = std::make_shared<test_support::VioLog>();
    int records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        vexolan::Replay::Builder builder =
            vexolan::Replay::builder(folder.path(), vexolan::Vio::Builder(std::make_shared<api::BuilderData>()));
        static_cast<ReplayBuilderData &>(*builder.data).vioFactory = [log](vexolan::Vio::Builder &) {
            return std::make_unique<test_support::FakeVio>(log);
        };
        std::unique_ptr<vexolan::Replay> replay = builder.build();
        auto &internal = static_cast<InternalReplay &>(*replay);
        internal.setDryRun(true);
        internal.setPlaybackSpeed(-1);
        records = 0;
        internal.setInputCallback([&records](const odometry::InputData &, double) { records++; });
        state.ResumeTiming();
        internal.runReplay();
        benchmark::DoNotOptimize(records);
    }
    state.counters["lines"] = lines;
    state.counters["records"] = records;
    state.counters["lines/s"] = benchmark::Counter(lines, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReplayDryRunOfSixtySeconds)->Unit(benchmark::kMillisecond);

} // namespace
