// Reading a recording's data.jsonl: 60 s of 200 Hz IMU (gyroscope and
// accelerometer lines) and 30 Hz stereo frame lines, as the recorder writes them.
#include <benchmark/benchmark.h>

#include <string>

#include "odometry/input_jsonl.hpp"
#include "test/support/sixty_second_recording.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

void BM_ReadSixtySecondsOfJsonl(benchmark::State &state) {
    test_support::TemporaryFolder folder("vexolan_bench");
    const int lines = test_support::writeSixtySecondRecording(folder.at("data.jsonl"));
    odometry::Parameters parameters;
    auto input = odometry::buildInputJSONL(folder.path(), parameters);
    odometry::InputData data;
    int frames = 0;
    for (auto _ : state) {
        input->rewind();
        frames = 0;
        while (input->process(data)) frames += data.hasFrames;
        benchmark::DoNotOptimize(frames);
    }
    state.counters["lines"] = lines;
    state.counters["frames"] = frames;
    state.counters["lines/s"] = benchmark::Counter(lines, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadSixtySecondsOfJsonl)->Unit(benchmark::kMillisecond);

} // namespace
