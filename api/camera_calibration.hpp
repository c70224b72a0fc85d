#ifndef VEXOLAN_API_CAMERA_CALIBRATION_HPP
#define VEXOLAN_API_CAMERA_CALIBRATION_HPP

#include <Eigen/Core>

#include "tracker/camera.hpp"

namespace api {

// One camera of the calibration JSON, as the parser reads it.
struct CameraCalibration {
    // Transform from IMU coordinates to this camera's coordinates.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    // Model, focal lengths, principal point and distortion; -1 marks an unset value.
    tracker::CameraIntrinsics intrinsics;
    // Width in pixels of the images the intrinsics refer to; -1 when not given.
    int imageWidth = -1;
    // Their height, pixels; -1 when not given. Read only to place the principal point.
    int imageHeight = -1;
    // Rolling-shutter readout time, seconds; 0 for a global shutter.
    double shutterRollTimeSeconds = 0;
    // Rolling-shutter readout direction flag.
    bool rollingShutterLeftToRight = false;
};

} // namespace api

#endif
