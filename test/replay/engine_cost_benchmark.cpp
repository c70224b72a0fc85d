// The engine's cost per frame on one core against a yardstick measured in the same
// run: OpenCV decoding the frame's PNG pictures (cv::imdecode from memory). The
// recording is of the bundled kind (20 s, 752x480, 20 frames a second), stereo and mono.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tools/synthetic/recording_writer.hpp"
#include "util/timing_statistics.hpp"
#include "vexolan/output.hpp"
#include "vexolan/replay.hpp"

namespace {

constexpr double RECORDING_SECONDS = 20.0;

struct GeneratedRecording {
    std::string folder;
    int frames = 0;
    int cameras = 0;
};

std::string recordingFolder(bool stereo) {
    return (std::filesystem::temp_directory_path() /
               ("vexolan_engine_cost_" + std::to_string(::getpid()) + (stereo ? "_stereo" : "_mono")))
        .string();
}

// Generated once per process into the temporary folder.
const GeneratedRecording &recording(bool stereo) {
    static std::map<bool, GeneratedRecording> made;
    auto found = made.find(stereo);
    if (found != made.end()) return found->second;
    synthetic::RecordingOptions options;
    options.durationSeconds = RECORDING_SECONDS;
    options.stereo = stereo;
    GeneratedRecording generated;
    generated.folder = recordingFolder(stereo);
    const synthetic::RecordingSummary summary = synthetic::writeRecording(options, generated.folder);
    generated.frames = summary.frameCount;
    generated.cameras = summary.cameraCount;
    return made.emplace(stereo, generated).first->second;
}

struct RecordingCleanUp {
    ~RecordingCleanUp() {
        std::error_code ignored;
        for (bool stereo : {true, false}) std::filesystem::remove_all(recordingFolder(stereo), ignored);
    }
} cleanUp;

// Puts every thread of the process, the pools OpenCV and the engine started
// included, on the given cores.
void setProcessAffinity(const cpu_set_t &cores) {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) throw std::runtime_error("cannot list the process's threads");
    while (const dirent *entry = readdir(tasks)) {
        const pid_t thread = static_cast<pid_t>(std::atoi(entry->d_name));
        if (thread > 0) sched_setaffinity(thread, sizeof(cores), &cores);
    }
    closedir(tasks);
}

// Seconds that the process's threads of the given name have run on a processor
// so far, from the scheduler's account (/proc/self/task/<id>/schedstat). Unlike
// the engine's timers, which read the clock, it leaves out the time the engine's
// thread waited while another thread (a read-ahead worker) held the core.
double threadRunSeconds(const std::string &name) {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) throw std::runtime_error("cannot list the process's threads");
    double seconds = 0;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != name) continue;
        std::ifstream schedstat(task + "/schedstat");
        double runNanoseconds = 0;
        if (schedstat >> runNanoseconds) seconds += runNanoseconds * 1e-9;
    }
    closedir(tasks);
    return seconds;
}

std::vector<unsigned char> readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Milliseconds per frame that cv::imdecode takes for the frame's pictures, every
// picture read into memory first, untimed.
double decodeMillisecondsPerFrame(const GeneratedRecording &generated) {
    std::vector<std::vector<unsigned char>> files;
    for (int frame = 0; frame < generated.frames; ++frame) {
        for (int camera = 0; camera < generated.cameras; ++camera) {
            char name[32];
            std::snprintf(name, sizeof(name), "/%08d.png", frame);
            files.push_back(readFile(generated.folder + "/frames" + std::to_string(camera + 1) + name));
        }
    }
    cv::Mat picture;
    const auto start = std::chrono::steady_clock::now();
    for (const std::vector<unsigned char> &file : files) {
        picture = cv::imdecode(file, cv::IMREAD_GRAYSCALE);
        benchmark::DoNotOptimize(picture.data);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 1000.0 * seconds / generated.frames;
}

// Range 0: 1 stereo, 0 mono. The engine's time is the "VIO total" timer: the
// whole processing of every synchronised sample on the filter thread, which
// excludes reading and decoding the pictures and writing outputs.
void BM_EngineAgainstDecode(benchmark::State &state) {
    const bool stereo = state.range(0) != 0;
    const GeneratedRecording &generated = recording(stereo);
    cv::setNumThreads(1);

    cpu_set_t allCores, oneCore;
    CPU_ZERO(&allCores);
    sched_getaffinity(0, sizeof(allCores), &allCores);
    CPU_ZERO(&oneCore);
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &allCores)) {
            CPU_SET(core, &oneCore);
            break;
        }
    }
    setProcessAffinity(oneCore);

    double engineMs = 0, engineThreadMs = 0, decodeMs = 0, wallSeconds = 0;
    for (auto _ : state) {
        vexolan::Vio::Builder vioBuilder = vexolan::Vio::builder();
        vioBuilder.setConfigurationYAML("timingStatistics: true\n");
        std::unique_ptr<vexolan::Replay> replay = vexolan::Replay::builder(generated.folder, vioBuilder).build();
        replay->setOutputCallback([](std::shared_ptr<const vexolan::VioOutput>) {});
        replay->setPlaybackSpeed(0);
        const auto start = std::chrono::steady_clock::now();
        replay->runReplay();
        // The engine runs on the replay's processing thread, which ends with the replay.
        engineThreadMs = 1000.0 * threadRunSeconds("replayQueue") / generated.frames;
        replay.reset();
        wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wallSeconds);
        const std::shared_ptr<util::TimingStatistics> total = util::globalTimer(util::GlobalTimer::VIO_TOTAL);
        if (!total) throw std::runtime_error("the engine kept no timers");
        engineMs = 1000.0 * total->getSum("samples") / generated.frames;
        decodeMs = decodeMillisecondsPerFrame(generated);
    }
    setProcessAffinity(allCores);

    state.counters["engine_ms_per_frame"] = engineMs;
    state.counters["engine_thread_cpu_ms_per_frame"] = engineThreadMs;
    state.counters["imdecode_ms_per_frame"] = decodeMs;
    state.counters["engine_over_imdecode"] = decodeMs > 0 ? engineMs / decodeMs : 0;
    state.counters["xRealTime"] = RECORDING_SECONDS / wallSeconds;
    // Milliseconds per frame of each stage the engine timed.
    if (const std::shared_ptr<util::TimingStatistics> timer = util::globalTimer(util::GlobalTimer::VIO_FUNCTIONS)) {
        for (const std::string &label : timer->getLabels()) {
            std::string name = label + "_ms";
            for (char &c : name)
                if (c == ' ') c = '_';
            state.counters[name] = 1000.0 * timer->getSum(label) / generated.frames;
        }
    }
}

BENCHMARK(BM_EngineAgainstDecode)
    ->ArgName("stereo")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
