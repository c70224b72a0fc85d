#ifndef VEXOLAN_API_CALIBRATION_HPP
#define VEXOLAN_API_CALIBRATION_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "api/camera_calibration.hpp"
#include "util/parameters.hpp"

namespace api {

// Rolling-shutter data of one camera.
struct RollingShutter {
    // Readout time, seconds; 0 for a global shutter.
    double shutterRollTimeSeconds = 0;
    // Readout direction flag.
    bool rollingShutterLeftToRight = false;
};

// The camera rig as the engine uses it: the calibration's cameras after the
// adjustments the parameters and the per-camera scale factors ask for. Read-only
// once built, so any thread may read it without a lock.
struct Calibration {
    virtual ~Calibration();

    // Transform from IMU to camera coordinates; throws std::out_of_range for an unknown camera.
    virtual Eigen::Matrix4d getImuToCamera(std::size_t cameraIndex) const = 0;
    // One transform per camera, in calibration order.
    virtual const std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>> &
    getImuToCameras() const = 0;
    // One record per camera, in calibration order.
    virtual const std::vector<RollingShutter> &getRollingShutters() const = 0;
    // The adjusted calibration record; throws std::out_of_range for an unknown camera.
    virtual CameraCalibration getCamera(std::size_t cameraIndex) const = 0;

    // Adjusts the cameras and settles two fields of the engine's own parameters: the
    // fixed camera time shift (the mean of both cameras' shifts when the second is
    // given) and, when outputs are asked for in the first camera's frame, imuToOutput.
    // Focal lengths and principal points that are set are multiplied by the camera's
    // scale factor; a scale list shorter than the camera list throws std::out_of_range.
    static std::unique_ptr<Calibration> build(const std::vector<CameraCalibration> &cameras,
        const std::vector<double> &scales, odometry::Parameters &parameters);
};

} // namespace api

#endif
