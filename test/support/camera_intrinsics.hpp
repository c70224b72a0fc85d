#ifndef VEXOLAN_TEST_SUPPORT_CAMERA_INTRINSICS_HPP
#define VEXOLAN_TEST_SUPPORT_CAMERA_INTRINSICS_HPP

#include "tracker/camera.hpp"

#include <utility>
#include <vector>

namespace test_support {

// The calibration record of one camera, as a calibration file would give it.
inline tracker::CameraIntrinsics cameraIntrinsics(double fx, double fy, double cx, double cy, int model = 0,
    std::vector<double> coefficients = {}, float fieldOfView = 180) {
    tracker::CameraIntrinsics result;
    result.focalLengthX = fx;
    result.focalLengthY = fy;
    result.principalPointX = cx;
    result.principalPointY = cy;
    result.model = model;
    result.distortionCoefficients = std::move(coefficients);
    result.fieldOfView = fieldOfView;
    return result;
}

} // namespace test_support

#endif
