#ifndef VEXOLAN_ODOMETRY_CAMERA_PARAMETERS_HPP
#define VEXOLAN_ODOMETRY_CAMERA_PARAMETERS_HPP

namespace api {

// Intrinsics given with one frame input, pixels; -1 means the calibration's value is used.
struct CameraParameters {
    // Focal length along x.
    double focalLengthX = -1;
    // Focal length along y.
    double focalLengthY = -1;
    // Principal point x.
    double principalPointX = -1;
    // Principal point y.
    double principalPointY = -1;
};

} // namespace api

#endif
