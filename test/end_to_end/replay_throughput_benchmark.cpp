// Replay throughput of the bundled kind of recording through the whole engine:
// frames per second, the ratio to real time and the engine's per-stage timers,
// stereo and mono, on one core and on every core the process may use.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "tools/synthetic/recording_writer.hpp"
#include "util/timing_statistics.hpp"
#include "vexolan/output.hpp"
#include "vexolan/replay.hpp"

namespace {

// Seconds of each generated recording: long enough for the filter's start-up to be a small share.
constexpr double recordingSeconds = 20.0;

struct GeneratedRecording {
    std::string folder;
    int frames = 0;
};

// The recordings are generated once per process into the temporary folder.
const GeneratedRecording &recording(bool stereo) {
    static std::map<bool, GeneratedRecording> made;
    auto found = made.find(stereo);
    if (found != made.end()) return found->second;
    synthetic::RecordingOptions options;
    options.durationSeconds = recordingSeconds;
    options.stereo = stereo;
    GeneratedRecording generated;
    generated.folder = (std::filesystem::temp_directory_path() /
                           ("vexolan_throughput_" + std::to_string(::getpid()) + (stereo ? "_stereo" : "_mono")))
                           .string();
    generated.frames = synthetic::writeRecording(options, generated.folder).frameCount;
    return made.emplace(stereo, generated).first->second;
}

// Removes the generated recordings when the process ends.
struct RecordingCleanUp {
    ~RecordingCleanUp() {
        std::error_code ignored;
        for (const char *kind : {"_stereo", "_mono"}) {
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("vexolan_throughput_" + std::to_string(::getpid()) + kind),
                ignored);
        }
    }
} cleanUp;

// Puts every thread of the process on the given cores: the thread pools that
// OpenCV and the engine started earlier would otherwise keep their old cores.
void setProcessAffinity(const cpu_set_t &cores) {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) throw std::runtime_error("cannot list the process's threads");
    while (const dirent *entry = readdir(tasks)) {
        const pid_t thread = static_cast<pid_t>(std::atoi(entry->d_name));
        if (thread > 0) sched_setaffinity(thread, sizeof(cores), &cores);
    }
    closedir(tasks);
}

void replayThroughput(benchmark::State &state) {
    const bool stereo = state.range(0) != 0;
    const bool oneCore = state.range(1) != 0;
    const GeneratedRecording &generated = recording(stereo);

    cpu_set_t allCores;
    CPU_ZERO(&allCores);
    sched_getaffinity(0, sizeof(allCores), &allCores);
    cpu_set_t used = allCores;
    if (oneCore) {
        CPU_ZERO(&used);
        for (int core = 0; core < CPU_SETSIZE; ++core) {
            if (CPU_ISSET(core, &allCores)) {
                CPU_SET(core, &used);
                break;
            }
        }
    }
    setProcessAffinity(used);

    double seconds = 0;
    int outputs = 0;
    for (auto _ : state) {
        vexolan::Vio::Builder vioBuilder = vexolan::Vio::builder();
        vioBuilder.setConfigurationYAML("timingStatistics: true\n");
        std::unique_ptr<vexolan::Replay> replay = vexolan::Replay::builder(generated.folder, vioBuilder).build();
        std::atomic<int> count{0};
        replay->setOutputCallback([&count](std::shared_ptr<const vexolan::VioOutput>) { ++count; });
        replay->setPlaybackSpeed(0);
        const auto start = std::chrono::steady_clock::now();
        replay->runReplay();
        replay.reset();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        outputs = count.load();
        state.SetIterationTime(seconds);
    }
    setProcessAffinity(allCores);

    state.counters["cores"] = CPU_COUNT(&used);
    state.counters["outputs"] = outputs;
    state.counters["fps"] = generated.frames / seconds;
    state.counters["xRealTime"] = recordingSeconds / seconds;
    // Milliseconds per replayed frame of each stage the engine timed.
    if (const std::shared_ptr<util::TimingStatistics> timer = util::globalTimer(util::GlobalTimer::VIO_FUNCTIONS)) {
        for (const std::string &label : timer->getLabels()) {
            std::string name = label + "_ms";
            std::replace(name.begin(), name.end(), ' ', '_');
            state.counters[name] = 1000.0 * timer->getSum(label) / generated.frames;
        }
    }
}

BENCHMARK(replayThroughput)
    ->ArgNames({"stereo", "oneCore"})
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
