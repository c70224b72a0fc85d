#ifndef VEXOLAN_UTIL_QUATERNION_MATH_HPP
#define VEXOLAN_UTIL_QUATERNION_MATH_HPP

#include <Eigen/Core>

// Helpers on the odometry's quaternions, stored w, x, y, z. R(q) rotates world
// coordinates into the local frame, and the pose matrix T(p, q) = [R(q)^T p; 0 1]
// carries local coordinates into world coordinates. Products are Hamilton products.
namespace util {

// R(q) in the sum-of-squares form: a non-unit q gives |q|^2 times a rotation.
Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Vector4d &q);

// R(q), with dR/dq in D: row k is entry k of R in column-major order, column j
// the derivative by w, x, y, z.
Eigen::Matrix3d quaternionToRotationMatrixWithDerivative(
    const Eigen::Vector4d &q, Eigen::Matrix<double, 9, 4> &D);

// Angular velocity in radians per second of the rotation from orientation a to
// orientation b over dt seconds, in world coordinates; zero when dt <= 0.
Eigen::Vector3d angularVelocityBetween(const Eigen::Vector4d &a, const Eigen::Vector4d &b, double dt);

// b turned about the world vertical axis so that its heading matches a; b's
// tilt stays. Not re-normalised.
Eigen::Vector4d yawAlignedOrientation(const Eigen::Vector4d &a, const Eigen::Vector4d &b);

// (x/z, y/z, 1/z) with its Jacobian J; when secondDerivatives is not null it
// receives three 3x3 blocks, block k = dJ/dp_k.
Eigen::Vector3d inverseDepthProjection(const Eigen::Vector3d &p, Eigen::Matrix3d &J,
    Eigen::Matrix3d *secondDerivatives = nullptr);

// [R t; 0 0 0 1].
Eigen::Matrix4d rigidTransform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t);

// Inverse of the rigid transform in the upper 3x4 block; the bottom row is not read.
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &M);

// T(p, q).
Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q);

// T(p, q) M^-1 with the general 4x4 inverse.
Eigen::Matrix4d poseMatrixTimesInverse(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
    const Eigen::Matrix4d &M);

// M T(p, q)^-1: for a camera matrix M, the world-to-camera transform of the pose
// (p, q). The inverse of poseMatrixTimesInverse. The all-zero quaternion, which
// marks a pose that does not exist yet, gives the identity.
Eigen::Matrix4d inversePoseMatrixTimes(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
    const Eigen::Matrix4d &M);

// The pose (position, q) with T(position, q) = M^-1 N (general inverse).
void relativePoseFromMatrices(const Eigen::Matrix4d &M, Eigen::Vector3d &position,
    Eigen::Vector4d &q, const Eigen::Matrix4d &N);

} // namespace util

#endif
