#ifndef VEXOLAN_ODOMETRY_CAMERA_PARAMETERS_HPP
#define VEXOLAN_ODOMETRY_CAMERA_PARAMETERS_HPP

namespace api {

// Per-frame pinhole intrinsics in pixels; -1 marks a value that was not given.
struct CameraParameters {
    double focalLengthX = -1;
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
};

} // namespace api

#endif
