/*
 * Quaternion algebra with analytic derivatives for rotation residuals, on plain vectors in x, y,
 * z, w order. relativeRotationResidual() ties the parts together: it forms a product, takes its
 * logarithm and chains the logarithm's derivative with a product matrix. The functions are
 * stateless, and where a derivative is passed by pointer, null skips its computation.
 */
#include "slam/quaternion_residual_helpers.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "util/quaternion_math.hpp"

namespace slam {
namespace optimization {

Eigen::Vector4d quaternionProduct(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    const double ax = a(0), ay = a(1), az = a(2), aw = a(3);
    const double bx = b(0), by = b(1), bz = b(2), bw = b(3);
    return Eigen::Vector4d(aw * bx + ax * bw + ay * bz - az * by,
        aw * by - ax * bz + ay * bw + az * bx,
        aw * bz + ax * by - ay * bx + az * bw,
        aw * bw - ax * bx - ay * by - az * bz);
}

// The product is linear in b, so this matrix is also its derivative by b;
// relativeRotationResidual() uses it that way.
Eigen::Matrix4d quaternionLeftProductMatrix(const Eigen::Vector4d &a) {
    const double x = a(0), y = a(1), z = a(2), w = a(3);
    Eigen::Matrix4d L;
    L << w, -z, y, x,
        z, w, -x, y,
        -y, x, w, z,
        -x, -y, -z, w;
    return L;
}

Eigen::Matrix4d quaternionRightProductMatrix(const Eigen::Vector4d &a) {
    const double x = a(0), y = a(1), z = a(2), w = a(3);
    Eigen::Matrix4d R;
    R << w, z, -y, x,
        -z, w, x, y,
        y, -x, w, z,
        -x, -y, -z, w;
    return R;
}

Eigen::Matrix3d quaternionToRotationMatrixXyzw(const Eigen::Vector4d &q) {
    // Eigen's constructor takes w first, although it stores x, y, z, w.
    return Eigen::Quaterniond(q(3), q(0), q(1), q(2)).toRotationMatrix();
}

Eigen::Matrix3d quaternionToRotationMatrixWithDerivativeXyzw(const Eigen::Vector4d &q, Eigen::Matrix<double, 9, 4> &D) {
    Eigen::Matrix<double, 9, 4> wFirstDerivative;
    const Eigen::Matrix3d R =
        util::quaternionToRotationMatrixWithDerivative(Eigen::Vector4d(q(3), q(0), q(1), q(2)), wFirstDerivative);
    // The util function orders its columns w, x, y, z: its last three move to the front and the
    // derivative by w goes last.
    D.leftCols<3>() = wFirstDerivative.rightCols<3>();
    D.col(3) = wFirstDerivative.col(0);
    return R;
}

Eigen::Vector3d quaternionLogWithDerivative(const Eigen::Vector4d &q, Eigen::Matrix<double, 3, 4> *derivative) {
    const Eigen::Vector3d v = q.head<3>();
    const double w = q(3);
    // q and -q are the same rotation: the angle comes from |w|.
    const double s = w < 0 ? -1.0 : 1.0;
    // The result is k * v, and dk is the derivative of k by w. For 90 degrees about z, v(2) and w
    // are 0.7071, theta is 0.7854 and k is 2.2214, which gives 1.5708 for the z component.
    double k, dk;
    // The limit also keeps |w| = 1 and values slightly above it out of this branch, where sinHalf
    // would be zero or NaN.
    if (s * w < 0.99999) {
        const double theta = std::acos(s * w);
        const double oneMinusW2 = 1 - w * w;
        const double sinHalf = std::sqrt(oneMinusW2);
        k = 2 * s * theta / sinHalf;
        dk = 2 * s * theta * w / (oneMinusW2 * sinHalf) - 2 / oneMinusW2;
    } else {
        // Near the identity acos loses precision; the first-order coefficient is exact enough there.
        k = 2 * s;
        dk = 0;
    }
    if (derivative) {
        derivative->leftCols<3>() = k * Eigen::Matrix3d::Identity();
        derivative->col(3) = dk * v;
    }
    return k * v;
}

Eigen::Vector4d quaternionExpWithDerivative(const Eigen::Vector3d &v, Eigen::Matrix<double, 4, 3> *derivative) {
    const double theta2 = v.squaredNorm();
    double sigma, c;
    // g and h are the gradients of sigma and c by v.
    Eigen::Vector3d g, h;
    // The limit applies to the square, so to angles below 1e-5. A zero vector would divide 0 by 0
    // in the other branch; here it gives (0, 0, 0, 1).
    if (theta2 < 1.0000000000000002e-10) {
        // Taylor terms: sin(θ/2)/θ and cos(θ/2) to second order.
        sigma = 0.5 - theta2 / 48;
        c = 1 - theta2 / 8;
        g = -v / 24;
        h = -v / 4;
    } else {
        const double theta = std::sqrt(theta2);
        sigma = std::sin(theta / 2) / theta;
        c = std::cos(theta / 2);
        g = (c / 2 - sigma) / theta2 * v;
        h = -(sigma / 2) * v;
    }
    if (derivative) {
        derivative->topRows<3>() = sigma * Eigen::Matrix3d::Identity() + v * g.transpose();
        derivative->row(3) = h.transpose();
    }
    return Eigen::Vector4d(sigma * v(0), sigma * v(1), sigma * v(2), c);
}

Eigen::Vector3d relativeRotationResidual(
    const Eigen::Vector4d &p, const Eigen::Vector4d &q, Eigen::Matrix<double, 3, 4> *derivative) {
    const Eigen::Vector4d pConjugate(-p(0), -p(1), -p(2), p(3));
    const Eigen::Vector4d u = quaternionProduct(pConjugate, q);
    if (!derivative) return 0.5 * quaternionLogWithDerivative(u);
    // Chain rule: the logarithm's derivative by u times the derivative of u by q. The factor 0.5
    // applies to value and derivative alike.
    Eigen::Matrix<double, 3, 4> logDerivative;
    const Eigen::Vector3d log = quaternionLogWithDerivative(u, &logDerivative);
    *derivative = 0.5 * logDerivative * quaternionLeftProductMatrix(pConjugate);
    return 0.5 * log;
}

// Needs a nonzero a and a positive b for a finite result; a = 2 and b = 4 give 0.25.
double inverseScaledSqrt(double a, double b) { return 1 / (a * std::sqrt(b)); }

} // namespace optimization
} // namespace slam
