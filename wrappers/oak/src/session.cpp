#include "wrappers/oak/src/session_impl.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/output_copy.hpp"
#include "util/parameter_parser.hpp"
#include "util/system.hpp"
#include "wrappers/oak/python/gil.hpp"
#include "wrappers/oak/python/sdk_error.hpp"

namespace vexolan::daiPlugin {

namespace py = pybind11;

namespace {

// Callbacks of the engine that run Python code count here, so that a `close` from
// inside one only asks the session to stop: finishing it would wait for the thread
// that is running the callback.
thread_local int engineCallbackDepth = 0;

struct EngineCallbackScope {
    EngineCallbackScope() { ++engineCallbackDepth; }
    ~EngineCallbackScope() { --engineCallbackDepth; }
};

// Takes the GIL through the interpreter's own calls, which keep a thread state the
// thread already has (the reader's) and otherwise make one for the scope.
class PythonThreadScope {
public:
    PythonThreadScope() : state(PyGILState_Ensure()) {}
    ~PythonThreadScope() { PyGILState_Release(state); }

private:
    PyGILState_STATE state;
};

const std::string hashLine(76, '#');

// How long a wait for outputs goes without running pending signal handlers.
constexpr std::chrono::milliseconds signalCheckInterval(50);

std::string unknownUsbSpeedText() {
    return "UNKNOWN USB SPEED!\n\n" + hashLine + "\n" +
        "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
        "unnecessary. However, if you are seeing this while using USB cable, make\n"
        "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
        "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
        hashLine + "\n";
}

std::string lowUsbSpeedText(const std::string &speedName) {
    return "LOW USB SPEED!\n\n" + hashLine + "\n" + "Your USB connection speed '" + speedName +
        "' is lower than required.\n"
        "Please check that you have connected the device to an USB 3 port with an\n"
        "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
        "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
        hashLine + "\n";
}

// Whether the session's recording encodes pictures through `ffmpeg`: every input
// but IMU alone and monocular tracked features carries pictures, unless the
// configuration text asks for raw frame files. A text the engine will refuse
// counts as encoding; the engine's own refusal names its fault.
bool recordsEncodedVideo(const Configuration &c, const std::string &configurationYaml) {
    if (c.recordingFolder.empty() || c.disableCameras) return false;
    if (!c.useStereo && c.useFeatureTracker) return false;
    try {
        ParameterParser parser;
        std::istringstream text(configurationYaml);
        parser.addYaml(text);
        const std::string raw = "rawVideoRecording";
        return !(parser.has(raw) && parser.get<bool>(raw));
    } catch (const std::exception &) {
        return true;
    }
}

// The recorder starts the encoder on the first recorded picture, on the reader
// thread, where a missing program could only end the process: refuse here instead.
void checkVideoEncoder(const Configuration &c, const std::string &configurationYaml) {
    if (!recordsEncodedVideo(c, configurationYaml) || util::commandExists("ffmpeg")) return;
    // Built whole: the folder may be longer than the formatted errors' buffer.
    throw std::runtime_error("Vexolan SDK:  error: recording into \"" + c.recordingFolder +
        "\" encodes video with the `ffmpeg` program, which is not on the search path (PATH). Install ffmpeg, or "
        "set the internal parameter rawVideoRecording to true to record raw frame files.");
}

} // namespace

SessionImpl::SessionImpl(const Pipeline &pipeline, py::object device)
    : isRae(pipeline.configuration.isRae()), hooks(pipeline.hooks), configuration(pipeline.configuration) {
    checkVideoEncoder(configuration, pipeline.vexolanConfigurationYAML);
    py::module_ depthai = py::module_::import("depthai");
    cameraControl = depthai.attr("CameraControl")();

    calibration = buildCalibrationJson(configuration, pipeline.imuToCameraLeft, device);
    rgbToPrimary = calibration.rgbToPrimary;
    rgbCamera = Camera::buildPinhole(calibration.colorIntrinsics, calibration.colorResolution.imageWidth,
        calibration.colorResolution.imageHeight);
    monoWidth = calibration.monoResolution.width;
    monoHeight = calibration.monoResolution.height;
    primaryWidth = configuration.useColor ? calibration.colorResolution.imageWidth : monoWidth;
    primaryHeight = configuration.useColor ? calibration.colorResolution.imageHeight : monoHeight;

    queueSync = internal::QueueSync::build(device, isRae ? 0.01 : -1.0);
    if (pipeline.xoutPrimary.created) queueSync->addQueue("primary", configuration.monoQueueSize, false);
    if (pipeline.xoutSecondary.created) queueSync->addQueue("secondary", configuration.monoQueueSize, false);
    if (pipeline.xoutPrimaryScript.created) queueSync->addQueue("primaryScript", configuration.monoQueueSize, true);
    if (pipeline.xoutSecondaryScript.created) {
        queueSync->addQueue("secondaryScript", configuration.monoQueueSize, true);
    }
    if (pipeline.xoutDepth.created) queueSync->addQueue("depth", configuration.depthQueueSize, false);
    if (pipeline.xoutFeatures.created) queueSync->addFeatureQueue("trackedFeatures", configuration.depthQueueSize);

    imuQueue = device.attr("getOutputQueue")(streamName("imu"), configuration.imuQueueSize, false);
    if (pipeline.xinControl.created) controlQueue = device.attr("getInputQueue")(streamName("control"));

    checkUsbSpeed(device);

    Vio::Builder builder = Vio::builder()
                               .setConfigurationYAML(pipeline.vexolanConfigurationYAML)
                               .setCalibrationJSONScaled(calibration.calibrationJson, primaryWidth, primaryHeight)
                               .setRecordingFolder(configuration.recordingFolder)
                               .setRecordingOnly(configuration.recordingOnly || configuration.disableCameras);
    if (pipeline.onMapperOutput) {
        builder.setMapperCallback([callback = pipeline.onMapperOutput](
                                      std::shared_ptr<const mapping::MapperOutput> output) {
            EngineCallbackScope scope;
            try {
                callback(std::move(output));
            } catch (py::error_already_set &error) {
                binding::reportCallbackError(error, "mapper callback");
            }
        });
    }
    if (configuration.useVioAutoExposure) {
        setManualExposure(1000, 800);
        builder.setAutoExposureCallback([this](const AutoExposureOutput &report) { onAutoExposure(report); });
    }
    vio = builder.build();
    vio->setOutputCallback([this](std::shared_ptr<const VioOutput> output) { onVioOutput(std::move(output)); });

    try {
        checkUsbSpeed(device);
    } catch (...) {
        // No destructor runs: tear the engine down here, where its callbacks may take the GIL.
        GilReleaseIfHeld release;
        vio.reset();
        throw;
    }

    stopRequested = false;
    readerThread = std::make_unique<std::thread>([this] { readerLoop(); });
}

SessionImpl::~SessionImpl() {
    if (vio || readerThread) close();
    // Python objects are released with the GIL, whichever thread destroys the session.
    PythonThreadScope gil;
    queueSync.reset();
    imuQueue = py::object();
    controlQueue = py::object();
    cameraControl = py::object();
    hooks = Hooks();
    calibration = DeviceCalibration();
}

void SessionImpl::checkUsbSpeed(const py::object &device) {
    py::object speed = device.attr("getUsbSpeed")();
    py::object usbSpeed = py::module_::import("depthai").attr("UsbSpeed");
    std::string text;
    if (speed.is(usbSpeed.attr("UNKNOWN"))) {
        text = unknownUsbSpeedText();
    } else if (speed.attr("value").cast<long>() < usbSpeed.attr("SUPER").attr("value").cast<long>()) {
        text = lowUsbSpeedText(py::str(speed.attr("name")).cast<std::string>());
        if (configuration.ensureSufficientUsbSpeed) throw std::runtime_error("Vexolan SDK:  error: " + text);
    } else {
        return;
    }
    if (!configuration.silenceUsbWarnings) std::fprintf(stderr, "Vexolan SDK: WARN: %s\n", text.c_str());
}

void SessionImpl::onVioOutput(std::shared_ptr<const VioOutput> output) {
    // An unpooled copy: a caller that polls late must not hold the engine's pooled records.
    std::shared_ptr<const VioOutput> copy = api::unpooledCopy(output);
    output.reset();
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (closed) return;
        outputs.push_back(std::move(copy));
    }
    outputCondition.notify_one();
}

bool SessionImpl::hasOutput() {
    std::lock_guard<std::mutex> lock(outputMutex);
    return !outputs.empty();
}

std::shared_ptr<const VioOutput> SessionImpl::getOutput() {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (outputs.empty()) return nullptr;
    std::shared_ptr<const VioOutput> output = std::move(outputs.front());
    outputs.pop_front();
    return output;
}

std::shared_ptr<const VioOutput> SessionImpl::waitForOutput() {
    std::shared_ptr<const VioOutput> output;
    // One slice of the wait: false once an output was taken or the session closed.
    auto waitSlice = [this, &output] {
        std::unique_lock<std::mutex> lock(outputMutex);
        if (!outputCondition.wait_for(lock, signalCheckInterval, [this] { return closed || !outputs.empty(); })) {
            return true;
        }
        if (!closed) {
            output = std::move(outputs.front());
            outputs.pop_front();
        }
        return false;
    };
    if (PyGILState_Check()) {
        // A Python caller: Ctrl-C must end a wait for outputs that may never come
        // (a recording-only session has none), so pending signal handlers run
        // between slices, and KeyboardInterrupt reaches the caller.
        binding::runWithSignalChecks(waitSlice);
    } else {
        while (waitSlice()) {
        }
    }
    if (stopRequested) binding::throwSdkError("terminated during waitForOutput (not safe)");
    return output;
}

void SessionImpl::work() {
    binding::throwSdkError("Session::work() is DEPRECATED");
}

void SessionImpl::addTrigger(double t, int tag) {
    feedVio([&](Vio &engine) { engine.addTrigger(t, tag); });
}

void SessionImpl::addAbsolutePose(const Pose &pose, const Vio::Matrix3d &positionCovariance,
    double orientationVariance) {
    feedVio([&](Vio &engine) { engine.addAbsolutePose(pose, positionCovariance, orientationVariance); });
}

void SessionImpl::addGnss(double t, const WgsCoordinates &coordinates, const Vio::Matrix3d &enuPositionCovariance) {
    feedVio([&](Vio &engine) { engine.addGnss(t, coordinates, enuPositionCovariance); });
}

CameraPose SessionImpl::getRgbCameraPose(const VioOutput &output) {
    const Matrix4d primaryToWorld = output.getCameraPose(0).pose.asMatrix();
    Matrix4d rgbToWorld{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += primaryToWorld[i][k] * rgbToPrimary[k][j];
            rgbToWorld[i][j] = sum;
        }
    }
    return CameraPose{Pose::fromMatrix(output.pose.time, rgbToWorld), rgbCamera};
}

void SessionImpl::close() {
    stopRequested.exchange(true);
    std::deque<std::shared_ptr<const VioOutput>> dropped;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        dropped.swap(outputs);
        closed = true;
    }
    outputCondition.notify_all();
    dropped.clear();

    // The reader thread cannot join itself, nor an engine callback wait for the
    // engine that runs it: there the stop is only asked for.
    const bool onReaderThread = readerThread && readerThread->get_id() == std::this_thread::get_id();
    if (onReaderThread || engineCallbackDepth > 0) return;

    GilReleaseIfHeld release;
    if (readerThread) {
        if (readerThread->joinable()) readerThread->join();
        readerThread.reset();
    }
    std::unique_ptr<Vio> engine;
    {
        std::lock_guard<std::mutex> lock(vioMutex);
        engine = std::move(vio);
    }
    // The engine's teardown may run the final mapper callback, which takes the GIL.
    engine.reset();
}

void SessionImpl::onAutoExposure(const AutoExposureOutput &report) {
    EngineCallbackScope scope;
    PythonThreadScope gil;
    try {
        std::optional<internal::ExposureEntry> frame = exposureHistory.readExposure(report.time);
        if (!frame) return;
        internal::ManualExposure manual = internal::manualExposureFor(*frame, report);
        setManualExposure(manual.exposureMicroseconds, manual.sensitivity);
    } catch (py::error_already_set &error) {
        // The device may be gone; the engine's frame processing goes on.
        binding::reportCallbackError(error, "auto exposure");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Vexolan SDK: WARN: auto exposure: %s\n", error.what());
    }
}

void SessionImpl::setManualExposure(std::int32_t exposureMicroseconds, std::int32_t sensitivity) {
    // The device takes non-negative integers; the search never gives less than the limits.
    cameraControl.attr("setManualExposure")(static_cast<std::uint32_t>(std::max(exposureMicroseconds, 0)),
        static_cast<std::uint32_t>(std::max(sensitivity, 0)));
    if (controlQueue) controlQueue.attr("send")(cameraControl);
}

std::unique_ptr<Session> Pipeline::startSession(py::object device) {
    return std::make_unique<SessionImpl>(*this, std::move(device));
}

} // namespace vexolan::daiPlugin
