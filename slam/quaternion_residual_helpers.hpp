#ifndef VEXOLAN_SLAM_QUATERNION_RESIDUAL_HELPERS_HPP
#define VEXOLAN_SLAM_QUATERNION_RESIDUAL_HELPERS_HPP

#include <Eigen/Core>

// Quaternion helpers of the optimiser's residual blocks. Orientation parameter
// blocks hold x, y, z, w (Eigen's storage order), products are Hamilton products,
// q acts on vectors by v -> q v q̄ (active rotation). The residuals treat the four
// stored values as independent coordinates, so rotation matrices and their
// derivatives use the homogeneous quadratic form, which equals the usual matrix on
// the unit sphere and stays exactly differentiable off it. Matrices returned are
// column-major. Nothing here allocates or fails.
namespace slam {
namespace optimization {

// a b.
Eigen::Vector4d quaternionProduct(const Eigen::Vector4d &a, const Eigen::Vector4d &b);

// L(a) with L(a) b = a b.
Eigen::Matrix4d quaternionLeftProductMatrix(const Eigen::Vector4d &a);

// R̃(a) with R̃(a) b = b a.
Eigen::Matrix4d quaternionRightProductMatrix(const Eigen::Vector4d &a);

// The rotation matrix of a unit quaternion.
Eigen::Matrix3d quaternionToRotationMatrixXyzw(const Eigen::Vector4d &q);

// R(q) of the homogeneous form and D = d vec(R) / d(x, y, z, w), vec stacking R
// column by column.
Eigen::Matrix3d quaternionToRotationMatrixWithDerivativeXyzw(const Eigen::Vector4d &q, Eigen::Matrix<double, 9, 4> &D);

// Rotation vector of q (not renormalised; q and -q give the same vector) and,
// when derivative is given, d Log / d(x, y, z, w).
Eigen::Vector3d quaternionLogWithDerivative(const Eigen::Vector4d &q, Eigen::Matrix<double, 3, 4> *derivative = nullptr);

// Unit quaternion of the rotation vector v and, when derivative is given, d Exp / dv.
Eigen::Vector4d quaternionExpWithDerivative(const Eigen::Vector3d &v, Eigen::Matrix<double, 4, 3> *derivative = nullptr);

// ½ Log(p̄ q), half the rotation vector that takes p to q in p's frame, and, when
// derivative is given, its derivative by q.
Eigen::Vector3d relativeRotationResidual(
    const Eigen::Vector4d &p, const Eigen::Vector4d &q, Eigen::Matrix<double, 3, 4> *derivative = nullptr);

// 1 / (a sqrt(b)).
double inverseScaledSqrt(double a, double b);

// With D from quaternionToRotationMatrixWithDerivativeXyzw: d(R v)/dq, column k
// being (dR/dq_k) v.
inline Eigen::Matrix<double, 3, 4> rotatedVectorDerivative(
    const Eigen::Matrix<double, 9, 4> &D, const Eigen::Vector3d &v) {
    return v(0) * D.topRows<3>() + v(1) * D.middleRows<3>(3) + v(2) * D.bottomRows<3>();
}

// With D as above: d(R^T v)/dq; row i is v . (column i of dR/dq_k) over k.
inline Eigen::Matrix<double, 3, 4> transposeRotatedVectorDerivative(
    const Eigen::Matrix<double, 9, 4> &D, const Eigen::Vector3d &v) {
    Eigen::Matrix<double, 3, 4> result;
    result.row(0) = v.transpose() * D.topRows<3>();
    result.row(1) = v.transpose() * D.middleRows<3>(3);
    result.row(2) = v.transpose() * D.bottomRows<3>();
    return result;
}

} // namespace optimization
} // namespace slam

#endif
