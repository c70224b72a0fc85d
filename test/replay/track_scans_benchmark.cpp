// The reference track scans of a recording's data.jsonl: 60 s of 200 Hz IMU and
// 30 Hz stereo frame lines, with 100 Hz ground truth and 1 Hz GNSS fixes.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "replay/track_scans.hpp"
#include "test/support/sixty_second_recording.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/format.hpp"

namespace {

// Adds 6000 ground truth poses, at 1000.00 to 1059.99 s, and 60 GNSS fixes to the sensor lines.
// They stand after those lines instead of being merged by time.
std::string writeRecording(const test_support::TemporaryFolder &folder) {
    const std::string path = folder.at("data.jsonl");
    test_support::writeSixtySecondRecording(path);
    // Append mode keeps the lines just written; a plain open would empty the file.
    std::ofstream out(path, std::ios::app);
    for (int i = 0; i < 60 * 100; ++i) {
        const double t = 1000.0 + i / 100.0;
        out << util::format(R"({"groundTruth":{"position":{"x":%.6f,"y":%.6f,"z":1.5}},"time":%.6f})", 0.01 * i,
                   -0.02 * i, t)
            << "\n";
        // True for i = 0, 100, up to 5900, so one fix per second.
        if (i % 100 == 0) {
            out << util::format(R"({"gps":{"latitude":%.9f,"longitude":24.9,"altitude":12.0,"accuracy":3.0},)"
                                R"("time":%.6f})",
                       60.1 + 1e-6 * i, t)
                << "\n";
        }
    }
    return path;
}

void BM_ScanPoseTracksOfSixtySeconds(benchmark::State &state) {
    test_support::TemporaryFolder folder("vexolan_bench");
    const std::string path = writeRecording(folder);
    std::size_t poses = 0;
    // The recording is written before this loop, so only the scan is timed. Track 1 is the ground
    // truth.
    for (auto _ : state) poses = scanPoseTracks(path)[1].size();
    // A scan that finds nothing would look very fast, so a wrong count is reported as an error.
    if (poses != 6000) state.SkipWithError("ground truth was not read");
}
BENCHMARK(BM_ScanPoseTracksOfSixtySeconds)->Unit(benchmark::kMillisecond);

void BM_ScanGnssTracksOfSixtySeconds(benchmark::State &state) {
    test_support::TemporaryFolder folder("vexolan_bench");
    const std::string path = writeRecording(folder);
    std::size_t fixes = 0;
    // Track 7 holds the fixes.
    for (auto _ : state) fixes = scanGnssTracks(path)[7].size();
    if (fixes != 60) state.SkipWithError("GNSS fixes were not read");
}
BENCHMARK(BM_ScanGnssTracksOfSixtySeconds)->Unit(benchmark::kMillisecond);

} // namespace
