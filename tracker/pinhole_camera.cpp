#include "tracker/camera_base.hpp"
#include "tracker/camera_model_detail.hpp"
#include "util/error.hpp"

#include <Eigen/Dense>

namespace tracker {
namespace {

// Ideal perspective projection with an optional three-term radial polynomial and
// an optional rectification rotation (rays are rotated into the unrectified frame).
class PinholeCamera : public CameraBase {
public:
    PinholeCamera(const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation)
        : CameraBase(intrinsics, width, height), coefficients(intrinsics.distortionCoefficients) {
        if (rotation && (*rotation - Eigen::Matrix3d::Identity()).norm() > 1e-8) {
            hasRotation = true;
            this->rotation = *rotation;
        }
        const std::size_t count = coefficients.size();
        if (count == 3) {
            distorted = true;
            detail::requireFiniteCoefficients("pinhole", coefficients.data(), count);
        } else if (!(count == 0 || (count == 1 && coefficients[0] == 0))) {
            util::fatal("pinhole camera takes 0 or 3 distortion coefficients (or a single 0), got %zu", count);
        }
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d a = undistort(pixelToPlane(pixel));
        // A singular Jacobian on the way leaves NaN, which must not pass for a ray.
        if (!a.allFinite()) return false;
        ray = Eigen::Vector3d(a.x(), a.y(), 1).normalized();
        if (hasRotation) ray = rotation * ray;
        return true;
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        const Eigen::Vector3d q = hasRotation ? Eigen::Vector3d(rotation.transpose() * ray) : ray;
        if (q.z() <= 0) return false;
        const Eigen::Vector2d n(q.x() / q.z(), q.y() / q.z());
        Eigen::Matrix2d D;
        const Eigen::Vector2d d = distort(n, D);
        pixel = planeToPixel(d);
        if (jacobian) {
            Eigen::Matrix<double, 2, 3> P;
            const double invZ = 1 / q.z();
            P << invZ, 0, -q.x() * invZ * invZ,
                0, invZ, -q.y() * invZ * invZ;
            *jacobian = K.topLeftCorner<2, 2>() * D * P;
            if (hasRotation) *jacobian = *jacobian * rotation.transpose();
        }
        return true;
    }

    CameraIntrinsics getIntrinsics() const override {
        CameraIntrinsics intrinsics = baseIntrinsics(0);
        intrinsics.distortionCoefficients = coefficients;
        return intrinsics;
    }

    Eigen::Matrix3d getRotation() const override { return rotation; }

private:
    // Radial distortion of a normalised point and its 2x2 Jacobian.
    Eigen::Vector2d distort(const Eigen::Vector2d &p, Eigen::Matrix2d &jacobian) const {
        if (!distorted) {
            jacobian.setIdentity();
            return p;
        }
        const double k1 = coefficients[0], k2 = coefficients[1], k3 = coefficients[2];
        const double r2 = p.squaredNorm();
        const double c = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double e = k1 + 2 * k2 * r2 + 3 * k3 * r2 * r2;
        jacobian << c + 2 * e * p.x() * p.x(), 2 * e * p.x() * p.y(),
            2 * e * p.x() * p.y(), c + 2 * e * p.y() * p.y();
        return c * p;
    }

    Eigen::Vector2d undistort(const Eigen::Vector2d &n) const {
        if (!distorted) return n;
        return detail::undistortByNewton(
            n, [this](const Eigen::Vector2d &a, Eigen::Matrix2d &J) { return distort(a, J); });
    }

    // Whether the radial polynomial k1, k2, k3 is applied.
    bool distorted = false;
    // The coefficients as given.
    std::vector<double> coefficients;
    // Whether rays are rotated by the rectification rotation.
    bool hasRotation = false;
    // Rectification rotation R (identity without one).
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
};

} // namespace

std::unique_ptr<Camera> detail::buildPinholeCamera(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation) {
    return std::make_unique<PinholeCamera>(intrinsics, width, height, rotation);
}

} // namespace tracker
