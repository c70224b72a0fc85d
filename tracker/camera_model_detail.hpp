#ifndef VEXOLAN_TRACKER_CAMERA_MODEL_DETAIL_HPP
#define VEXOLAN_TRACKER_CAMERA_MODEL_DETAIL_HPP

// Private to the camera model sources and Camera::build, which is the one way
// to make a camera: the builders below skip its model dispatch.

#include "tracker/camera.hpp"

#include <Eigen/Core>
#include <Eigen/LU>

#include <cstddef>
#include <memory>

namespace tracker::detail {

// Builders of the individual models, each defined beside its model.
std::unique_ptr<Camera> buildPinholeCamera(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildKannalaBrandtCamera(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildBrownConradyCamera(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildCylindricalCamera(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildOmnidirCamera(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation);

// Half of a field of view given in degrees, in radians; a field of view that is
// not finite stops the process.
double halfFieldOfViewRadians(const char *modelName, float fieldOfViewDegrees);

// Stops the process when a model that takes no rotation is given one.
void refuseRotation(const char *modelName, const Eigen::Matrix3d *rotation);

// Stops the process when one of the first count coefficients is not finite:
// such a lens cannot project anything, and it would only fail later, per pixel.
void requireFiniteCoefficients(const char *modelName, const double *coefficients, std::size_t count);

// Inverts a lens distortion d by Newton's method from the distorted normalised
// point n: a += J(a)⁻¹ (n - d(a)) until a step is at most 1e-5 long or 100 steps
// are taken. distort(a, J) returns d(a) and writes its 2x2 Jacobian J. There is
// no failure result: the last iterate is returned.
template <class Distort>
Eigen::Vector2d undistortByNewton(const Eigen::Vector2d &n, const Distort &distort) {
    Eigen::Vector2d a = n;
    Eigen::Matrix2d J;
    for (int i = 0; i < 100; ++i) {
        const Eigen::Vector2d distortedA = distort(a, J);
        const Eigen::Vector2d step = J.inverse() * (n - distortedA);
        a += step;
        if (step.norm() <= 1e-5) break;
    }
    return a;
}

// Applies a radial factor R (its derivative with respect to r² is dR) and the
// tangential coefficients p1, p2 to the normalised point p, as the Brown-Conrady
// and omnidirectional models distort; writes the exact 2x2 Jacobian when asked.
inline Eigen::Vector2d distortRadialTangential(
    const Eigen::Vector2d &p, double R, double dR, double p1, double p2, Eigen::Matrix2d *jacobian) {
    const double x = p.x(), y = p.y();
    const double r2 = x * x + y * y;
    if (jacobian) {
        const double cross = 2 * x * y * dR + 2 * p1 * x + 2 * p2 * y;
        *jacobian << R + 2 * x * x * dR + 2 * p1 * y + 6 * p2 * x, cross,
            cross, R + 2 * y * y * dR + 6 * p1 * y + 2 * p2 * x;
    }
    return Eigen::Vector2d(x * R + 2 * p1 * x * y + p2 * (r2 + 2 * x * x), y * R + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y);
}

} // namespace tracker::detail

#endif
