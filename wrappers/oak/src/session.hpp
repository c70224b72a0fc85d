#ifndef VEXOLAN_DAI_PLUGIN_SESSION_HPP
#define VEXOLAN_DAI_PLUGIN_SESSION_HPP

#include <memory>

#include "vexolan/camera.hpp"
#include "vexolan/output.hpp"
#include "vexolan/types.hpp"
#include "vexolan/vio.hpp"

namespace vexolan::daiPlugin {

// A live VIO session on a running OAK device, started by Pipeline::startSession.
// A reader thread feeds the device's IMU packets and frame groups into the engine;
// its outputs wait in the session until the caller takes them.
class Session {
public:
    // Whether an output is waiting.
    virtual bool hasOutput() = 0;
    // The oldest waiting output, or none at once.
    virtual std::shared_ptr<const VioOutput> getOutput() = 0;
    // The oldest output, waiting for one with the Python GIL released; throws
    // "Vexolan SDK:  error: terminated during waitForOutput (not safe)" when the
    // session closes meanwhile or is closed. A caller holding the GIL has pending
    // signal handlers run while it waits, and their exception (KeyboardInterrupt
    // for Ctrl-C) thrown as pybind11::error_already_set.
    virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
    // Always throws: the reader thread does the work.
    virtual void work() = 0;
    // Forwarded to the engine; a closed session throws "Vexolan SDK:  error: session closed".
    virtual void addTrigger(double t, int tag) = 0;
    virtual void addAbsolutePose(const Pose &pose, const Vio::Matrix3d &positionCovariance,
        double orientationVariance) = 0;
    virtual void addGnss(double t, const WgsCoordinates &coordinates, const Vio::Matrix3d &enuPositionCovariance) = 0;
    // The colour camera's pose at the output, with the colour camera's pinhole model.
    virtual CameraPose getRgbCameraPose(const VioOutput &output) = 0;
    virtual ~Session() = default;
    // Stops the reader, drops waiting outputs and destroys the engine. From the
    // reader thread (a hook) or an engine callback it only asks the session to
    // stop; a later close elsewhere, or destruction, finishes it.
    virtual void close() = 0;
};

} // namespace vexolan::daiPlugin

#endif
