#ifndef VEXOLAN_DAI_PLUGIN_SESSION_IMPL_HPP
#define VEXOLAN_DAI_PLUGIN_SESSION_IMPL_HPP

// The device session's one implementation, shared by its construction and output
// side (session.cpp) and its reader thread (session_reader.cpp).

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include "vexolan/auto_exposure.hpp"
#include "vexolan/vio.hpp"
#include "wrappers/oak/python/sdk_error.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/calibration.hpp"
#include "wrappers/oak/src/exposure_control.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/queue_sync.hpp"
#include "wrappers/oak/src/session.hpp"

namespace vexolan::daiPlugin {

// Lets go of the GIL for the scope when the calling thread holds it; native
// callers without Python threads of their own need not hold it.
class GilReleaseIfHeld {
public:
    GilReleaseIfHeld() {
        if (PyGILState_Check()) release.emplace();
    }

private:
    std::optional<pybind11::gil_scoped_release> release;
};

class SessionImpl : public Session {
public:
    // Runs on the caller's thread, which holds the GIL.
    SessionImpl(const Pipeline &pipeline, pybind11::object device);
    ~SessionImpl() override;

    bool hasOutput() override;
    std::shared_ptr<const VioOutput> getOutput() override;
    std::shared_ptr<const VioOutput> waitForOutput() override;
    void work() override;
    void addTrigger(double t, int tag) override;
    void addAbsolutePose(const Pose &pose, const Vio::Matrix3d &positionCovariance,
        double orientationVariance) override;
    void addGnss(double t, const WgsCoordinates &coordinates, const Vio::Matrix3d &enuPositionCovariance) override;
    CameraPose getRgbCameraPose(const VioOutput &output) override;
    void close() override;

private:
    using Matrix4d = std::array<std::array<double, 4>, 4>;

    void checkUsbSpeed(const pybind11::object &device);
    void onVioOutput(std::shared_ptr<const VioOutput> output);
    void onAutoExposure(const AutoExposureOutput &report);
    void setManualExposure(std::int32_t exposureMicroseconds, std::int32_t sensitivity);
    // Runs an input call into the engine with the GIL released; throws when closed.
    template <class Call>
    void feedVio(Call &&call);

    // The reader (session_reader.cpp).
    void readerLoop();
    bool processImu();
    bool processFrames(bool &imuTaken);
    void feedFrameGroup(const internal::MessageGroup &group, double t);

    bool isRae;
    Hooks hooks;
    Configuration configuration;
    DeviceCalibration calibration;
    int primaryWidth = 0;
    int primaryHeight = 0;
    int monoWidth = 0;
    int monoHeight = 0;
    std::unique_ptr<Vio> vio;
    pybind11::object cameraControl;
    pybind11::object controlQueue;
    std::unique_ptr<internal::QueueSync> queueSync;
    pybind11::object imuQueue;
    // Device time of the newest IMU sample fed to the engine.
    double newestImuSeconds = -std::numeric_limits<double>::infinity();
    internal::ExposureHistory exposureHistory;
    std::vector<MonocularFeature> featureBuffer;
    std::deque<std::shared_ptr<const VioOutput>> outputs;
    std::mutex outputMutex;
    std::condition_variable outputCondition;
    bool closed = false;
    std::shared_ptr<const Camera> rgbCamera;
    Matrix4d rgbToPrimary{};
    std::unique_ptr<std::thread> readerThread;
    std::atomic<bool> stopRequested{false};

    // The engine takes inputs from one thread at a time, and both the reader and
    // the caller's threads feed it; `vio` is emptied under this lock when closing.
    std::mutex vioMutex;
    // A failing reader pass warns once until a pass works again.
    bool failureReported = false;
};

template <class Call>
void SessionImpl::feedVio(Call &&call) {
    GilReleaseIfHeld release;
    std::lock_guard<std::mutex> lock(vioMutex);
    if (!vio) binding::throwSdkError("session closed");
    call(*vio);
}

} // namespace vexolan::daiPlugin

#endif
