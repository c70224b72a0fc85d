#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "wrappers/oak/python/gil.hpp"
#include "wrappers/oak/python/sdk_error.hpp"
#include "wrappers/oak/src/reader_intake.hpp"
#include "wrappers/oak/src/session_impl.hpp"

namespace vexolan::daiPlugin {

namespace py = pybind11;

namespace {

using internal::checkSize;
using internal::imageBytes;
using internal::midExposureSeconds;
using Bytes = internal::ImageBytes;

// Calls a hook when its slot holds an object; one that raises is reported with its
// traceback and skipped.
void callHook(const py::object &hook, const py::object &message) {
    if (!hook) return;
    try {
        hook(message);
    } catch (py::error_already_set &error) {
        binding::reportCallbackError(error, "device hook");
    }
}

py::object frameOf(const internal::MessageGroup &group, const char *name) {
    auto entry = group.frames.find(name);
    if (entry == group.frames.end() || !entry->second.present) return py::object();
    return entry->second.message;
}

const py::object &require(const py::object &message, const char *name) {
    if (!message) binding::throwSdkError("no %s image in the frame group", name);
    return message;
}

// A key-frame image of a script stream: only candidates carry pixels.
py::object keyFrame(const py::object &scriptMessage) {
    if (scriptMessage && scriptMessage.attr("getWidth")().cast<int>() > 0) return scriptMessage;
    return py::object();
}

} // namespace

void SessionImpl::readerLoop() {
    // One Python thread state for the thread's life, made and deleted once through
    // the interpreter's own calls; the GIL itself is held only for each pass.
    const PyGILState_STATE threadState = PyGILState_Ensure();
    PyThreadState *released = PyEval_SaveThread();
    while (!stopRequested) {
        bool delivered = false;
        PyEval_RestoreThread(released);
        try {
            // A frame group goes in once the IMU samples up to its time have (see
            // processFrames); without a group one IMU message goes in per pass.
            bool imu = false;
            const bool frames = !configuration.disableCameras && processFrames(imu);
            if (!frames) imu = processImu();
            delivered = imu || frames;
            if (delivered) failureReported = false;
        } catch (const std::exception &error) {
            // A disconnected device, a bad image or a failed check: what the pass
            // took is dropped and the next pass goes on. One warning per run of failures.
            if (!failureReported) std::fprintf(stderr, "Vexolan SDK: WARN: %s\n", error.what());
            failureReported = true;
        }
        released = PyEval_SaveThread();
        if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(released);
    PyGILState_Release(threadState);
}

bool SessionImpl::processImu() {
    if (!imuQueue.attr("has")().cast<bool>()) return false;
    py::object message = imuQueue.attr("get")();
    py::object packets = message.attr("packets");
    callHook(hooks.imu, message);

    const auto samples = internal::readImuPackets(packets);
    feedVio([&](Vio &engine) {
        for (const auto &[acc, gyro] : samples) {
            engine.addAcc(acc.timeSeconds, acc.vector);
            engine.addGyro(gyro.timeSeconds, gyro.vector);
        }
    });
    for (const auto &[acc, gyro] : samples) newestImuSeconds = std::max({newestImuSeconds, acc.timeSeconds, gyro.timeSeconds});
    return true;
}

bool SessionImpl::processFrames(bool &imuTaken) {
    if (!queueSync->poll() || !queueSync->isComplete()) return false;
    const internal::MessageGroup group = queueSync->takeGroup();
    const py::object primary = frameOf(group, "primary");
    const py::object depth = frameOf(group, "depth");
    const py::object primaryScript = frameOf(group, "primaryScript");
    const py::object secondaryScript = frameOf(group, "secondaryScript");

    double primaryTime = primary ? midExposureSeconds(primary) : -1;
    double depthTime = -1;
    if (depth) {
        depthTime = midExposureSeconds(depth);
        if (primaryTime < 0) primaryTime = depthTime;
        callHook(hooks.depth, depth);
    }
    const double t = depth ? depthTime : primaryTime;

    // The waiting IMU messages up to the group's time go in first. After a hold-up
    // of the reader (such as the video encoders starting on the first recorded
    // frame) both queues have backed up, and a frame group spans more time than an
    // IMU message: fed one of each per pass, the frames would run ahead of their
    // IMU samples and the engine would drop them; fed all the waiting IMU first,
    // the IMU would run ahead of the frames by up to the queue's length. The bound
    // keeps a pass finite.
    const std::uint32_t bound = std::max<std::uint32_t>(configuration.imuQueueSize, 1);
    for (std::uint32_t taken = 0; taken < bound && newestImuSeconds < t && processImu(); ++taken) imuTaken = true;

    if (primaryScript) callHook(configuration.useColor ? hooks.color : hooks.monoPrimary, primaryScript);
    if (secondaryScript) callHook(hooks.monoSecondary, secondaryScript);

    if (configuration.useVioAutoExposure) {
        const py::object &exposed = primary ? primary : primaryScript;
        if (exposed) {
            exposureHistory.recordExposure(exposed.attr("getExposureTime")().attr("microseconds").cast<std::int32_t>(),
                exposed.attr("getSensitivity")().cast<std::int32_t>(), t);
        }
    }
    feedFrameGroup(group, t);
    return true;
}

void SessionImpl::feedFrameGroup(const internal::MessageGroup &group, double t) {
    const Configuration &c = configuration;
    const double depthScale = calibration.depthScale;
    const py::object primary = frameOf(group, "primary");
    const py::object secondary = frameOf(group, "secondary");
    const py::object depth = frameOf(group, "depth");
    const py::object leftKeyFrame = keyFrame(frameOf(group, "primaryScript"));
    const py::object rightKeyFrame = keyFrame(frameOf(group, "secondaryScript"));
    auto features = group.features.find("trackedFeatures");
    const bool hasFeatures = features != group.features.end() && features->second.present;

    auto readFeatures = [&] {
        callHook(hooks.trackedFeatures, features->second.message);
        internal::readTrackedFeatures(features->second.trackedFeatures, featureBuffer);
    };

    if (!c.useStereo || c.useFeatureTracker) {
        if (hasFeatures && c.useStereo) {
            readFeatures();
            checkSize(require(depth, "depth"), "depth", monoWidth, monoHeight);
            Bytes depthBytes = imageBytes(depth, "depth", monoWidth, monoHeight, 2);
            if (c.useColor) {
                std::optional<Bytes> image;
                if (leftKeyFrame) image = imageBytes(leftKeyFrame, "primaryScript", primaryWidth, primaryHeight, 3);
                feedVio([&](Vio &engine) {
                    engine.addUnalignedStereoDepth(t, primaryWidth, primaryHeight, featureBuffer.data(),
                        featureBuffer.size(), monoWidth, monoHeight, depthBytes.data(), ColorFormat::GRAY16,
                        depthScale, image ? image->data() : nullptr, image ? ColorFormat::RGB : ColorFormat::NONE, 0);
                });
            } else {
                std::optional<Bytes> left;
                std::optional<Bytes> right;
                if (leftKeyFrame && rightKeyFrame) {
                    left = imageBytes(leftKeyFrame, "primaryScript", monoWidth, monoHeight, 1);
                    right = imageBytes(rightKeyFrame, "secondaryScript", monoWidth, monoHeight, 1);
                }
                feedVio([&](Vio &engine) {
                    engine.addStereoDepthFeatures(t, monoWidth, monoHeight, featureBuffer.data(),
                        featureBuffer.size(), depthBytes.data(), ColorFormat::GRAY16, left ? left->data() : nullptr,
                        right ? right->data() : nullptr, left ? ColorFormat::GRAY : ColorFormat::NONE, depthScale, 0);
                });
            }
        } else if (hasFeatures) {
            readFeatures();
            checkSize(require(primary, "primary"), "primary mono (meta)", primaryWidth, primaryHeight);
            if (leftKeyFrame) binding::throwSdkError("Mono SLAM not supported here");
            feedVio([&](Vio &engine) {
                engine.addMonoFeatures(t, primaryWidth, primaryHeight, featureBuffer.data(), featureBuffer.size(), 0);
            });
        } else {
            checkSize(require(primary, "primary"), "primary mono", primaryWidth, primaryHeight);
            callHook(c.useColor ? hooks.color : hooks.monoPrimary, primary);
            Bytes image = imageBytes(primary, "primary", primaryWidth, primaryHeight, c.useColor ? 3 : 1);
            feedVio([&](Vio &engine) {
                engine.addMonoFrame(t, primaryWidth, primaryHeight, image.data(),
                    c.useColor ? ColorFormat::RGB : ColorFormat::GRAY, 0);
            });
        }
    } else if (c.useGrayDepth) {
        checkSize(require(depth, "depth"), "depth", monoWidth, monoHeight);
        checkSize(require(primary, "primary"), "primary stereo", primaryWidth, primaryHeight);
        callHook(hooks.monoPrimary, primary);
        Bytes image = imageBytes(primary, "primary", primaryWidth, primaryHeight, 1);
        Bytes depthBytes = imageBytes(depth, "depth", monoWidth, monoHeight, 2);
        feedVio([&](Vio &engine) {
            engine.addRGBDFrame(t, primaryWidth, primaryHeight, image.data(), depthBytes.data(), ColorFormat::GRAY,
                ColorFormat::GRAY16, depthScale, 0);
        });
    } else {
        checkSize(require(primary, "primary"), "primary stereo", primaryWidth, primaryHeight);
        checkSize(require(secondary, "secondary"), "secondary stereo", primaryWidth, primaryHeight);
        callHook(hooks.monoPrimary, primary);
        callHook(hooks.monoSecondary, secondary);
        Bytes left = imageBytes(primary, "primary", primaryWidth, primaryHeight, 1);
        Bytes right = imageBytes(secondary, "secondary", primaryWidth, primaryHeight, 1);
        feedVio([&](Vio &engine) {
            engine.addStereoFrames(t, primaryWidth, primaryHeight, left.data(), right.data(), ColorFormat::GRAY, 0);
        });
    }
}

} // namespace vexolan::daiPlugin
