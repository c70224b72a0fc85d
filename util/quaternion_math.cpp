/*
 * Rotation, pose and projection formulas on quaternions passed as (w, x, y, z) vectors. The pose
 * functions take q as the rotation from parent to local coordinates, so the matrix of a pose holds
 * the transpose of R(q) beside p. Functions that build or split pose matrices must all keep that
 * transpose, or their results no longer fit together.
 */
#include "util/quaternion_math.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "util/closest_yaw_rotation.hpp"

namespace util {
namespace {

// Eigen stores coefficients as x, y, z, w, so coeffs() would give the wrong order here.
Eigen::Vector4d wFirst(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

} // namespace

Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix3d R;
    // Purely quadratic in q, without the unit-length shortcut: a non-unit q scales the result by
    // its squared norm, so (2, 0, 0, 0) gives 4 I. The derivative below relies on this form.
    R << w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y,
        2 * x * y + 2 * w * z, w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,
        2 * x * z - 2 * w * y, 2 * w * x + 2 * y * z, w * w - x * x - y * y + z * z;
    return R;
}

Eigen::Matrix3d quaternionToRotationMatrixWithDerivative(
    const Eigen::Vector4d &q, Eigen::Matrix<double, 9, 4> &D) {
    // The doubled components are the derivatives themselves: R00 = ww + xx - yy - zz has the row
    // 2w, 2x, -2y, -2z.
    const double w = 2 * q(0), x = 2 * q(1), y = 2 * q(2), z = 2 * q(3);
    // Rows: R00, R10, R20, R01, R11, R21, R02, R12, R22; columns: d/dw, d/dx, d/dy, d/dz.
    D << w, x, -y, -z,
        z, y, x, w,
        -y, z, -w, x,
        -z, y, x, -w,
        w, -x, y, -z,
        x, w, z, y,
        y, z, w, x,
        -x, -w, z, y,
        w, -x, -y, z;
    return quaternionToRotationMatrix(q);
}

Eigen::Vector3d angularVelocityBetween(const Eigen::Vector4d &a, const Eigen::Vector4d &b, double dt) {
    if (dt <= 0) return Eigen::Vector3d::Zero();
    const Eigen::Quaterniond qa(a(0), a(1), a(2), a(3));
    const Eigen::Quaterniond qb(b(0), b(1), b(2), b(3));
    Eigen::Quaterniond r = qb.conjugate() * qa;
    // q and -q are the same rotation; a non-negative scalar part selects the turn of at most 180
    // degrees.
    if (r.w() < 0) r.coeffs() = -r.coeffs();
    // Rounding can push the scalar part of a unit quaternion just past 1.
    const double angle = 2 * std::acos(std::min(r.w(), 1.0));
    // The vector part is axis * sin(angle / 2), so this factor turns it into axis * angle; 2 is
    // the limit for small angles, where the quotient nears 0 / 0. With a at 90 degrees about z, b
    // the identity and dt 0.5, the result is (0, 0, pi).
    const double factor = angle > 1e-6 ? angle / std::sin(angle / 2) : 2.0;
    return factor * r.vec() / dt;
}

Eigen::Vector4d yawAlignedOrientation(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    const Eigen::Matrix3d A = quaternionToRotationMatrix(a);
    const Eigen::Matrix3d B = quaternionToRotationMatrix(b);
    const Eigen::Matrix3d yaw = closestYawRotation(A.transpose() * B);
    // If yaw equalled A^T B exactly, N would be B B^T A = A for unit quaternions; otherwise the
    // part of the difference that yaw does not cover remains.
    const Eigen::Matrix3d N = B * yaw.transpose();
    return wFirst(Eigen::Quaterniond(N));
}

Eigen::Vector3d inverseDepthProjection(
    const Eigen::Vector3d &p, Eigen::Matrix3d &J, Eigen::Matrix3d *secondDerivatives) {
    const double x = p(0), y = p(1), z = p(2);
    // Needs a non-zero z. The point (2, 4, 2) maps to (1, 2, 0.5), and the first row of J is 0.5,
    // 0, -0.5.
    const double iz = 1 / z;
    const double iz2 = iz * iz;
    J << iz, 0, -x * iz2,
        0, iz, -y * iz2,
        0, 0, -iz2;
    if (secondDerivatives) {
        const double iz3 = iz2 * iz;
        // The caller provides three matrices; block k is the derivative of J with respect to p(k).
        Eigen::Matrix3d *blocks = secondDerivatives;
        for (int k = 0; k < 3; ++k) blocks[k].setZero();
        blocks[0](0, 2) = -iz2;
        blocks[1](1, 2) = -iz2;
        blocks[2](0, 0) = -iz2;
        blocks[2](1, 1) = -iz2;
        blocks[2](0, 2) = 2 * x * iz3;
        blocks[2](1, 2) = 2 * y * iz3;
        blocks[2](2, 2) = 2 * iz3;
    }
    return Eigen::Vector3d(x * iz, y * iz, iz);
}

Eigen::Matrix4d rigidTransform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.topRightCorner<3, 1>() = t;
    return T;
}

Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &M) {
    // The transpose replaces the inverse, which holds only while the upper-left block is
    // orthonormal.
    const Eigen::Matrix3d Rt = M.topLeftCorner<3, 3>().transpose();
    return rigidTransform(Rt, -Rt * M.topRightCorner<3, 1>());
}

Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    return rigidTransform(quaternionToRotationMatrix(q).transpose(), p);
}

Eigen::Matrix4d poseMatrixTimesInverse(
    const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &M) {
    // A general inverse, so M need not be rigid but must be invertible.
    return poseToMatrix(p, q) * M.inverse();
}

Eigen::Matrix4d inversePoseMatrixTimes(
    const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &M) {
    // A zero quaternion would make R all zeros; the identity is returned instead, whatever M is.
    if (q.squaredNorm() == 0) return Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d R = quaternionToRotationMatrix(q);
    // For a unit q, [R, -R p] is the inverse of poseToMatrix(p, q), and M multiplies it from the
    // left.
    return M * rigidTransform(R, -R * p);
}

void relativePoseFromMatrices(const Eigen::Matrix4d &M, Eigen::Vector3d &position,
    Eigen::Vector4d &q, const Eigen::Matrix4d &N) {
    const Eigen::Matrix4d P = M.inverse() * N;
    position = P.topRightCorner<3, 1>();
    // Transposed back, so that poseToMatrix(position, q) reproduces P when P is rigid.
    const Eigen::Matrix3d R = P.topLeftCorner<3, 3>().transpose();
    q = wFirst(Eigen::Quaterniond(R));
}

} // namespace util
