#include "tracker/camera_base.hpp"
#include "tracker/camera_model_detail.hpp"
#include "util/error.hpp"

#include <Eigen/Dense>

#include <cmath>

namespace tracker {
namespace {

// Unified omnidirectional (mirror) model: the unit ray is projected from a
// centre shifted by ξ along the axis, then distorted radially and tangentially.
// Coefficients k1, k2, skew, ξ, p1, p2.
class OmnidirCamera : public CameraBase {
public:
    OmnidirCamera(const CameraIntrinsics &intrinsics, int width, int height) : CameraBase(intrinsics, width, height) {
        const std::vector<double> &c = intrinsics.distortionCoefficients;
        if (c.size() != 6) util::fatal("omnidir camera needs 6 distortion coefficients, got %zu", c.size());
        detail::requireFiniteCoefficients("omnidir", c.data(), c.size());
        k1 = c[0];
        k2 = c[1];
        K(0, 1) = c[2];
        updateInverse();
        xi = c[3];
        p1 = c[4];
        p2 = c[5];
        if (!(xi >= 0 && xi <= 1)) util::fatal("omnidir camera needs xi in [0, 1], got %g", xi);
        halfFov = detail::halfFieldOfViewRadians("omnidir", intrinsics.fieldOfView);
        cosHalfFov = std::cos(halfFov);
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d a = detail::undistortByNewton(
            pixelToPlane(pixel), [this](const Eigen::Vector2d &p, Eigen::Matrix2d &J) { return distort(p, &J); });
        const double r2 = a.squaredNorm();
        const double z = (std::sqrt(1 + (1 - xi * xi) * r2) - xi * r2) / (r2 + 1);
        // Also false when the undistortion diverged to NaN.
        if (!(z >= cosHalfFov)) return false;
        ray = Eigen::Vector3d((xi + z) * a.x(), (xi + z) * a.y(), z);
        return true;
    }

    bool rayToPixel(const Eigen::Vector3d &q, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        const double L2 = q.squaredNorm();
        if (L2 <= 1e-10) return false;
        const double L = std::sqrt(L2);
        const Eigen::Vector3d u = q / L;
        if (u.z() < cosHalfFov) return false;
        const double w = u.z() + xi;
        const Eigen::Vector2d n(u.x() / w, u.y() / w);
        Eigen::Matrix2d D;
        const Eigen::Vector2d d = distort(n, jacobian ? &D : nullptr);
        pixel = planeToPixel(d);
        if (jacobian) {
            Eigen::Matrix<double, 2, 3> projection;
            projection << 1 / w, 0, -n.x() / w,
                0, 1 / w, -n.y() / w;
            const Eigen::Matrix3d normalization = (Eigen::Matrix3d::Identity() - u * u.transpose()) / L;
            *jacobian = K.topLeftCorner<2, 2>() * D * projection * normalization;
        }
        return true;
    }

    CameraIntrinsics getIntrinsics() const override {
        CameraIntrinsics intrinsics = baseIntrinsics(4);
        intrinsics.distortionCoefficients = {k1, k2, K(0, 1), xi, p1, p2};
        return intrinsics;
    }

private:
    Eigen::Vector2d distort(const Eigen::Vector2d &p, Eigen::Matrix2d *jacobian) const {
        const double r2 = p.squaredNorm();
        // The radial factor and its derivative with respect to r².
        return detail::distortRadialTangential(p, 1 + r2 * (k1 + r2 * k2), k1 + 2 * k2 * r2, p1, p2, jacobian);
    }

    // Radial coefficients.
    double k1, k2;
    // Mirror parameter ξ in [0, 1].
    double xi;
    // Tangential coefficients.
    double p1, p2;
    // Half the field of view, radians.
    double halfFov;
    // Smallest z of a unit ray inside the field.
    double cosHalfFov;
};

} // namespace

std::unique_ptr<Camera> detail::buildOmnidirCamera(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation) {
    detail::refuseRotation("omnidir", rotation);
    return std::make_unique<OmnidirCamera>(intrinsics, width, height);
}

} // namespace tracker
