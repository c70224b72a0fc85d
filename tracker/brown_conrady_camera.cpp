/*
 * Converts between pixels and viewing rays for a lens whose radial factor is a ratio of two cubic
 * polynomials in r². Both directions share one forward distortion function: projection evaluates
 * it once, while unprojection inverts it by Newton iteration on the same function and its
 * Jacobian. Each direction also applies the same half angle, held as a cosine for unit rays and as
 * a squared tangent for plane points.
 */
#include "tracker/camera_base.hpp"
#include "tracker/camera_model_detail.hpp"
#include "util/error.hpp"

#include <Eigen/Dense>

#include <cmath>

namespace tracker {
namespace {

// Perspective projection with the eight-coefficient rational radial and
// tangential distortion, coefficients k1, k2, p1, p2, k3, k4, k5, k6.
class BrownConradyCamera : public CameraBase {
public:
    BrownConradyCamera(const CameraIntrinsics &intrinsics, int width, int height)
        : CameraBase(intrinsics, width, height), coefficients(intrinsics.distortionCoefficients) {
        // The distortion function reads indices 0 to 7 unchecked, and model 2 arrives here with
        // any coefficient count.
        if (coefficients.size() != 8) {
            util::fatal("brown-conrady camera needs 8 distortion coefficients, got %zu", coefficients.size());
        }
        detail::requireFiniteCoefficients("brown-conrady", coefficients.data(), coefficients.size());
        halfFov = detail::halfFieldOfViewRadians("brown-conrady", intrinsics.fieldOfView);
        // For a 90° field the half angle is 45°, giving a cosine of about 0.707 and a squared
        // tangent of 1.
        cosHalfFov = std::cos(halfFov);
        tanSquaredHalfFov = std::tan(halfFov) * std::tan(halfFov);
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d a = detail::undistortByNewton(
            pixelToPlane(pixel), [this](const Eigen::Vector2d &p, Eigen::Matrix2d &J) { return distort(p, &J); });
        // The z of a unit ray is the cosine of its angle to the optical axis, hence the comparison
        // below. The ray is written even when the result is false.
        ray = Eigen::Vector3d(a.x(), a.y(), 1).normalized();
        // A diverged undistortion (NaN) is no ray, whatever normalized() left in z.
        return a.allFinite() && ray.z() >= cosHalfFov;
    }

    bool rayToPixel(const Eigen::Vector3d &q, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        // Dividing by a negative z would mirror a point behind the camera into the image.
        if (q.z() <= 0) return false;
        const Eigen::Vector2d n(q.x() / q.z(), q.y() / q.z());
        // The limit applies to the undistorted point, because the field of view bounds the true
        // ray angle.
        if (n.squaredNorm() > tanSquaredHalfFov) return false;
        Eigen::Matrix2d D;
        const Eigen::Vector2d d = distort(n, jacobian ? &D : nullptr);
        pixel = planeToPixel(d);
        if (jacobian) {
            const double invZ = 1 / q.z();
            Eigen::Matrix<double, 2, 3> P;
            // Derivative of (x/z, y/z) by the ray: q = (1, 0, 2) gives rows (0.5, 0, -0.25) and
            // (0, 0.5, 0). The chain rule then runs right to left through distortion and focal
            // scaling.
            P << invZ, 0, -n.x() * invZ,
                0, invZ, -n.y() * invZ;
            *jacobian = K.topLeftCorner<2, 2>() * D * P;
        }
        return true;
    }

    CameraIntrinsics getIntrinsics() const override {
        // A camera built as model 0 with eight coefficients also reports 2, which builds the same
        // class.
        CameraIntrinsics intrinsics = baseIntrinsics(2);
        intrinsics.distortionCoefficients = coefficients;
        return intrinsics;
    }

private:
    Eigen::Vector2d distort(const Eigen::Vector2d &p, Eigen::Matrix2d *jacobian) const {
        const double k1 = coefficients[0], k2 = coefficients[1], p1 = coefficients[2], p2 = coefficients[3];
        const double k3 = coefficients[4], k4 = coefficients[5], k5 = coefficients[6], k6 = coefficients[7];
        const double x = p.x(), y = p.y();
        const double r2 = x * x + y * y;
        const double numerator = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double denominator = 1 + r2 * (k4 + r2 * (k5 + r2 * k6));
        const double R = numerator / denominator;
        // Zero is harmless without a Jacobian, since the helper reads dR only when filling one.
        double dR = 0;
        if (jacobian) {
            const double dNumerator = k1 + r2 * (2 * k2 + r2 * 3 * k3);
            const double dDenominator = k4 + r2 * (2 * k5 + r2 * 3 * k6);
            // dR / d(r²).
            dR = (dNumerator * denominator - numerator * dDenominator) / (denominator * denominator);
        }
        return detail::distortRadialTangential(p, R, dR, p1, p2, jacobian);
    }

    // k1, k2, p1, p2, k3, k4, k5, k6.
    std::vector<double> coefficients;
    // Half the field of view, radians.
    double halfFov;
    // Smallest z of a unit ray inside the field.
    double cosHalfFov;
    // Largest squared radius of a normalised point inside the field.
    double tanSquaredHalfFov;
};

} // namespace

std::unique_ptr<Camera> detail::buildBrownConradyCamera(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation) {
    detail::refuseRotation("brown-conrady", rotation);
    return std::make_unique<BrownConradyCamera>(intrinsics, width, height);
}

} // namespace tracker
