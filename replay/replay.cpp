#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "odometry/input_filters.hpp"
#include "odometry/input_jsonl.hpp"
#include "odometry/recording_format.hpp"
#include "replay/auxiliary_camera.hpp"
#include "replay/input_chain.hpp"
#include "replay/input_protection.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_configuration.hpp"
#include "replay/replay_dispatch.hpp"
#include "replay/replay_output.hpp"
#include "replay/replay_pacer.hpp"
#include "replay/replay_video_inputs.hpp"
#include "replay/timing_table.hpp"
#include "replay/track_scans.hpp"
#include "api/output_sharing.hpp"
#include "api/visualizations.hpp"
#include "util/error.hpp"
#include "util/error_scope.hpp"
#include "util/file_output.hpp"
#include "util/format.hpp"
#include "util/system.hpp"
#include "util/thread_pool.hpp"
#include "util/timing_statistics.hpp"

namespace {

class InternalReplayImpl;

// The replay whose task, input filter or output handler the current thread is
// running, if any: close() called from there can only ask for the stop, since
// waiting for the queue would wait for the caller itself.
thread_local const InternalReplayImpl *runningReplay = nullptr;

class RunningGuard {
public:
    explicit RunningGuard(const InternalReplayImpl *replay) : previous(runningReplay) { runningReplay = replay; }
    ~RunningGuard() { runningReplay = previous; }
    RunningGuard(const RunningGuard &) = delete;
    RunningGuard &operator=(const RunningGuard &) = delete;

private:
    const InternalReplayImpl *previous;
};

// Whether the recording's first frames line carries a depth image.
bool firstFramesHaveDepth(const std::string &dataPath) {
    std::ifstream stream(dataPath);
    std::string line;
    while (std::getline(stream, line)) {
        if (line.find("\"frames\"") == std::string::npos) continue;
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("frames") || !parsed["frames"].is_array()) continue;
        for (const nlohmann::json &frame : parsed["frames"]) {
            if (frame.is_object() && frame.contains("depthScale")) return true;
        }
        return false;
    }
    return false;
}

// What the engine will be given, so that settings the recording cannot serve are refused before it runs.
api::BuilderData::KnownInput describeRecording(ReplayVideoInputs &videoInputs, const std::string &dataPath) {
    api::BuilderData::KnownInput known;
    // Key frames take their colour pictures from the first camera.
    const auto first = videoInputs.inputs.find(0);
    vexolan::ColorFormat format = vexolan::ColorFormat::NONE;
    if (first != videoInputs.inputs.end() && first->second && first->second->getColorFormat(format)) {
        known.colourImages = format == vexolan::ColorFormat::RGB || format == vexolan::ColorFormat::RGBA ||
            format == vexolan::ColorFormat::BGR || format == vexolan::ColorFormat::BGRA;
    }
    known.depthImages = firstFramesHaveDepth(dataPath);
    return known;
}

// The recording reader as the video inputs see it, noting the video file or
// picture folder of each camera it hands out: those are the ones the replay reads.
class VideoNotingInput : public odometry::InputI {
public:
    explicit VideoNotingInput(odometry::InputI &reader) : reader(reader) {}

    bool process(odometry::InputData &data) override { return reader.process(data); }
    void rewind() override { reader.rewind(); }
    std::string findVideo(int cameraIndex, bool &isImageFolder) const override {
        std::string path = reader.findVideo(cameraIndex, isImageFolder);
        if (!path.empty()) videos.emplace_back(path, isImageFolder);
        return path;
    }
    std::string getPath() const override { return reader.getPath(); }
    int getVideoCount() const override { return reader.getVideoCount(); }
    bool estimateFps(double &fps) const override { return reader.estimateFps(fps); }

    // (path, is a picture folder), in the order handed out.
    const std::vector<std::pair<std::string, bool>> &handedOut() const { return videos; }

private:
    odometry::InputI &reader;
    mutable std::vector<std::pair<std::string, bool>> videos;
};

// What the replay reads, the engine included: the data file, the configuration,
// the calibration file when it was read (empty: none), the video files and
// picture folders handed out, the auxiliary video, the descriptor files and
// the map and AprilTag files.
ReplayInputFiles filesTheReplayReads(const ReplayBuilderData &data, const odometry::Parameters &engine,
    const std::string &dataPath, const std::vector<std::pair<std::string, bool>> &videos, bool auxiliaryVideo,
    const std::string &calibrationPath) {
    ReplayInputFiles inputs(data.dataFolder);
    inputs.add(dataPath);
    inputs.addFilesNamedIn(dataPath, engine.tracker.recordedFreakDescriptors);
    inputs.add(replayConfigurationPath(data));
    inputs.add(calibrationPath);
    // The options file that every parameter record reads when it is made.
    inputs.add("../data/cmd.json");
    for (const auto &[path, isPictureFolder] : videos) {
        if (isPictureFolder) {
            inputs.addPictureFolder(path);
        } else {
            inputs.add(path);
        }
    }
    if (auxiliaryVideo) inputs.add(util::joinPath(data.dataFolder, "rgb_video.mp4"));
    if (engine.tracker.recordedFreakDescriptors) {
        inputs.add(util::joinPath(data.dataFolder, "info.json"));
        for (int camera = 0; camera <= MAX_CAMERA_INDEX; ++camera) {
            inputs.addFolderFiles(util::format("%s/freak%d", data.dataFolder.c_str(), camera + 1));
        }
    }
    if (engine.tracker.computeFreakDescriptors) {
        for (int camera = 0; camera <= MAX_CAMERA_INDEX; ++camera) {
            inputs.addFolderFiles(util::format("%s/freak-bin%d", data.dataFolder.c_str(), camera + 1));
        }
    }
    inputs.add(engine.slam.mapLoadPath);
    if (engine.slam.aprilTagEnabled) inputs.add(engine.slam.aprilTagPath);
    return inputs;
}

// Refuses, before the engine exists and so before anything is written, outputs
// that would overwrite a file the replay reads (through any name), and outputs,
// the recording included, that would write one file.
void refuseOverwritingInput(
    ReplayInputFiles &inputs, const ReplayBuilderData &data, const odometry::Parameters &engine,
    const std::string &recordingFolder) {
    const std::pair<const char *, const std::string &> saves[] = {{"mapSavePath", engine.slam.mapSavePath},
        {"keyFrameOutputPath", engine.slam.keyFrameOutputPath}, {"meshOutputPath", engine.slam.meshOutputPath}};
    // A descriptor name is judged by what the process was given: a number it
    // was not given may by now hold one of the files read here.
    for (const auto &[key, path] : saves) api::checkSavedDescriptor(key, path);
    inputs.checkRecordingFolder(recordingFolder, engine);
    for (const auto &[key, path] : saves) inputs.checkOutputFile(key, path);
    for (const auto &[option, path] : data.outputFiles) inputs.checkOutputFile(option, path);
    std::vector<std::pair<std::string, std::string>> outputs = api::slamOutputFiles(engine.slam);
    outputs.insert(outputs.end(), data.outputFiles.begin(), data.outputFiles.end());
    api::checkDistinctOutputs(outputs, recordingFolder, engine);
}

class InternalReplayImpl : public InternalReplay {
public:
    explicit InternalReplayImpl(ReplayBuilderData &data);
    ~InternalReplayImpl() override;

    void startReplay() override;
    void runReplay() override;
    bool replayOneLine() override;
    void setPlaybackSpeed(double speed) override { pacing.setSpeed(speed); }
    void setDryRun(bool dryRun) override { processInputs.exchange(!dryRun); }
    void setOutputCallback(OutputCallback callback) override;
    void setExtendedOutputCallback(ExtendedOutputCallback callback) override;
    void close() override;

    void setInputFilter(std::function<bool(const odometry::InputData &)> filter) override {
        inputFilter = std::move(filter);
    }
    void setInputCallback(std::function<void(const odometry::InputData &, double)> callback) override {
        inputCallback = std::move(callback);
    }
    void connectDebugAPI(odometry::DebugAPI &debugApi) override;
    CommandLineParameters &getParameters() override { return *parameters; }
    api::InternalAPI *getVio() override {
        std::lock_guard<std::mutex> lock(vioMutex);
        return vio.get();
    }
    bool isFinished() const override { return finished.load(); }
    std::shared_ptr<vexolan::Visualization> createVisualization(const std::string &kind) override;
    void setDebugData(const api::DisplaySettings &settings) override;
    bool toggleInputFilter(int kind) override;
    std::string timingTable() const override;

private:
    void pushRecord(std::shared_ptr<odometry::InputData> record);
    void runTask(const odometry::InputData &record, bool live);
    // Keeps the first error and asks for the stop; a failed task also drops the records queued after it.
    void recordError(std::exception_ptr error, bool dropQueued);
    // The engine, or std::logic_error once the replay has ended; vioMutex must be held.
    api::InternalAPI &activeVio(const char *operation);
    void installOutputHandler(api::InternalAPI &engine);
    // Waits for every queued record, then destroys the engine on this thread.
    void endReplay();
    // A file of the run (the recording, -o, the map) could not be written since
    // the replay was built: the run stops and ends as failed.
    void checkWriteFailures();

    // Runs the tasks; made first and drained before anything a task uses goes away.
    std::unique_ptr<util::BoundedProcessingQueue> replayQueue;
    // Configured while building; shared with the engine.
    std::shared_ptr<CommandLineParameters> parameters;
    // False for a dry run: records are paced and reported, not fed.
    std::atomic<bool> processInputs{true};
    // The thread of startReplay; empty until then and after close.
    std::unique_ptr<std::thread> replayThread;
    // Playback speed and the pacer of framed records.
    ReplayPacing pacing;
    // The first record was asked for; a stop was asked for; the engine is gone.
    std::atomic<bool> started{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};
    // The caller's record filter (replaying thread) and record callback (queue worker).
    std::function<bool(const odometry::InputData &)> inputFilter;
    std::function<void(const odometry::InputData &, double)> inputCallback;

    // "Replay" and "Latency", when timing is on.
    std::unique_ptr<util::TimingStatistics> replayStatistics;
    std::unique_ptr<util::TimingStatistics> latencyStatistics;
    // Hands outputs to the caller's callbacks.
    std::unique_ptr<ReplayOutputDelivery> delivery;
    // Cameras whose images the records carry; filled while building or at the first framed record.
    std::vector<int> cameraIndices;
    // Feeds records to the engine on the queue worker.
    std::unique_ptr<ReplayDispatcher> dispatcher;
    // The recording reader, and the top of the filter chain over it.
    std::shared_ptr<odometry::InputI> jsonlInput;
    // Replaced by toggleInputFilter while the replaying thread reads it: only
    // through std::atomic_load and std::atomic_store.
    std::shared_ptr<odometry::InputFilter> inputChain;
    // The outage filters, built on their first toggle; toggleMutex orders the toggles.
    std::mutex toggleMutex;
    std::shared_ptr<odometry::InputFilterGnssPause> gnssPauseFilter;
    std::shared_ptr<odometry::InputFilterSimulatedOcclusion> occlusionFilter;

    // Guards vio against the caller's setters while the replaying thread ends it.
    std::mutex vioMutex;
    std::unique_ptr<api::InternalAPI> vio;

    // The first error that ended the replay; reported once, by the call that ends it.
    std::mutex errorMutex;
    std::exception_ptr error;
    // A task failed: the records queued after it are not processed.
    std::atomic<bool> taskFailed{false};
    // The replay thread ended with `error`, which close() has not thrown yet.
    std::atomic<bool> backgroundFailed{false};
    // util::writeFailureCount() when the replay was built, and when `error` was
    // made of the run's write failures (0: it was not).
    const std::size_t writeFailuresAtStart = util::writeFailureCount();
    std::size_t writeFailuresInError = 0;
};

InternalReplayImpl::InternalReplayImpl(ReplayBuilderData &data)
    : replayQueue(std::make_unique<util::BoundedProcessingQueue>(4, "replayQueue")) {
    parameters = configureReplayParameters(data);
    const odometry::Parameters &engine = parameters->parameters;
    if (parameters->options.openvx) throw std::runtime_error("Compiled without OpenVX support.");

    if (engine.odometry.timingStatistics) {
        const bool perFrame = engine.odometry.timingStatisticsPerFrame;
        util::createGlobalTimers(perFrame);
        replayStatistics = std::make_unique<util::TimingStatistics>("Replay", perFrame);
        latencyStatistics = std::make_unique<util::TimingStatistics>("Latency", perFrame);
    }

    jsonlInput = odometry::buildInputJSONL(data.dataFolder, engine);
    std::unique_ptr<VideoInput> auxiliaryVideo;
    VideoNotingInput notingInput(*jsonlInput);
    std::unique_ptr<ReplayVideoInputs> videoInputs =
        openVideoInputs(data, *parameters, notingInput, cameraIndices, auxiliaryVideo);

    api::BuilderData &vioSettings = vioBuilderData(data);
    const std::string calibrationPath = replayCalibrationPath(data, parameters->options);
    const bool calibrationFromFile = vioSettings.calibrationJson.empty();
    // How messages name the calibration: its file, or the caller's text.
    const std::string calibrationName = calibrationFromFile ? calibrationPath : "the calibration";
    const nlohmann::json calibration = loadReplayCalibration(data, parameters->options);

    ReplayInputFiles inputs = filesTheReplayReads(data, engine, jsonlInput->getPath(), notingInput.handedOut(),
        auxiliaryVideo != nullptr, calibrationFromFile ? calibrationPath : "");
    refuseOverwritingInput(inputs, data, engine, vioSettings.recordingFolder);
    vioSettings.cameraScales.clear();
    vioSettings.cameraImageWidths.clear();
    for (const auto &[cameraIndex, camera] : videoInputs->cameras) {
        vioSettings.cameraScales.push_back(camera.scale);
        vioSettings.cameraImageWidths.push_back(camera.width);
    }
    vioSettings.knownInput = describeRecording(*videoInputs, jsonlInput->getPath());
    AuxiliaryCamera auxiliary;
    if (auxiliaryVideo) auxiliary = readAuxiliaryCamera(calibration, vioSettings.calibrationName);
    delivery = std::make_unique<ReplayOutputDelivery>(engine.tracker, std::move(auxiliaryVideo), std::move(auxiliary),
        latencyStatistics.get());
    dispatcher = std::make_unique<ReplayDispatcher>(*parameters, cameraIndices, *delivery, replayStatistics.get(),
        latencyStatistics != nullptr);
    dispatcher->setCalibratedCameras(calibration["cameras"].size(), calibrationName);

    if (!data.vioFactory) throw std::logic_error("The replay has no way to make its engine.");
    vio = data.vioFactory(data.vioBuilder);
    if (!vio) throw std::logic_error("The replay's engine factory made no engine.");

    inputChain = buildReplayInputChain(
        jsonlInput, engine, parameters->options, data.dataFolder, &cameraIndices, std::move(videoInputs));

    if (!engine.odometry.cpuAffinity.empty()) {
        std::exception_ptr affinityError;
        const std::string cores = engine.odometry.cpuAffinity;
        replayQueue->push(
            [&] {
                try {
                    util::setCpuAffinity(cores);
                } catch (...) {
                    affinityError = std::current_exception();
                }
            },
            true);
        if (affinityError) std::rethrow_exception(affinityError);
    }
}

InternalReplayImpl::~InternalReplayImpl() {
    try {
        close();
    } catch (...) {
        // Destroyed from its own replaying thread: that thread cannot be joined.
        if (replayThread && replayThread->joinable()) replayThread->detach();
    }
    // The engine's output threads call into the delivery, so the engine goes first.
    std::unique_ptr<api::InternalAPI> ending;
    {
        std::lock_guard<std::mutex> lock(vioMutex);
        ending = std::move(vio);
    }
    ending.reset();
    occlusionFilter.reset();
    gnssPauseFilter.reset();
    inputChain.reset();
    replayQueue.reset();
}

bool InternalReplayImpl::toggleInputFilter(int kind) {
    std::lock_guard<std::mutex> lock(toggleMutex);
    std::shared_ptr<odometry::InputFilterToggle> filter;
    if (kind == 0) {
        if (!gnssPauseFilter) {
            gnssPauseFilter = odometry::buildInputFilterGnssPause(std::atomic_load(&inputChain));
            std::atomic_store(&inputChain, std::shared_ptr<odometry::InputFilter>(gnssPauseFilter));
        }
        filter = gnssPauseFilter;
    } else if (kind == 1) {
        if (!occlusionFilter) {
            occlusionFilter = odometry::buildInputFilterSimulatedOcclusion(std::atomic_load(&inputChain));
            std::atomic_store(&inputChain, std::shared_ptr<odometry::InputFilter>(occlusionFilter));
        }
        filter = occlusionFilter;
    } else {
        return false;
    }
    return filter->toggle();
}

void InternalReplayImpl::startReplay() {
    if (replayThread) return;
    replayThread = std::make_unique<std::thread>([this] {
        util::setThreadName("replay");
        try {
            runReplay();
        } catch (...) {
            // Printed by the call that ended the replay; close() gives it to the caller.
            backgroundFailed.exchange(true);
        }
    });
}

void InternalReplayImpl::runReplay() {
    while (replayOneLine()) {
    }
}

bool InternalReplayImpl::replayOneLine() {
    if (finished.load()) return false;
    started.exchange(true);
    checkWriteFailures();
    if (!stopRequested.load()) {
        auto record = std::make_shared<odometry::InputData>();
        bool more = false;
        bool keep = true;
        try {
            more = std::atomic_load(&inputChain)->process(*record);
            if (more && inputFilter) {
                RunningGuard guard(this);
                keep = inputFilter(*record);
            }
        } catch (...) {
            // The records read before the failing one are still processed.
            recordError(std::current_exception(), false);
            more = false;
        }
        if (more) {
            if (keep) pushRecord(std::move(record));
            return true;
        }
    }
    endReplay();
    // The engine's last files (map, key frames, mesh, the recording's end) are written by now.
    checkWriteFailures();
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        failure = error;
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &exception) {
            util::printError(std::string("Vexolan ERROR: ") + exception.what() + "\n");
        } catch (...) {
            util::printError("Vexolan ERROR: unknown error\n");
        }
        std::rethrow_exception(failure);
    }
    return false;
}

void InternalReplayImpl::pushRecord(std::shared_ptr<odometry::InputData> record) {
    const bool live = processInputs.load();
    replayQueue->push([this, record, live] { runTask(*record, live); });
}

void InternalReplayImpl::runTask(const odometry::InputData &record, bool live) {
    if (taskFailed.load()) return;
    RunningGuard guard(this);
    try {
        const double delay = pacing.pace(record);
        if (live) dispatcher->dispatch(*vio, record);
        if (inputCallback) inputCallback(record, delay);
    } catch (...) {
        recordError(std::current_exception(), true);
    }
}

void InternalReplayImpl::recordError(std::exception_ptr failure, bool dropQueued) {
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!error) error = failure;
    }
    if (dropQueued) taskFailed.exchange(true);
    stopRequested.exchange(true);
}

void InternalReplayImpl::checkWriteFailures() {
    const std::size_t failures = util::writeFailureCount();
    if (failures == writeFailuresAtStart) return;
    std::vector<std::string> named;
    std::string paths;
    for (const std::string &path : util::writeFailuresSince(writeFailuresAtStart)) {
        if (std::find(named.begin(), named.end(), path) != named.end()) continue;
        named.push_back(path);
        paths += (paths.empty() ? "" : ", ") + path;
    }
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        // Another error ended the run first; a later failure only renews the list.
        if (error && writeFailuresInError == 0) return;
        if (failures == writeFailuresInError) return;
        error = std::make_exception_ptr(std::runtime_error(util::format("The run could not write %s.", paths.c_str())));
        writeFailuresInError = failures;
    }
    // What was read so far is still processed, so the run's other files come out whole.
    stopRequested.exchange(true);
}

void InternalReplayImpl::endReplay() {
    replayQueue->push([] {}, true);
    std::unique_ptr<api::InternalAPI> ending;
    {
        std::lock_guard<std::mutex> lock(vioMutex);
        ending = std::move(vio);
    }
    // The engine's final work (SLAM rounds, map saving) runs here, on the
    // replaying thread. An error one of its threads kept ends the run as any
    // failed record does; after an earlier error it is not said again.
    if (ending) {
        try {
            ending->close();
        } catch (...) {
            recordError(std::current_exception(), false);
        }
    }
    ending.reset();
    finished.exchange(true);
}

void InternalReplayImpl::close() {
    if (runningReplay == this) {
        stopRequested.exchange(true);
        return;
    }
    replayQueue->push([] {}, true);
    stopRequested.exchange(true);
    while (replayThread && started.load() && !finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (replayThread && replayThread->joinable()) {
        if (replayThread->get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        replayThread->join();
        replayThread.reset();
    }
    // Nobody else could catch the error that ended the replay on its own thread.
    if (backgroundFailed.exchange(false)) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (error) std::rethrow_exception(error);
    }
}

std::string InternalReplayImpl::timingTable() const {
    if (!replayStatistics) return "";
    std::vector<std::shared_ptr<util::TimingStatistics>> global;
    for (util::GlobalTimer timer : {util::GlobalTimer::VIO_FUNCTIONS, util::GlobalTimer::VIO_TOTAL,
             util::GlobalTimer::SLAM, util::GlobalTimer::RECONSTRUCTION, util::GlobalTimer::AUTO_EXPOSURE}) {
        global.push_back(util::globalTimer(timer));
    }
    std::vector<const util::TimingStatistics *> timers;
    for (const auto &timer : global) timers.push_back(timer.get());
    timers.push_back(replayStatistics.get());
    timers.push_back(latencyStatistics.get());
    return formatTimingTable(timers);
}

api::InternalAPI &InternalReplayImpl::activeVio(const char *operation) {
    if (!vio) throw std::logic_error(std::string(operation) + " after the replay has ended");
    return *vio;
}

void InternalReplayImpl::installOutputHandler(api::InternalAPI &engine) {
    engine.setOutputCallback([this](std::shared_ptr<const vexolan::VioOutput> output) {
        RunningGuard guard(this);
        delivery->deliver(std::move(output));
    });
}

void InternalReplayImpl::setOutputCallback(OutputCallback callback) {
    std::lock_guard<std::mutex> lock(vioMutex);
    api::InternalAPI &engine = activeVio("setOutputCallback");
    delivery->setOutputCallback(std::move(callback));
    installOutputHandler(engine);
}

void InternalReplayImpl::setExtendedOutputCallback(ExtendedOutputCallback callback) {
    std::lock_guard<std::mutex> lock(vioMutex);
    api::InternalAPI &engine = activeVio("setExtendedOutputCallback");
    delivery->setExtendedOutputCallback(std::move(callback));
    installOutputHandler(engine);
    engine.setFrameSetCallback(
        [this](std::shared_ptr<const tracker::FrameSet> frameSet) { delivery->addFrameSet(std::move(frameSet)); });
}

std::shared_ptr<vexolan::Visualization> InternalReplayImpl::createVisualization(const std::string &kind) {
    std::lock_guard<std::mutex> lock(vioMutex);
    std::shared_ptr<vexolan::Visualization> visualization = activeVio("createVisualization").createVisualization(kind);
    auto *pose = dynamic_cast<api::VisualizationPose *>(visualization.get());
    if (kind != "POSE" || !pose) return visualization;
    // Each call reads the recording again: the reference trails are not kept.
    const std::string path = jsonlInput->getPath();
    const std::map<int, std::vector<vexolan::Pose>> tracks = scanPoseTracks(path);
    std::map<int, std::vector<api::GnssFix>> fixes;
    for (const auto &[type, samples] : scanGnssTracks(path)) {
        std::vector<api::GnssFix> &converted = fixes[type];
        for (const GnssTrackSample &sample : samples) {
            api::GnssFix fix;
            fix.coordinates = {sample.latitude, sample.longitude, sample.altitude};
            fix.time = sample.time;
            fix.covariance = sample.covariance;
            converted.push_back(fix);
        }
    }
    pose->addPoseTrails(tracks, fixes, parameters->parameters.odometry.useExternalPoses);
    return visualization;
}

void InternalReplayImpl::setDebugData(const api::DisplaySettings &settings) {
    std::lock_guard<std::mutex> lock(vioMutex);
    activeVio("setDebugData").setDebugData(settings);
}

void InternalReplayImpl::connectDebugAPI(odometry::DebugAPI &debugApi) {
    std::lock_guard<std::mutex> lock(vioMutex);
    activeVio("connectDebugAPI").connectDebugAPI(debugApi);
}

// A dataset folder in the EuRoC layout (mav0/ with cam0/data.csv and imu0/data.csv)
// is no recording; saying how to convert it beats "Could not open data.jsonl".
void refuseEurocFolder(const std::string &folder) {
    if (util::fileExists(util::joinPath(folder, "data.jsonl"))) return;
    for (const std::string &root : {util::joinPath(folder, "mav0"), folder}) {
        if (util::fileExists(util::joinPath(root, "cam0/data.csv")) &&
            util::fileExists(util::joinPath(root, "imu0/data.csv"))) {
            throw std::runtime_error(util::format("%s is a EuRoC dataset folder, not a recording: convert it with "
                                                  "`python3 tools/euroc_to_recording.py %s <recording folder>`.",
                folder.c_str(), folder.c_str()));
        }
    }
}

} // namespace

std::unique_ptr<InternalReplay> buildInternalReplay(ReplayBuilderData &data) {
    if (data.dataFolder.empty()) throw std::runtime_error("no dataFolder");
    const std::string dataPath = util::joinPath(data.dataFolder, "data.jsonl");
    // A recording is a folder: a file, a FIFO or a link to nothing given for
    // one is named with what it is, where opening a data.jsonl inside it would
    // only fail.
    const std::string notAFolder = util::inputFolderProblem(util::removeTrailingSlash(data.dataFolder));
    if (!notAFolder.empty()) {
        throw std::runtime_error(util::format("Could not open %s: %s %s.", dataPath.c_str(),
            util::removeTrailingSlash(data.dataFolder).c_str(), notAFolder.c_str()));
    }
    // Before anything opens it: a FIFO would wait for a writer, a device give without end.
    util::refuseNonFileInput(dataPath);
    refuseEurocFolder(data.dataFolder);
    // The recording and the caller's settings are outside input: their errors are exceptions here.
    util::FatalErrorsThrow refusalsThrow;
    return std::make_unique<InternalReplayImpl>(data);
}
