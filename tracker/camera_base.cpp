/*
 * Holds the camera matrix and image size behind the lens models, along with the calibration checks
 * they share. The base constructor runs before a derived model's own members are set, so a bad
 * focal length or principal point is reported ahead of any bad coefficient or field of view.
 */
#include "tracker/camera_base.hpp"

#include "tracker/camera_model_detail.hpp"
#include "util/error.hpp"

#include <Eigen/Dense>

#include <cmath>

namespace tracker {

CameraBase::CameraBase(const CameraIntrinsics &intrinsics, int width, int height)
    : width(width), height(height) {
    K << intrinsics.focalLengthX, 0, intrinsics.principalPointX,
        0, intrinsics.focalLengthY, intrinsics.principalPointY,
        0, 0, 1;
    // The other entries are constants, so only the four values printed below can fail this.
    if (!K.allFinite()) {
        util::fatal("camera needs a finite focal length and principal point, got fx %g, fy %g, cx %g, cy %g",
            intrinsics.focalLengthX, intrinsics.focalLengthY, intrinsics.principalPointX, intrinsics.principalPointY);
    }
    updateInverse();
}

void CameraBase::updateInverse() { Kinv = K.inverse(); }

// Integer coordinates are pixel centres, so a 640-pixel width accepts x = -0.4 and 639.4 but
// refuses -0.5 and 639.5, which round to -1 and 640. NaN fails every comparison and counts as
// outside.
bool CameraBase::isInsideImage(const Eigen::Vector2d &pixel) const {
    const double x = std::round(pixel.x());
    const double y = std::round(pixel.y());
    return x >= 0 && x < width && y >= 0 && y < height;
}

bool CameraBase::isValidPixel(const Eigen::Vector2d &pixel) const { return isInsideImage(pixel); }

double CameraBase::getFocalLength() const { return (K(0, 0) + K(1, 1)) / 2; }

void CameraBase::getImageSize(int &width, int &height) const {
    width = this->width;
    height = this->height;
}

Eigen::Matrix3d CameraBase::getRotation() const { return Eigen::Matrix3d::Identity(); }

// The coefficient list stays empty here; a model that has coefficients adds them to the returned
// record.
CameraIntrinsics CameraBase::baseIntrinsics(int model) const {
    CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = K(0, 0);
    intrinsics.focalLengthY = K(1, 1);
    intrinsics.principalPointX = K(0, 2);
    intrinsics.principalPointY = K(1, 2);
    intrinsics.model = model;
    return intrinsics;
}

namespace detail {

double halfFieldOfViewRadians(const char *modelName, float fieldOfViewDegrees) {
    if (!std::isfinite(fieldOfViewDegrees)) {
        util::fatal("%s camera needs a finite field of view, got %g", modelName, fieldOfViewDegrees);
    }
    // Halves and converts together: 90° becomes about 0.785 rad.
    return fieldOfViewDegrees * 0.5 / 180 * M_PI;
}

void refuseRotation(const char *modelName, const Eigen::Matrix3d *rotation) {
    if (rotation) util::fatal("%s camera does not accept a rectification rotation", modelName);
}

// With a count of zero the pointer is never read, so an empty vector's data() is acceptable.
void requireFiniteCoefficients(const char *modelName, const double *coefficients, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(coefficients[i])) {
            util::fatal("%s camera needs finite distortion coefficients, got %g at index %zu", modelName,
                coefficients[i], i);
        }
    }
}

} // namespace detail

} // namespace tracker
