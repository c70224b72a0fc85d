#ifndef VEXOLAN_TRACKER_CAMERA_BASE_HPP
#define VEXOLAN_TRACKER_CAMERA_BASE_HPP

#include "tracker/camera.hpp"

#include <Eigen/Core>
#include <Eigen/LU>

#include <memory>

namespace tracker {

// State and operations shared by every camera model: image size and camera matrix.
class CameraBase : public Camera {
public:
    CameraBase(const CameraIntrinsics &intrinsics, int width, int height);

    bool isValidPixel(const Eigen::Vector2d &pixel) const override;
    double getFocalLength() const override;
    void getImageSize(int &width, int &height) const override;
    Eigen::Matrix3d getRotation() const override;

protected:
    // The bounds test alone, on coordinates rounded half away from zero.
    bool isInsideImage(const Eigen::Vector2d &pixel) const;
    // The intrinsics record every model reports: K's entries and the default field of view.
    CameraIntrinsics baseIntrinsics(int model) const;
    // Recomputes Kinv after a model has changed K.
    void updateInverse();

    // Image width, pixels.
    int width;
    // Image height, pixels.
    int height;
    // Camera matrix [[fx, s, cx], [0, fy, cy], [0, 0, 1]].
    Eigen::Matrix3d K;
    // Inverse of K.
    Eigen::Matrix3d Kinv;
};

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

// Half of a field of view given in degrees, in radians.
double halfFieldOfViewRadians(float fieldOfViewDegrees);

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

// Stops the process when a model that takes no rotation is given one.
void refuseRotation(const char *modelName, const Eigen::Matrix3d *rotation);

} // namespace tracker

#endif
