#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/command_line_parameters.hpp"
#include "api/vio_builder.hpp"
#include "odometry/input_data.hpp"
#include "replay/internal_replay.hpp"
#include "replay/picture_display.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/system.hpp"
#include "util/timing_statistics.hpp"
#include "vexolan/output.hpp"

namespace {

// Whether -o names the standard output the process was given.
bool namesStandardOutput(const std::string &path) { return path == "-" || path == "/dev/stdout"; }

// The output file of -o: one JSON line per output, written on the engine's
// output thread. The standard output ("-", "/dev/stdout") is written where it
// stands, never reopened or truncated, so that ">>" appends and "2>&1" keeps
// the messages beside the lines. Any other file is opened by the first output,
// so that a run refused before any output leaves it as it was; an older plain
// file is replaced then, while a pipe or a device is opened without truncating.
// Each line goes out in one write, so every line written is whole and survives
// whatever ends the run.
class OutputWriter {
public:
    explicit OutputWriter(const std::string &path) : path(path) {}
    ~OutputWriter() {
        if (descriptor > STDERR_FILENO) ::close(descriptor);
    }
    OutputWriter(const OutputWriter &) = delete;
    OutputWriter &operator=(const OutputWriter &) = delete;

    void write(const vexolan::VioOutput &output) {
        util::StageTimer timing("output JSON");
        const std::string line = output.asJson() + "\n";
        std::lock_guard<std::mutex> lock(mutex);
        if (!openLocked() || failed) return;
        failed = !writeAll(line);
    }

    // Writes the file even when no output came; throws when it could not be
    // opened or a line could not be written.
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        openLocked();
        if (descriptor > STDERR_FILENO && ::close(descriptor) != 0) failed = true;
        const bool opened = descriptor >= 0;
        descriptor = -1;
        if (!opened || failed) throw std::runtime_error(util::format("Could not write %s.", path.c_str()));
    }

private:
    // False once the file failed to open; the failure is reported by close().
    bool openLocked() {
        if (!opened) {
            opened = true;
            if (namesStandardOutput(path)) {
                descriptor = STDOUT_FILENO;
            } else {
                struct stat info {};
                const bool plainFile = stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
                descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (plainFile ? O_TRUNC : 0), 0666);
            }
        }
        return descriptor >= 0;
    }

    bool writeAll(const std::string &text) {
        const char *next = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t written = ::write(descriptor, next, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            next += written;
            left -= static_cast<std::size_t>(written);
        }
        return true;
    }

    const std::string path;
    std::mutex mutex;
    int descriptor = -1;
    bool opened = false;
    // A line could not be written; later lines are not tried.
    bool failed = false;
};

// The signal that asked the run to stop, 0 while none has. The first SIGINT or
// SIGTERM only sets it, so that the run ends as at the end of the recording
// (map, key frames, mesh and outputs written); a second one ends the process at
// once, by its default action.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler may only touch lock-free atomics");

void onStopSignal(int number) {
    int none = 0;
    if (stopSignal.compare_exchange_strong(none, number)) return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    // Blocked while this handler runs, so delivered, with the default action, as it returns.
    raise(number);
}

void handleStopSignals() {
    // A file-size limit (ulimit -f) then fails the write that crosses it, which
    // the run reports, instead of killing the process in the middle of a save.
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Other threads' reads and writes go on undisturbed: only the flag tells.
    action.sa_flags = SA_RESTART;
    for (int number : {SIGINT, SIGTERM}) {
        struct sigaction previous {};
        // A signal that whoever started the program ignores (a background job's SIGINT) stays ignored.
        if (sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

const char *signalName(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

// What a run replayed, counted on the replay's threads for the closing summary.
class RunCounts {
public:
    void countRecord(const odometry::InputData &record) {
        lines++;
        if (record.hasFrames) frames++;
        if (record.hasGyro) gyroscopeSamples++;
        if (record.hasAcc) accelerometerSamples++;
        if (!(record.hasGyro || record.hasAcc || record.hasFrames)) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (std::isnan(firstTime)) firstTime = record.time;
        lastTime = record.time;
    }

    void countPose() { poses++; }

    long poseCount() const { return poses.load(); }

    // "Replayed <lines> lines, <frames> frames in <s> s (<x>x real time), <poses> poses."
    std::string summary(double wallSeconds, bool written) const {
        double recordedSeconds = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!std::isnan(firstTime)) recordedSeconds = lastTime - firstTime;
        }
        std::string speed;
        if (wallSeconds > 0 && recordedSeconds > 0) {
            speed = util::format(" (%.2fx real time)", recordedSeconds / wallSeconds);
        }
        return util::format("Replayed %ld lines, %ld frames in %.2f s%s, %ld poses%s.\n", lines.load(), frames.load(),
            wallSeconds, speed.c_str(), poses.load(), written || poses.load() == 0 ? "" : " (-o=<file> writes them)");
    }

    // Why a run may have given no pose, as far as the counts and the settings tell.
    std::string noPoseReason(const odometry::SlamParameters &slam) const {
        if (lines.load() == 0) return "data.jsonl has no lines";
        if (frames.load() == 0) return "the recording has no frames lines";
        // The filter moves only with the IMU: without it the pictures are never looked at.
        const bool noGyroscope = gyroscopeSamples.load() == 0;
        const bool noAccelerometer = accelerometerSamples.load() == 0;
        if (noGyroscope || noAccelerometer) {
            const char *missing = noGyroscope && noAccelerometer ? "IMU" : noGyroscope ? "gyroscope" : "accelerometer";
            return util::format("no %s sample reached the odometry, so none of its %ld frames could give one; "
                                "check the IMU lines of data.jsonl (the warnings above say which samples were "
                                "dropped)",
                missing, frames.load());
        }
        // In a loaded map that is kept fixed, poses come only once the rig has been found in it.
        if (slam.useSlam && slam.fixedMap && !slam.mapLoadPath.empty()) {
            return util::format("the rig was never found in the loaded map %s: no relocalisation in it succeeded "
                                "in %ld frames; check that the map was made of the place this recording shows",
                slam.mapLoadPath.c_str(), frames.load());
        }
        return util::format("none of its %ld frames gave one; check that the pictures show the scene and that the "
                            "calibration and vio_config.yaml fit the recording",
            frames.load());
    }

private:
    std::atomic<long> lines{0};
    std::atomic<long> frames{0};
    std::atomic<long> poses{0};
    std::atomic<long> gyroscopeSamples{0};
    std::atomic<long> accelerometerSamples{0};
    // Time span, seconds, of the sensor and frame records.
    mutable std::mutex mutex;
    double firstTime = std::nan("");
    double lastTime = std::nan("");
};

// Settings that the replay's configuration steps cannot express, taken from the
// main program's options; every argument also reaches the replay's own command
// line, so engine parameters given here override the recording's configuration.
ReplayBuilderData replaySettings(const std::shared_ptr<CommandLineParameters> &commandLine, int argc, char **argv) {
    const CommandLineOptions &options = commandLine->options;
    vexolan::Vio::Builder vioBuilder = vexolan::Vio::builder();
    // The engine records every input it is given into the folder.
    if (!options.recordingPath.empty())
        vioBuilder.setRecordingFolder(options.recordingPath).setRecordingOnly(options.recordingOnly);
    // The replay turns the threaded processing off; the builder's JSON comes after
    // that. The replay runs unpaced, so frame input waits for the thread rather
    // than dropping the frames it has not reached. Both keys on the command line
    // still win.
    if (options.vioThreadMain) {
        vioBuilder.setConfigurationJSON("{\"vioThread\": \"true\", \"blockingReplay\": \"true\"}");
    }

    ReplayBuilderData data(options.inputPath, vioBuilder);
    data.customParametersPath = options.parametersPath;
    data.parameters = commandLine;
    data.argc = argc;
    data.argv = argv;
    return data;
}

// Replays the folder of -i as fast as the engine takes it, writing -o when given.
int replayMain(const std::shared_ptr<CommandLineParameters> &commandLine, int argc, char **argv) {
    const CommandLineOptions &options = commandLine->options;
    if (!options.cpuAffinityMain.empty()) util::setCpuAffinity(options.cpuAffinityMain);
    handleStopSignals();

    // Outputs that could not be written are refused before anything runs: the
    // pictures and the output file, written while or after the replay runs, and
    // the recording, whose folder the engine makes.
    api::checkOutputFolder("-displayPath", options.displayPath);
    if (namesStandardOutput(options.outputPath)) {
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            throw std::invalid_argument("-o: cannot write the standard output: it is not open for writing");
        }
    } else {
        api::checkWritableFile("-o", options.outputPath);
    }
    api::checkRecordingFolder("-r", options.recordingPath);

    ReplayBuilderData data = replaySettings(commandLine, argc, argv);
    // The replay refuses, with its own outputs, one that would overwrite a file it reads.
    // The standard output is known by the file it leads to.
    if (!options.outputPath.empty()) {
        data.outputFiles.emplace_back(
            "-o", namesStandardOutput(options.outputPath) ? "/dev/stdout" : options.outputPath);
    }
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<InternalReplay> replay = buildInternalReplay(data);
    std::unique_ptr<OutputWriter> writer;
    if (!options.outputPath.empty()) writer = std::make_unique<OutputWriter>(options.outputPath);
    replay->setPlaybackSpeed(0.0);
    RunCounts counts;
    replay->setInputCallback([&counts](const odometry::InputData &record, double) { counts.countRecord(record); });
    // Pictures are drawn on this thread while the engine exists: into windows
    // when there is a window system (checked before any window call), into PNG
    // files with -displayPath.
    const bool windows = hasWindowSystem();
    std::unique_ptr<PictureDisplay> display;
    if (windows || !options.displayPath.empty()) {
        display = PictureDisplay::build(*replay, options, windows && options.displayPath.empty());
    } else if (namesDisplayOption(argc, argv) && (options.displayVideo || options.displayPose ||
                                                     options.displayCorrelation ||
                                                     options.displayCovarianceMagnitude)) {
        util::warn("no display: pictures not shown (-displayPath writes PNG files)");
    }
    std::atomic<long> outputsToDraw{0};
    OutputWriter *target = writer.get();
    PictureDisplay *pictures = display.get();
    replay->setOutputCallback([target, pictures, &counts, &outputsToDraw](
                                  std::shared_ptr<const vexolan::VioOutput> output) {
        counts.countPose();
        if (target) target->write(*output);
        if (pictures) {
            pictures->onOutput(output);
            outputsToDraw++;
        }
    });
    int status = 0;
    // A signal stopped the reading before the end of the recording.
    bool cut = false;
    try {
        while (stopSignal.load() == 0 && replay->replayOneLine()) {
            if (display && outputsToDraw.exchange(0) > 0) display->draw();
        }
        cut = stopSignal.load() != 0;
        if (cut) {
            // No more lines are read; the replay then ends as at the end of the recording.
            replay->close();
            while (replay->replayOneLine()) {
            }
        }
    } catch (...) {
        // The replay has printed the error once already.
        status = 1;
    }
    const std::string timingTable = replay->timingTable();
    // The engine is gone and every output it made has been written.
    replay.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed run ends with its error; the summary is for runs that went through.
    if (status != 0) return status;
    if (writer) writer->close();
    if (display && !options.displayPath.empty()) display->writePictures(options.displayPath);
    if (!timingTable.empty()) util::printError(timingTable);
    const int stoppedBy = stopSignal.load();
    // A run stopped early may well have ended before its first pose.
    if (counts.poseCount() == 0 && stoppedBy == 0) {
        util::warn("No pose came out: %s.", counts.noPoseReason(commandLine->parameters.slam).c_str());
    }
    util::printError(counts.summary(seconds, writer != nullptr));
    if (stoppedBy == 0) return 0;
    util::printError(util::format("Interrupted by %s%s.\n", signalName(stoppedBy),
        cut ? ": the rest of the recording was not replayed" : ""));
    // The status a shell gives a process that the signal ended.
    return 128 + stoppedBy;
}

} // namespace

// The main program. Bad arguments, folders and files are reported with a
// message and a non-zero exit status.
int main(int argc, char **argv) {
    try {
        auto commandLine = std::make_shared<CommandLineParameters>(argc, argv, true);
        return replayMain(commandLine, argc, argv);
    } catch (const CommandLineParameters::HelpRequested &) {
        return 0;
    } catch (const std::exception &error) {
        util::printError(std::string("Vexolan ERROR: ") + error.what() + "\n");
        return 1;
    }
}
