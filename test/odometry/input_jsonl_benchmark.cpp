// Reading a recording's data.jsonl: 60 s of 200 Hz IMU (gyroscope and
// accelerometer lines) and 30 Hz stereo frame lines, as the recorder writes them.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "odometry/input_jsonl.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/format.hpp"

namespace {

// Writes the recording; returns the number of lines.
int writeRecording(const std::string &path) {
    std::ofstream out(path);
    out << R"({"version":"1.0.0"})" << "\n";
    int lines = 1;
    int frameNumber = 0;
    const int imuSamples = 60 * 200;
    for (int i = 0; i < imuSamples; ++i) {
        const double t = 1000.0 + i / 200.0;
        out << util::format(R"({"sensor":{"type":"gyroscope","values":[%.9f,%.9f,%.9f]},"time":%.6f})", 0.01 * i,
                   -0.002 * i, 0.0003, t)
            << "\n";
        out << util::format(R"({"sensor":{"type":"accelerometer","values":[%.9f,%.9f,%.9f]},"time":%.6f})", 0.1,
                   9.81 + 0.001 * i, -0.05, t + 0.0001)
            << "\n";
        lines += 2;
        // A stereo frame line every 1/30 s.
        if (i * 30 / 200 != (i + 1) * 30 / 200) {
            const char *camera = R"({"cameraInd":%d,"cameraParameters":{"focalLengthX":458.6,"focalLengthY":457.3,)"
                                 R"("principalPointX":367.2,"principalPointY":248.4},"colorFormat":"gray",)"
                                 R"("height":480,"number":%d,"time":%.6f,"width":752})";
            out << util::format(R"({"frames":[)") << util::format(camera, 0, frameNumber, t)
                << "," << util::format(camera, 1, frameNumber, t)
                << util::format(R"(],"number":%d,"time":%.6f})", frameNumber, t) << "\n";
            frameNumber++;
            lines++;
        }
    }
    return lines;
}

void BM_ReadSixtySecondsOfJsonl(benchmark::State &state) {
    test_support::TemporaryFolder folder("vexolan_bench");
    const int lines = writeRecording(folder.at("data.jsonl"));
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
