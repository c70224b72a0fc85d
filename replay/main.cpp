#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cmath>
#include <exception>
#include <functional>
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
#include "util/file_output.hpp"
#include "util/format.hpp"
#include "util/given_descriptors.hpp"
#include "util/system.hpp"
#include "util/timing_statistics.hpp"
#include "vexolan/output.hpp"

namespace {

// The name in the process's descriptor folder that -o leads to when it is a
// descriptor name (util::descriptorEntry): the number of a descriptor, or text
// that names none. Empty for any other path.
std::string descriptorText(const std::string &path) { return util::descriptorEntry(path).value_or(""); }

// The descriptor that -o names when it names one the process was given: "-",
// or a descriptor name (util::namedDescriptor); -1 for a path that is opened,
// and for a descriptor name whose text is no descriptor number (which
// checkGivenDescriptor refuses). Opening such a name anew would start a second
// file position, and truncate, where the shell opened the file to append or
// shares it with the messages.
int givenDescriptor(const std::string &path) {
    if (path == "-") return STDOUT_FILENO;
    return util::namedDescriptor(path).value_or(-1);
}

// How messages name -o.
std::string outputName(const std::string &path) { return path == "-" ? "the standard output" : path; }

// Refuses, before the run, a given descriptor that could not take the outputs,
// and a descriptor name ("/dev/fd/-1") that names no descriptor at all. The
// descriptor itself is written, so a socket takes them.
void checkGivenDescriptor(const std::string &path, int descriptor) {
    const std::string problem = util::givenDescriptorProblem(descriptor, false);
    if (problem.empty()) return;
    std::string name = util::format("descriptor %s (%s)",
        descriptor >= 0 ? std::to_string(descriptor).c_str() : descriptorText(path).c_str(), path.c_str());
    if (descriptor == STDOUT_FILENO) name = "the standard output";
    if (descriptor == STDERR_FILENO) name = "the standard error";
    throw std::invalid_argument(util::format("-o: cannot write %s: %s", name.c_str(), problem.c_str()));
}

// The output file of -o: one JSON line per output, written on the engine's
// output thread. A descriptor the process was given is written where it
// stands, never truncated or closed, and its flags are left as they are (a
// pipe is written through a descriptor of the writer's own), so that ">>"
// appends and "2>&1" keeps the messages beside the lines. Any other file is
// opened by the first output, so that a run refused before any output leaves it
// as it was; an older plain file is replaced then, while a pipe or a device is
// opened without truncating. Each line goes out in one write, so every line
// written is whole and survives whatever ends the run; a write that fails
// midway into a plain file (a file-size limit, a full disk) is cut off again,
// so the file ends with its last whole line. A FIFO without a reader, or a pipe
// that nobody empties, is waited for until a request to stop has lasted a few
// seconds (util::openForWriting, util::openOwnPipeWriter). A reader that closed
// its end (EPIPE) asks the run to stop, as an interrupt does; any other failure
// is reported, which fails the run. No line is tried after either.
class OutputWriter {
public:
    OutputWriter(const std::string &path, std::function<void()> onReaderGone)
        : path(path), given(givenDescriptor(path)), onReaderGone(std::move(onReaderGone)) {}
    ~OutputWriter() {
        if (ownsDescriptor()) ::close(descriptor);
    }
    OutputWriter(const OutputWriter &) = delete;
    OutputWriter &operator=(const OutputWriter &) = delete;

    void write(const vexolan::VioOutput &output) {
        util::StageTimer timing("output JSON");
        const std::string line = output.asJson() + "\n";
        std::lock_guard<std::mutex> lock(mutex);
        if (!openLocked() || stopped) return;
        writeLocked(line);
    }

    // Makes the file even when no output came and closes what the writer
    // opened; false when -o could not be written (already reported).
    bool close() {
        std::lock_guard<std::mutex> lock(mutex);
        openLocked();
        if (ownsDescriptor()) {
            if (::close(descriptor) != 0 && !failed) fail(errno);
            descriptor = -1;
        }
        return !failed;
    }

private:
    // Whether the descriptor is the writer's to close: a file it opened, or its
    // own descriptor on a given pipe; never the given descriptor itself.
    bool ownsDescriptor() const { return descriptor >= 0 && (given < 0 || descriptor == ownPipeWriter); }

    // False once the file could not be opened (reported).
    bool openLocked() {
        if (!opened) {
            opened = true;
            if (given >= 0) {
                // A pipe is written through a non-blocking descriptor of the writer's
                // own, so that a request to stop can end a wait for room in it.
                ownPipeWriter = util::openOwnPipeWriter(given);
                descriptor = ownPipeWriter >= 0 ? ownPipeWriter : given;
            } else {
                struct stat info {};
                const bool plainFile = stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
                descriptor = util::openForWriting(path, O_WRONLY | O_CREAT | O_CLOEXEC | (plainFile ? O_TRUNC : 0));
                if (descriptor < 0) fail(errno);
            }
        }
        return descriptor >= 0;
    }

    void writeLocked(const std::string &text) {
        // A descriptor handed over non-blocking is waited for.
        const int error = util::writeWholeOrCutBack(descriptor, text.data(), text.size());
        if (error == EPIPE) {
            stopped = true;
            onReaderGone();
        } else if (error != 0) {
            fail(error);
        }
    }

    void fail(int error) {
        stopped = true;
        failed = true;
        util::reportWriteFailure(outputName(path), util::systemErrorText(error));
    }

    const std::string path;
    // The descriptor -o names, or -1 for a file opened here.
    const int given;
    const std::function<void()> onReaderGone;
    std::mutex mutex;
    int descriptor = -1;
    // The writer's own descriptor on a given pipe, or -1.
    int ownPipeWriter = -1;
    bool opened = false;
    // No line is tried any more: the reader went away or a write failed.
    bool stopped = false;
    // A failure was reported.
    bool failed = false;
};

// SIGPIPE stands for a reader of -o that went away: the process ignores the
// signal, and the writer's EPIPE asks the run to stop.
constexpr int readerGone = SIGPIPE;

// What asked the run to stop, 0 while nothing has: one of stopSignals, or
// readerGone. The run then ends as at the end of the recording (map, key
// frames, mesh and outputs written).
std::atomic<int> stopReason{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler may only touch lock-free atomics");

// Requests to stop: Ctrl-C, the usual kill, and a closed terminal or a dropped
// remote session, none of which should cost the run its map.
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Signals from outside whose default action ends the process at once (SIGXCPU:
// a processor-time limit, as ulimit -t sets). They still do, but leave no
// partial file of a save in progress, and say so.
constexpr int endingSignals[] = {SIGQUIT, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};

// When the first stop signal came, CLOCK_MONOTONIC nanoseconds; 0 before.
std::atomic<long long> firstSignalNanoseconds{0};
static_assert(std::atomic<long long>::is_always_lock_free, "the signal handler may only touch lock-free atomics");

// Signals that follow the first within this time are the same request: GNU
// timeout, and scripts that signal a process and then its group, send one
// twice, microseconds apart. Only a later one is a second request.
constexpr long long sameRequestNanoseconds = 1000000000;

// The signal's name, for messages; async-signal-safe.
const char *signalName(int number) {
    switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGXCPU: return "SIGXCPU";
    case SIGALRM: return "SIGALRM";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    default: return "a signal";
    }
}

// Copies the text to `end`, as far as `limit` allows, and returns the new end; async-signal-safe.
char *appendText(char *end, const char *limit, const char *text) {
    while (*text && end < limit) *end++ = *text++;
    return end;
}

// Ends the process at once with the signal's default action, from its handler:
// the saves in progress leave no partial file beside the files they would have
// replaced, and one line on standard error says so. Only async-signal-safe
// calls: no allocation, no stdio.
void endAtOnce(int number, bool secondRequest) {
    // Two signals can be handled at the same moment on two threads (a
    // terminal's Ctrl-C and a script's copy of it): one ends the process and
    // says so, the other waits for that end.
    static std::atomic<bool> ending{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may only touch lock-free atomics");
    if (ending.exchange(true)) {
        for (;;) pause();
    }
    util::holdNewSaves();
    util::removePartialFiles();
    char line[256];
    const char *limit = line + sizeof(line);
    char *end = appendText(line, limit, secondRequest ? "Ended at once by a second " : "Ended at once by ");
    end = appendText(end, limit, signalName(number));
    end = appendText(end, limit, ": the run was not finished, and the partial files of its saves were removed.\n");
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, static_cast<std::size_t>(end - line));
    // The line may have taken long (a slow terminal or pipe), while the saves' threads went on.
    util::finishRemovingPartialFiles();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    // Blocked while this handler runs, so delivered, with the default action, as it returns.
    raise(number);
}

void onStopSignal(int number) {
    const int savedErrno = errno;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long nanoseconds = std::max(1LL, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    long long first = 0;
    if (firstSignalNanoseconds.compare_exchange_strong(first, nanoseconds) ||
        nanoseconds - first < sameRequestNanoseconds) {
        int none = 0;
        stopReason.compare_exchange_strong(none, number);
        // Waits for a reader of a file (a FIFO) now end a few seconds on.
        util::markStopRequest();
        errno = savedErrno;
        return;
    }
    endAtOnce(number, true);
    errno = savedErrno;
}

void onEndingSignal(int number) {
    const int savedErrno = errno;
    endAtOnce(number, false);
    errno = savedErrno;
}

// Takes over the signal unless whoever started the program ignores it (a
// background job's SIGINT, nohup's SIGHUP): that one stays ignored.
void handleUnlessIgnored(int number, void (*handler)(int)) {
    struct sigaction previous {};
    if (sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = handler;
    // No handler interrupts another on its thread: one that ends the process
    // at once must not be cut short by a second one.
    sigemptyset(&action.sa_mask);
    for (int other : stopSignals) sigaddset(&action.sa_mask, other);
    for (int other : endingSignals) sigaddset(&action.sa_mask, other);
    // Other threads' reads and writes go on undisturbed: only the flag tells.
    action.sa_flags = SA_RESTART;
    sigaction(number, &action, nullptr);
}

void handleStopSignals() {
    // A file-size limit (ulimit -f) then fails the write that crosses it, which
    // the run reports, instead of killing the process in the middle of a save.
    signal(SIGXFSZ, SIG_IGN);
    // A closed pipe then fails the write into it: -o's reader going away stops
    // the run in order, and a closed standard error costs only the messages.
    // Child processes start with SIGPIPE at its default.
    signal(SIGPIPE, SIG_IGN);
    for (int number : stopSignals) handleUnlessIgnored(number, onStopSignal);
    for (int number : endingSignals) handleUnlessIgnored(number, onEndingSignal);
}

// Notes the given descriptors and takes the signals as early as the program
// can: the system runs the functions of .preinit_array once its loader has
// mapped the program and its shared libraries, before any initialiser of those
// libraries or of the program. Those initialisers take a good part of the
// start, tenths of a second on a busy machine: a stop signal during them is
// then a request to stop like any later one, and a file one of them opens
// cannot be taken for a descriptor the program was given. What runs here needs
// nothing that an initialiser sets up: system calls, and a map from the heap.
void takeOverEarly(int, char **, char **) {
    util::noteGivenDescriptors();
    handleStopSignals();
}
[[gnu::used, gnu::section(".preinit_array")]] void (*earlyStart)(int, char **, char **) = takeOverEarly;

// Why the run stopped early, for the closing summary.
std::string interruption(int reason, bool cut) {
    if (reason == readerGone) {
        return util::format("Interrupted by a broken pipe (the reader of -o stopped reading): %s.\n",
            cut ? "the rest of the recording was not replayed" : "the later outputs were not written");
    }
    return util::format("Interrupted by %s%s.\n", signalName(reason),
        cut ? ": the rest of the recording was not replayed" : "");
}

// Makes and closes -o, even when no output came; false, once said, when it could not be written.
bool closeOutputFile(OutputWriter &writer, const std::string &path) {
    if (writer.close()) return true;
    // The file failed only as it was closed, or first opened when no output had come.
    util::printError(util::format("Vexolan ERROR: The run could not write %s.\n", outputName(path).c_str()));
    return false;
}

// Says why the run stopped early, and gives the status a shell gives a process
// that the signal ended (SIGPIPE for a closed pipe).
int stoppedStatus(int reason, bool cut) {
    util::printError(interruption(reason, cut));
    return 128 + reason;
}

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

    // Outputs that could not be written are refused before anything runs: the
    // pictures and the output file, written while or after the replay runs, and
    // the recording, whose folder the engine makes.
    api::checkOutputFolder("-displayPath", options.displayPath);
    if (options.outputPath == "-" || util::namedDescriptor(options.outputPath)) {
        checkGivenDescriptor(options.outputPath, givenDescriptor(options.outputPath));
    } else {
        api::checkWritableFile("-o", options.outputPath);
    }
    api::checkRecordingFolder("-r", options.recordingPath);

    ReplayBuilderData data = replaySettings(commandLine, argc, argv);
    // The replay refuses, with its own outputs, one that would overwrite a file it reads.
    // A given descriptor is known by the file it leads to: its /dev or /proc
    // name leads there from this process.
    if (!options.outputPath.empty()) {
        data.outputFiles.emplace_back("-o", options.outputPath == "-" ? "/dev/stdout" : options.outputPath);
    }
    // The pictures are written when the run ends, each over whatever file its name leads to.
    for (const std::string &picture : picturePaths(options)) data.outputFiles.emplace_back("-displayPath", picture);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<InternalReplay> replay;
    try {
        replay = buildInternalReplay(data);
    } catch (const util::RunStopped &) {
        // A stop signal came while the replay opened its videos: nothing was
        // replayed, and the run ends as one stopped before its first line does.
        if (!options.outputPath.empty()) {
            OutputWriter empty(options.outputPath, [] {});
            if (!closeOutputFile(empty, options.outputPath)) return 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        util::printError(RunCounts().summary(seconds, !options.outputPath.empty()));
        return stoppedStatus(stopReason.load(), true);
    }
    std::unique_ptr<OutputWriter> writer;
    if (!options.outputPath.empty()) {
        writer = std::make_unique<OutputWriter>(options.outputPath, [] {
            int none = 0;
            stopReason.compare_exchange_strong(none, readerGone);
            util::markStopRequest();
        });
    }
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
    // A stop request ended the reading before the end of the recording.
    bool cut = false;
    try {
        for (;;) {
            cut = stopReason.load() != 0;
            if (cut || !replay->replayOneLine()) break;
            if (display && outputsToDraw.exchange(0) > 0) display->draw();
        }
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
    if (writer && !closeOutputFile(*writer, options.outputPath)) return 1;
    if (display && !options.displayPath.empty() && !display->writePictures(options.displayPath)) return 1;
    if (!timingTable.empty()) util::printError(timingTable);
    const int stoppedBy = stopReason.load();
    // A run stopped early may well have ended before its first pose.
    if (counts.poseCount() == 0 && stoppedBy == 0) {
        util::warn("No pose came out: %s.", counts.noPoseReason(commandLine->parameters.slam).c_str());
    }
    util::printError(counts.summary(seconds, writer != nullptr));
    return stoppedBy == 0 ? 0 : stoppedStatus(stoppedBy, cut);
}

} // namespace

// The main program. Bad arguments, folders and files are reported with a
// message and a non-zero exit status. The given descriptors were noted, and the
// signals taken, before it began (takeOverEarly).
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
