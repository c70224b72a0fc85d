#include "tracker/camera_base.hpp"
#include "tracker/camera_model_detail.hpp"

#include <Eigen/Dense>

#include <cmath>

namespace tracker {
namespace {

// Projection onto a vertical unit cylinder: pixel x is the azimuth in radians
// times fx, pixel y the height on the cylinder times fy. Used as the target
// geometry of undistortion and rectification, so it takes a rotation.
class CylindricalCamera : public CameraBase {
public:
    CylindricalCamera(const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation)
        : CameraBase(intrinsics, width, height),
          rotation(rotation ? *rotation : Eigen::Matrix3d::Identity()),
          halfFov(detail::halfFieldOfViewRadians("cylindrical", intrinsics.fieldOfView)) {}

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        // The plane coordinates are the azimuth in radians and the height on the unit cylinder.
        const Eigen::Vector2d plane = pixelToPlane(pixel);
        const double alpha = plane.x(), h = plane.y();
        if (!(std::abs(alpha) <= halfFov)) return false;
        ray = rotation * Eigen::Vector3d(std::sin(alpha), h, std::cos(alpha)).normalized();
        return true;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector3d ray;
        return isInsideImage(pixel) && pixelToRay(pixel, ray);
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        const Eigen::Vector3d q = rotation.transpose() * ray;
        const double rho2 = q.x() * q.x() + q.z() * q.z();
        // A ray along the cylinder's axis has no azimuth.
        if (rho2 < 1e-12) return false;
        const double rho = std::sqrt(rho2);
        const double alpha = std::atan2(q.x(), q.z());
        const double h = q.y() / rho;
        pixel = planeToPixel(Eigen::Vector2d(alpha, h));
        if (jacobian) {
            Eigen::Matrix<double, 2, 3> d;
            d << q.z() / rho2, 0, -q.x() / rho2,
                -q.y() * q.x() / (rho2 * rho), 1 / rho, -q.y() * q.z() / (rho2 * rho);
            *jacobian = K.topLeftCorner<2, 2>() * d * rotation.transpose();
        }
        return true;
    }

    CameraIntrinsics getIntrinsics() const override { return baseIntrinsics(3); }

    Eigen::Matrix3d getRotation() const override { return rotation; }

private:
    // Rotation R applied to rays (identity when none was given).
    Eigen::Matrix3d rotation;
    // Largest azimuth, radians.
    double halfFov;
};

} // namespace

std::unique_ptr<Camera> detail::buildCylindricalCamera(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation) {
    return std::make_unique<CylindricalCamera>(intrinsics, width, height, rotation);
}

} // namespace tracker
