/*
 * Chooses the concrete lens model for a calibration record and derives normalised image
 * coordinates from any model's rays.
 */
#include "tracker/camera.hpp"

#include "tracker/camera_model_detail.hpp"
#include "util/error.hpp"

#include <Eigen/Core>

namespace tracker {

Camera::~Camera() = default;

bool Camera::pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const {
    Eigen::Vector3d ray;
    // The negated comparison also rejects a NaN z, and a zero z never reaches the division.
    if (!pixelToRay(pixel, ray) || !(ray.z() > 0)) return false;
    normalized = ray.head<2>() / ray.z();
    return true;
}

std::unique_ptr<Camera> Camera::build(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation) {
    const int model = intrinsics.model;
    // This test must precede the switch: model 0 with eight coefficients would otherwise become a
    // pinhole camera. Model 2 comes here whatever its count, and the constructor checks it.
    if ((model == 0 && intrinsics.distortionCoefficients.size() == 8) || model == 2) {
        return detail::buildBrownConradyCamera(intrinsics, width, height, rotation);
    }
    switch (model) {
    case 0: return detail::buildPinholeCamera(intrinsics, width, height, rotation);
    case 1: return detail::buildKannalaBrandtCamera(intrinsics, width, height, rotation);
    case 3: return detail::buildCylindricalCamera(intrinsics, width, height, rotation);
    case 4: return detail::buildOmnidirCamera(intrinsics, width, height, rotation);
    default: util::fatal("unrecognized camera model %d", model);
    }
}

} // namespace tracker
