/*
 * Checks quaternion and pose helpers that take quaternions as plain 4-vectors with w first and
 * read them as world-to-local rotations. Matrices built from a pose run the other way, local to
 * world, so their rotation block is the transpose of R(q). Analytic derivatives are compared with
 * finite differences, and the matrix helpers with Eigen's general products and inverses. Most
 * inputs are unit quaternions; the exceptions pin down how the norm or a zero quaternion affects
 * the result.
 */
#include "util/quaternion_math.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "test/support/jacobian_check.hpp"

namespace {

// Eigen's own coeffs() order is x, y, z, w. Passing that instead would compile, as both are
// 4-vectors, and silently give another rotation.
Eigen::Vector4d wFirst(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

// The axis may have any nonzero length; it is normalized here because AngleAxisd expects a unit
// axis.
Eigen::Vector4d axisAngle(double angle, const Eigen::Vector3d &axis) {
    return wFirst(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// A rigid camera matrix with a non-trivial rotation and translation.
Eigen::Matrix4d sampleCameraMatrix() {
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    M.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, -1, 0.5).normalized()).toRotationMatrix();
    M.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 0.05, -0.02);
    return M;
}

TEST(QuaternionMathTest, RotationMatrixOfNonUnitQuaternionIsScaled) {
    // The matrix is quadratic in q and is not divided by the norm, so it scales with the squared
    // norm: 2² = 4. Callers that need a pure rotation must pass a unit quaternion.
    EXPECT_EQ(util::quaternionToRotationMatrix(Eigen::Vector4d(2, 0, 0, 0)), 4 * Eigen::Matrix3d::Identity());
}

TEST(QuaternionMathTest, RotationMatrixRotatesWorldIntoLocal) {
    // R(q) is Eigen's rotation matrix of the same quaternion; for an odometry
    // quaternion that rotation carries world into local coordinates.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, -2, 0.5).normalized()));
    const Eigen::Matrix3d R = util::quaternionToRotationMatrix(wFirst(q));
    EXPECT_TRUE(R.isApprox(q.toRotationMatrix(), 1e-15));
    EXPECT_TRUE((R * R.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-15));
}

TEST(QuaternionMathTest, RotationDerivativeMatchesFiniteDifferences) {
    // Two of the three quaternions are not of unit length: the derivative belongs to the
    // unnormalized formula, with all four components free to vary.
    for (const Eigen::Vector4d &q : {Eigen::Vector4d(0.3, -0.5, 0.7, 0.2), axisAngle(1.2, Eigen::Vector3d(0, 1, 1)),
             Eigen::Vector4d(2, 0, 0, 0)}) {
        Eigen::Matrix<double, 9, 4> D;
        const Eigen::Matrix3d R = util::quaternionToRotationMatrixWithDerivative(q, D);
        EXPECT_EQ(R, util::quaternionToRotationMatrix(q));
        auto f = [](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            const Eigen::Matrix3d m = util::quaternionToRotationMatrix(x);
            // Matrix3d is stored column by column, so row 1 of D belongs to R(1, 0), not R(0, 1).
            // Column j of D is the derivative by component j of (w, x, y, z).
            return Eigen::Map<const Eigen::VectorXd>(m.data(), 9);
        };
        EXPECT_TRUE(test_support::jacobianMatches(D, f, q));
    }
}

TEST(QuaternionMathTest, AngularVelocityBetweenOrientations) {
    // Half angles: the turn is 0.1 radians, and over 0.5 s that is 0.2 rad/s. The second
    // quaternion turns about -z, yet the result is +z, because a world-to-local rotation is the
    // inverse of the body's own turn.
    const double c = std::cos(0.05), s = std::sin(0.05);
    const Eigen::Vector3d omega =
        util::angularVelocityBetween(Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector4d(c, 0, 0, -s), 0.5);
    EXPECT_TRUE(omega.isApprox(Eigen::Vector3d(0, 0, 0.2), 1e-12)) << omega.transpose();

    const Eigen::Vector4d a = axisAngle(0.8, Eigen::Vector3d(1, 1, 0));
    EXPECT_EQ(util::angularVelocityBetween(a, a, 0.1), Eigen::Vector3d::Zero());
    EXPECT_LT(util::angularVelocityBetween(a, -a, 0.1).norm(), 1e-12);
    // q and -q are one orientation: the short way round, not a turn of nearly 2π.
    const Eigen::Vector4d b = axisAngle(0.83, Eigen::Vector3d(1, 1, 0.1));
    const Eigen::Vector3d shortWay = util::angularVelocityBetween(a, b, 0.1);
    EXPECT_LT(shortWay.norm() * 0.1, 0.2) << "a turn of under 0.2 radians";
    EXPECT_TRUE(util::angularVelocityBetween(a, -b, 0.1).isApprox(shortWay, 1e-12));
    EXPECT_TRUE(util::angularVelocityBetween(-a, b, 0.1).isApprox(shortWay, 1e-12));
    // A time step of zero or less gives zero velocity rather than a division by zero or a reversed
    // rate.
    EXPECT_EQ(util::angularVelocityBetween(a, axisAngle(0.1, Eigen::Vector3d::UnitX()), 0), Eigen::Vector3d::Zero());
    EXPECT_EQ(util::angularVelocityBetween(a, axisAngle(0.1, Eigen::Vector3d::UnitX()), -1), Eigen::Vector3d::Zero());
}

TEST(QuaternionMathTest, AngularVelocityIsInWorldCoordinates) {
    // A body turning at a constant rate given in its own frame: the result is
    // that rate carried into world coordinates by the earlier orientation.
    const Eigen::Quaterniond localToWorldA(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 0.3, 0.2).normalized()));
    const Eigen::Vector3d localRate(0.1, -0.2, 0.3);
    const double dt = 0.01;
    // Multiplying on the right applies the turn in the body's own frame. The rate is the axis of
    // that turn and so is unchanged by it, which lets the result be compared closely even though
    // dt is finite.
    const Eigen::Quaterniond localToWorldB =
        localToWorldA * Eigen::Quaterniond(Eigen::AngleAxisd(localRate.norm() * dt, localRate.normalized()));
    const Eigen::Vector3d omega = util::angularVelocityBetween(
        wFirst(localToWorldA.conjugate()), wFirst(localToWorldB.conjugate()), dt);
    EXPECT_TRUE(omega.isApprox(localToWorldA * localRate, 1e-9)) << omega.transpose();
}

TEST(QuaternionMathTest, YawAlignmentKeepsTiltAndTakesHeading) {
    const Eigen::Vector4d a = axisAngle(0.3, Eigen::Vector3d(1, 0.2, 0));
    // b differs from a only by a rotation about world z: R(b) = R(a) Rz^T.
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d B = util::quaternionToRotationMatrix(a) * Rz.transpose();
    const Eigen::Vector4d b = wFirst(Eigen::Quaterniond(B));
    const Eigen::Vector4d aligned = util::yawAlignedOrientation(a, b);
    // Since Rz leaves world z alone, a and b share their tilt and differ in heading only. Tilt
    // from b with heading from a must therefore give a back, up to the quaternion's sign.
    EXPECT_NEAR(std::abs(aligned.dot(a)), 1.0, 1e-12);

    // With a tilted b the result keeps b's gravity direction (the local view of world z).
    const Eigen::Vector4d tilted = axisAngle(0.5, Eigen::Vector3d(0.3, 1, 0.4));
    const Eigen::Vector4d result = util::yawAlignedOrientation(a, tilted);
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    EXPECT_TRUE((util::quaternionToRotationMatrix(result) * up)
                    .isApprox(util::quaternionToRotationMatrix(tilted) * up, 1e-12));
}

TEST(QuaternionMathTest, InverseDepthProjectionDerivatives) {
    const Eigen::Vector3d p(0.4, -0.3, 2.5);
    Eigen::Matrix3d J;
    Eigen::Matrix3d blocks[3];
    const Eigen::Vector3d result = util::inverseDepthProjection(p, J, blocks);
    // The projection is (x/z, y/z, 1/z): 0.4 / 2.5 = 0.16, -0.3 / 2.5 = -0.12 and 1 / 2.5 = 0.4. A
    // zero depth has no image.
    EXPECT_TRUE(result.isApprox(Eigen::Vector3d(0.16, -0.12, 0.4), 1e-15));

    auto projection = [](const Eigen::VectorXd &x) -> Eigen::VectorXd {
        Eigen::Matrix3d unused;
        return util::inverseDepthProjection(x, unused);
    };
    // For this point J has 1/z = 0.4 twice on its diagonal and the last column (-x/z², -y/z²,
    // -1/z²) = (-0.064, 0.048, -0.16).
    EXPECT_TRUE(test_support::jacobianMatches(J, projection, p));

    // Block k is the derivative of J by p_k, that is column k of the Jacobian of vec(J).
    Eigen::Matrix<double, 9, 3> secondDerivative;
    for (int k = 0; k < 3; ++k) secondDerivative.col(k) = Eigen::Map<const Eigen::VectorXd>(blocks[k].data(), 9);
    auto jacobianEntries = [](const Eigen::VectorXd &x) -> Eigen::VectorXd {
        Eigen::Matrix3d jacobian;
        util::inverseDepthProjection(x, jacobian);
        return Eigen::Map<const Eigen::VectorXd>(jacobian.data(), 9);
    };
    EXPECT_TRUE(test_support::jacobianMatches(secondDerivative, jacobianEntries, p));
}

TEST(QuaternionMathTest, PoseMatrixCarriesLocalIntoWorld) {
    const Eigen::Vector3d p(1, 2, 3);
    const Eigen::Vector4d q = axisAngle(0.6, Eigen::Vector3d(0, 1, 1));
    const Eigen::Matrix4d T = util::poseToMatrix(p, q);
    EXPECT_TRUE(Eigen::Matrix3d(T.topLeftCorner<3, 3>()).isApprox(util::quaternionToRotationMatrix(q).transpose()));
    EXPECT_EQ(Eigen::Vector3d(T.topRightCorner<3, 1>()), p);
    EXPECT_EQ(T.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    // For a rigid transform the inverse follows from the transposed rotation and the translation
    // -Rᵀt; the general inverse serves as the reference.
    EXPECT_TRUE(util::invertRigidTransform(T).isApprox(T.inverse(), 1e-14));
}

TEST(QuaternionMathTest, InversePoseMatrixTimesUndoesPoseMatrixTimesInverse) {
    const Eigen::Vector3d p(0.5, -1, 2);
    const Eigen::Vector4d q = axisAngle(1.1, Eigen::Vector3d(1, 0.5, -0.2));
    const Eigen::Matrix4d M = sampleCameraMatrix();
    const Eigen::Matrix4d T = util::poseToMatrix(p, q);
    // M T^-1, the world-to-camera transform of the pose for camera matrix M.
    EXPECT_TRUE(util::inversePoseMatrixTimes(p, q, M).isApprox(M * T.inverse(), 1e-14));
    EXPECT_TRUE(util::poseMatrixTimesInverse(p, q, M).isApprox(T * M.inverse(), 1e-14));
    // (M T^-1)(T M^-1) cancels to the identity, so the two helpers must agree on the pose
    // convention as well as each match its reference.
    const Eigen::Matrix4d product = util::inversePoseMatrixTimes(p, q, M) * util::poseMatrixTimesInverse(p, q, M);
    EXPECT_TRUE(product.isApprox(Eigen::Matrix4d::Identity(), 1e-14));
}

TEST(QuaternionMathTest, InversePoseMatrixTimesOfTheZeroQuaternionIsIdentity) {
    // The zero quaternion describes no rotation. The whole result is then the identity: neither
    // the position nor the camera matrix enters it.
    EXPECT_EQ(util::inversePoseMatrixTimes(Eigen::Vector3d(1, 2, 3), Eigen::Vector4d::Zero(), sampleCameraMatrix()),
        Eigen::Matrix4d::Identity());
}

TEST(QuaternionMathTest, RelativePoseFromMatrices) {
    const Eigen::Vector3d p(0.5, -1, 2);
    const Eigen::Vector4d q = axisAngle(1.1, Eigen::Vector3d(1, 0.5, -0.2));
    const Eigen::Matrix4d T = util::poseToMatrix(p, q);
    Eigen::Vector3d position;
    Eigen::Vector4d relative;
    // The two outputs sit between the inputs: the first matrix is the reference and the last is
    // the one expressed relative to it.
    util::relativePoseFromMatrices(T, position, relative, T);
    EXPECT_LT(position.norm(), 1e-14);
    // isApprox tells q from -q, so this also fixes the sign: equal transforms give w = +1.
    EXPECT_TRUE(relative.isApprox(Eigen::Vector4d(1, 0, 0, 0), 1e-14)) << relative.transpose();

    const Eigen::Matrix4d N = util::poseToMatrix(Eigen::Vector3d(3, 0, 1), axisAngle(-0.3, Eigen::Vector3d::UnitY()));
    util::relativePoseFromMatrices(T, position, relative, N);
    // The outputs use the same convention as poseToMatrix, so feeding them back must rebuild T^-1
    // N, which takes N's local coordinates into T's.
    EXPECT_TRUE(util::poseToMatrix(position, relative).isApprox(T.inverse() * N, 1e-14));
}

} // namespace
