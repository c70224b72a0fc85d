#include "tracker/camera_base.hpp"
#include "tracker/camera_model_detail.hpp"
#include "util/error.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>

namespace tracker {
namespace {

constexpr int INVERSE_TABLE_SIZE = 50;

// Radially symmetric fisheye: the angle θ from the optical axis maps to the
// normalised radius θd(θ) = θ(1 + k1θ² + k2θ⁴ + k3θ⁶ + k4θ⁸).
class FisheyeCamera : public CameraBase {
public:
    FisheyeCamera(const CameraIntrinsics &intrinsics, int width, int height) : CameraBase(intrinsics, width, height) {
        const std::vector<double> &c = intrinsics.distortionCoefficients;
        // None or one coefficient is the ideal equidistant fisheye. Two or three
        // cannot be read as the four-term polynomial, and guessing the missing
        // terms would silently change the lens.
        if (c.size() == 2 || c.size() == 3) {
            util::fatal("kannala-brandt4 camera needs 4 distortion coefficients, got %zu", c.size());
        }
        distorted = c.size() > 1;
        if (distorted) {
            detail::requireFiniteCoefficients("kannala-brandt4", c.data(), 4);
            k1 = c[0];
            k2 = c[1];
            k3 = c[2];
            k4 = c[3];
        }
        thetaMax = detail::halfFieldOfViewRadians("kannala-brandt4", intrinsics.fieldOfView);
        rMax = distorted ? thetaD(thetaMax) : thetaMax;
        // The seed table and the validity test of every pixel are scaled by rMax.
        if (!std::isfinite(rMax)) {
            util::fatal("kannala-brandt4 camera: the distorted radius at half the field of view (%g degrees) "
                        "is not finite; check the coefficients and the field of view",
                intrinsics.fieldOfView * 0.5);
        }
        if (distorted) buildInverseTable();
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d plane = pixelToPlane(pixel);
        const double x = plane.x(), y = plane.y();
        double r = std::sqrt(x * x + y * y);
        // The squares of a far-away pixel overflow where its radius does not.
        if (std::isinf(r)) r = std::hypot(x, y);
        if (r == 0) {
            ray = Eigen::Vector3d(0, 0, 1);
            return true;
        }
        // A pixel at infinity or not a number has no direction to write.
        if (!std::isfinite(r)) return false;
        bool valid = true;
        double theta;
        if (r > rMax) {
            theta = thetaMax;
            valid = false;
        } else if (!distorted) {
            theta = r;
        } else {
            const int index = std::min(INVERSE_TABLE_SIZE - 1,
                static_cast<int>(std::floor(INVERSE_TABLE_SIZE * std::max(r / rMax, 0.0))));
            theta = invertThetaD(r, inverseTable[index]);
            if (theta == -1) {
                util::warn("undistort() did not converge.");
                theta = r;
            }
        }
        const double sinTheta = std::sin(theta);
        ray = Eigen::Vector3d(sinTheta * (x / r), sinTheta * (y / r), std::cos(theta));
        return valid;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector3d ray;
        return isInsideImage(pixel) && pixelToRay(pixel, ray);
    }

    bool rayToPixel(const Eigen::Vector3d &q, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        if (q.z() <= 0) return false;
        const double L = q.norm();
        const double rho = std::sqrt(q.x() * q.x() + q.y() * q.y());
        // acos(qz / L), in the form that keeps its precision near the optical axis.
        const double theta = std::atan2(rho, q.z());
        if (theta > thetaMax) return false;
        const double rd = thetaD(theta);
        const Eigen::Vector2d u = rho > 0 ? Eigen::Vector2d(q.x() / rho, q.y() / rho) : Eigen::Vector2d(0, 0);
        pixel = planeToPixel(rd * u);
        if (jacobian) {
            Eigen::Matrix<double, 2, 3> d;
            if (rho > 0) {
                const double L2 = L * L;
                const Eigen::RowVector3d dTheta(q.x() * q.z() / (rho * L2), q.y() * q.z() / (rho * L2), -rho / L2);
                Eigen::Matrix<double, 2, 3> du;
                du << 1 - u.x() * u.x(), -u.x() * u.y(), 0,
                    -u.x() * u.y(), 1 - u.y() * u.y(), 0;
                d = thetaDDerivative(theta) * u * dTheta + (rd / rho) * du;
            } else {
                // On the optical axis the direction is undefined; the limit of the
                // derivative is θd'(0)/z = 1/z on x and y.
                d << 1 / q.z(), 0, 0,
                    0, 1 / q.z(), 0;
            }
            *jacobian = K.topLeftCorner<2, 2>() * d;
        }
        return true;
    }

    CameraIntrinsics getIntrinsics() const override {
        CameraIntrinsics intrinsics = baseIntrinsics(1);
        intrinsics.distortionCoefficients = {k1, k2, k3, k4};
        return intrinsics;
    }

private:
    double thetaD(double theta) const {
        if (!distorted) return theta;
        const double t2 = theta * theta;
        return theta * (1 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
    }

    double thetaDDerivative(double theta) const {
        if (!distorted) return 1;
        const double t2 = theta * theta;
        return 1 + t2 * (3 * k1 + t2 * (5 * k2 + t2 * (7 * k3 + t2 * 9 * k4)));
    }

    // Newton's method for θd(θ) = r from the seed; -1 when 20 steps do not converge.
    double invertThetaD(double r, double theta) const {
        // A hundredth of a pixel in normalised units.
        const double tolerance = 0.01 / ((K(0, 0) + K(1, 1)) * 0.5);
        for (int i = 0; i < 20; ++i) {
            const double delta = (thetaD(theta) - r) / thetaDDerivative(theta);
            theta -= delta;
            if (std::abs(delta) < tolerance) return std::max(theta, 0.0);
        }
        return -1;
    }

    // Seeds within half a table step of the answer keep pixelToRay to a few Newton steps.
    void buildInverseTable() {
        const double step = rMax / INVERSE_TABLE_SIZE;
        double seed = 0;
        for (int k = 0; k < INVERSE_TABLE_SIZE; ++k) {
            inverseTable[k] = invertThetaD((k + 0.5) * step, seed);
            seed = inverseTable[k] + step;
        }
    }

    // Whether θd differs from the identity (more than one coefficient given).
    bool distorted = false;
    // Coefficients of θd (0 when undistorted).
    double k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // Newton seeds: the angle at the middle of each of the 50 radius intervals, -1 where it failed.
    std::array<double, INVERSE_TABLE_SIZE> inverseTable{};
    // Half the field of view, radians.
    double thetaMax;
    // Normalised distorted radius at thetaMax.
    double rMax;
};

// The general model: the radial polynomial plus radial-asymmetry and tangential
// terms that depend on the direction angle φ in the image plane.
class FullKannalaBrandtCamera : public CameraBase {
public:
    FullKannalaBrandtCamera(const CameraIntrinsics &intrinsics, int width, int height)
        : CameraBase(intrinsics, width, height) {
        std::copy(intrinsics.distortionCoefficients.begin(), intrinsics.distortionCoefficients.end(), c.begin());
        detail::requireFiniteCoefficients("kannala-brandt18", c.data(), c.size());
        thetaMax = detail::halfFieldOfViewRadians("kannala-brandt18", intrinsics.fieldOfView);
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        Eigen::Vector2d xy;
        if (!invert(pixel, xy)) return false;
        ray = Eigen::Vector3d(xy.x(), xy.y(), std::sqrt(1 - xy.squaredNorm()));
        return true;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector2d xy;
        return isInsideImage(pixel) && invert(pixel, xy);
    }

    bool rayToPixel(const Eigen::Vector3d &q, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        const double L = q.norm();
        if (q.z() <= 0 || L <= 0) return false;
        Eigen::Vector2d d;
        Eigen::Matrix2d F;
        if (!forward(Eigen::Vector2d(q.x() / L, q.y() / L), d, jacobian ? &F : nullptr)) return false;
        pixel = planeToPixel(d);
        if (jacobian) {
            // Derivative of the first two components of q / L.
            Eigen::Matrix<double, 2, 3> N = Eigen::Matrix<double, 2, 3>::Identity() / L;
            N -= q.head<2>() * q.transpose() / (L * L * L);
            *jacobian = K.topLeftCorner<2, 2>() * F * N;
        }
        return true;
    }

    CameraIntrinsics getIntrinsics() const override {
        CameraIntrinsics intrinsics = baseIntrinsics(1);
        intrinsics.distortionCoefficients.assign(c.begin(), c.end());
        return intrinsics;
    }

private:
    // From the x and y of a unit ray to the distorted normalised point, with d(out)/d(x, y).
    bool forward(const Eigen::Vector2d &xy, Eigen::Vector2d &out, Eigen::Matrix2d *jacobian) const {
        const double x = xy.x(), y = xy.y();
        const double s2 = x * x + y * y;
        if (!(s2 <= 1)) return false;
        const double z = std::sqrt(1 - s2);
        const double s = std::sqrt(s2);
        // acos(z), in the form that keeps its precision near the optical axis.
        const double theta = std::atan2(s, z);
        if (theta > thetaMax || z <= 0) return false;
        if (s < 1e-6) {
            out = xy;
            if (jacobian) jacobian->setIdentity();
            return true;
        }
        const double cp = x / s, sp = y / s;
        const double cos2 = 1 - 2 * sp * sp, sin2 = 2 * sp * cp;
        const double t2 = theta * theta;
        const double r0 = theta * (1 + t2 * (c[0] + t2 * (c[1] + t2 * (c[2] + t2 * c[3]))));
        const double a = theta * (c[4] + t2 * (c[5] + t2 * c[6]));
        const double b = theta * (c[7] + t2 * (c[8] + t2 * c[9]));
        const double A = c[10] * cp + c[11] * sp + c[12] * cos2 + c[13] * sin2;
        const double B = c[14] * cp + c[15] * sp + c[16] * cos2 + c[17] * sin2;
        const double r = r0 + a * A;
        const double t = b * B;
        out = Eigen::Vector2d(r * cp - t * sp, r * sp + t * cp);
        if (jacobian) {
            const double r0d = 1 + t2 * (3 * c[0] + t2 * (5 * c[1] + t2 * (7 * c[2] + t2 * 9 * c[3])));
            const double ad = c[4] + t2 * (3 * c[5] + t2 * 5 * c[6]);
            const double bd = c[7] + t2 * (3 * c[8] + t2 * 5 * c[9]);
            // A and B as functions of cos φ and sin φ.
            const double dAdc = c[10] + 2 * c[13] * sp;
            const double dAds = c[11] - 4 * c[12] * sp + 2 * c[13] * cp;
            const double dBdc = c[14] + 2 * c[17] * sp;
            const double dBds = c[15] - 4 * c[16] * sp + 2 * c[17] * cp;
            const Eigen::RowVector2d dTheta(x / (s * z), y / (s * z));
            const Eigen::RowVector2d dCos(sp * sp / s, -cp * sp / s);
            const Eigen::RowVector2d dSin(-cp * sp / s, cp * cp / s);
            const Eigen::RowVector2d dr = (r0d + ad * A) * dTheta + a * (dAdc * dCos + dAds * dSin);
            const Eigen::RowVector2d dt = bd * B * dTheta + b * (dBdc * dCos + dBds * dSin);
            jacobian->row(0) = dr * cp + r * dCos - dt * sp - t * dSin;
            jacobian->row(1) = dr * sp + r * dSin + dt * cp + t * dCos;
        }
        return true;
    }

    // Two-dimensional Newton iteration for the unit-ray components (x, y) of a pixel.
    bool invert(const Eigen::Vector2d &pixel, Eigen::Vector2d &xy) const {
        const Eigen::Vector2d m = pixelToPlane(pixel);
        xy = m;
        Eigen::Vector2d f;
        Eigen::Matrix2d J;
        double error2;
        int steps = 0;
        do {
            if (!forward(xy, f, &J)) return false;
            if (std::abs(J.determinant()) < 1e-5) return false;
            const Eigen::Vector2d e = m - f;
            error2 = e.squaredNorm();
            xy += J.inverse() * e;
            ++steps;
        } while (error2 > 1e-10 && steps < 100);
        return xy.squaredNorm() <= 1;
    }

    // Coefficients c0 ... c17 as given.
    std::array<double, 18> c{};
    // Half the field of view, radians.
    double thetaMax;
};

} // namespace

std::unique_ptr<Camera> detail::buildKannalaBrandtCamera(
    const CameraIntrinsics &intrinsics, int width, int height, const Eigen::Matrix3d *rotation) {
    const bool full = intrinsics.distortionCoefficients.size() == 18;
    detail::refuseRotation(full ? "kannala-brandt18" : "kannala-brandt4", rotation);
    if (full) {
        return std::make_unique<FullKannalaBrandtCamera>(intrinsics, width, height);
    }
    return std::make_unique<FisheyeCamera>(intrinsics, width, height);
}

} // namespace tracker
