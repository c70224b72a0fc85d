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
#include "test/support/temporary_folder.hpp"
#include "util/format.hpp"

namespace {

// Writes data.jsonl and calibration.json; returns the number of lines.
int writeRecording(const test_support::TemporaryFolder &folder) {
    std::ofstream out(folder.at("data.jsonl"));
    out << R"({"version":"1.0.0"})" << "\n";
    int lines = 1;
    int frameNumber = 0;
    for (int i = 0; i < 60 * 200; ++i) {
        const double t = 1000.0 + i / 200.0;
        out << util::format(R"({"sensor":{"type":"gyroscope","values":[%.9f,%.9f,%.9f]},"time":%.6f})", 0.01 * i,
                   -0.002 * i, 0.0003, t)
            << "\n";
        out << util::format(R"({"sensor":{"type":"accelerometer","values":[%.9f,%.9f,%.9f]},"time":%.6f})", 0.1,
                   9.81 + 0.001 * i, -0.05, t + 0.0001)
            << "\n";
        lines += 2;
        if (i * 30 / 200 != (i + 1) * 30 / 200) {
            const char *camera = R"({"cameraInd":%d,"cameraParameters":{"focalLengthX":458.6,"focalLengthY":457.3,)"
                                 R"("principalPointX":367.2,"principalPointY":248.4},"colorFormat":"gray",)"
                                 R"("height":480,"number":%d,"time":%.6f,"width":752})";
            out << R"({"frames":[)" << util::format(camera, 0, frameNumber, t) << ","
                << util::format(camera, 1, frameNumber, t)
                << util::format(R"(],"number":%d,"time":%.6f})", frameNumber, t) << "\n";
            frameNumber++;
            lines++;
        }
    }
    std::ofstream(folder.at("calibration.json")) << R"({"cameras":[{"focalLengthX":458.6},{"focalLengthX":458.6}]})";
    return lines;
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
