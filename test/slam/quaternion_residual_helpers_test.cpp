/*
 * Checks the quaternion helpers used by the optimisation residuals: products, rotation matrices,
 * log, exp and their derivatives. Quaternions are passed as plain four-vectors with w last.
 * Special points are tested against known values, general ones against Eigen's own quaternions,
 * and the last test compares the analytic derivatives with numeric ones at random inputs. The
 * random generators have fixed seeds, so a failure repeats.
 */
#include "slam/quaternion_residual_helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "test/slam/residual_fixtures.hpp"
#include "test/support/jacobian_check.hpp"

namespace {

using namespace slam::optimization;
using residual_fixtures::axisAngleXyzw;
using residual_fixtures::fromXyzw;
using residual_fixtures::xyzw;

constexpr double pi = 3.14159265358979323846;

// For a product ab, the left matrix of a acts on b and the right matrix of b acts on a. The
// identities are bilinear and need no unit norm, hence the non-unit inputs.
TEST(QuaternionResidualHelpersTest, ProductAndProductMatricesAgreeWithEigen) {
    std::mt19937 rng(7);
    for (int i = 0; i < 5; ++i) {
        const Eigen::Vector4d a = residual_fixtures::randomQuaternion(rng, true);
        const Eigen::Vector4d b = residual_fixtures::randomQuaternion(rng, true);
        const Eigen::Vector4d ab = xyzw(fromXyzw(a) * fromXyzw(b));
        EXPECT_TRUE(quaternionProduct(a, b).isApprox(ab, 1e-14));
        EXPECT_TRUE((quaternionLeftProductMatrix(a) * b).isApprox(ab, 1e-14));
        EXPECT_TRUE((quaternionRightProductMatrix(b) * a).isApprox(ab, 1e-14));
    }
}

TEST(QuaternionResidualHelpersTest, RotationMatrixActsActively) {
    const Eigen::Vector4d q = axisAngleXyzw(pi / 2, Eigen::Vector3d::UnitZ());
    Eigen::Matrix<double, 9, 4> D;
    // A quarter turn about z carries x onto y, from both forms at unit norm.
    EXPECT_TRUE((quaternionToRotationMatrixXyzw(q) * Eigen::Vector3d::UnitX()).isApprox(Eigen::Vector3d::UnitY(), 1e-15));
    EXPECT_TRUE(quaternionToRotationMatrixWithDerivativeXyzw(q, D).isApprox(quaternionToRotationMatrixXyzw(q), 1e-15));
    // Off the unit sphere the homogeneous form scales by the squared norm.
    EXPECT_TRUE(quaternionToRotationMatrixWithDerivativeXyzw(2 * q, D).isApprox(4 * quaternionToRotationMatrixXyzw(q), 1e-15));
}

TEST(QuaternionResidualHelpersTest, RotationDerivativeAtIdentity) {
    Eigen::Matrix<double, 9, 4> D;
    quaternionToRotationMatrixWithDerivativeXyzw(Eigen::Vector4d(0, 0, 0, 1), D);
    // Column k of D is the derivative by component k, with the nine matrix entries stored column
    // by column; that is Eigen's default order, so the map reads them as a 3x3 matrix.
    const auto slice = [&D](int k) { return Eigen::Map<const Eigen::Matrix3d>(D.col(k).data()); };
    // The homogeneous form has w squared on the diagonal, so the derivative by w at w = 1 is 2.
    // The form that assumes unit norm, with 1 - 2(y² + z²) there, would give 0.
    EXPECT_EQ(slice(3), 2 * Eigen::Matrix3d::Identity());
    Eigen::Matrix3d byX = Eigen::Matrix3d::Zero(), byY = Eigen::Matrix3d::Zero(), byZ = Eigen::Matrix3d::Zero();
    byX(1, 2) = -2;
    byX(2, 1) = 2;
    byY(2, 0) = -2;
    byY(0, 2) = 2;
    byZ(0, 1) = -2;
    byZ(1, 0) = 2;
    EXPECT_EQ(slice(0), byX);
    EXPECT_EQ(slice(1), byY);
    EXPECT_EQ(slice(2), byZ);
}

TEST(QuaternionResidualHelpersTest, LogAtIdentityOfBothSigns) {
    for (const double sign : {1.0, -1.0}) {
        Eigen::Matrix<double, 3, 4> D;
        EXPECT_EQ(quaternionLogWithDerivative(Eigen::Vector4d(0, 0, 0, sign), &D), Eigen::Vector3d::Zero());
        // Near the identity the log is 2 * sign(w) times the vector part, so the derivative
        // changes sign with w while the value stays zero.
        EXPECT_EQ(D.leftCols<3>(), 2 * sign * Eigen::Matrix3d::Identity());
        EXPECT_EQ(D.col(3), Eigen::Vector3d::Zero());
    }
}

TEST(QuaternionResidualHelpersTest, LogOfEitherSignIsTheSameRotation) {
    // Half angle 60 degrees, so a turn of 120. For -q, w is -0.5 and twice its arc cosine would be
    // 240 degrees; the log has to return the shorter turn.
    const Eigen::Vector4d q(0, 0, std::sin(pi / 3), std::cos(pi / 3));
    EXPECT_TRUE(quaternionLogWithDerivative(q).isApprox(Eigen::Vector3d(0, 0, 2 * pi / 3), 1e-14));
    EXPECT_TRUE(quaternionLogWithDerivative(-q).isApprox(Eigen::Vector3d(0, 0, 2 * pi / 3), 1e-14));
    // A non-normalised quaternion with |w| >= 1 takes the near-identity form and stays finite.
    EXPECT_TRUE(quaternionLogWithDerivative(Eigen::Vector4d(0.3, 0, 0, 1.2)).isApprox(Eigen::Vector3d(0.6, 0, 0)));
}

TEST(QuaternionResidualHelpersTest, ExpOfZeroAndExpInvertsLog) {
    Eigen::Matrix<double, 4, 3> D;
    EXPECT_EQ(quaternionExpWithDerivative(Eigen::Vector3d::Zero(), &D), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_EQ(D.topRows<3>(), 0.5 * Eigen::Matrix3d::Identity());
    EXPECT_EQ(D.row(3), Eigen::RowVector3d::Zero());
    std::mt19937 rng(3);
    for (int i = 0; i < 10; ++i) {
        Eigen::Vector4d q = residual_fixtures::randomQuaternion(rng, false);
        // Log treats q and -q alike, so exp can only give back the one with w >= 0; flipping q
        // first makes the comparison valid.
        if (q(3) < 0) q = -q;
        const Eigen::Vector3d v = quaternionLogWithDerivative(q);
        EXPECT_TRUE(quaternionExpWithDerivative(v).isApprox(q, 1e-14)) << q.transpose();
        // Log agrees with Eigen's angle-axis form.
        const Eigen::AngleAxisd angleAxis(fromXyzw(q));
        EXPECT_TRUE(v.isApprox(angleAxis.angle() * angleAxis.axis(), 1e-12));
    }
}

TEST(QuaternionResidualHelpersTest, RelativeRotationResidualIsHalfTheRotationBetween) {
    const Eigen::Vector4d p = axisAngleXyzw(0.7, Eigen::Vector3d(1, 2, -1));
    // q = p turned by 0.4 about p's own x axis.
    const Eigen::Vector4d q = xyzw(fromXyzw(p) * Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX())));
    // The residual is half the turn, in p's own frame: 0.4 about x gives 0.2 in x. Negating q must
    // not change it.
    EXPECT_TRUE(relativeRotationResidual(p, q).isApprox(Eigen::Vector3d(0.2, 0, 0), 1e-14));
    EXPECT_TRUE(relativeRotationResidual(p, -q).isApprox(Eigen::Vector3d(0.2, 0, 0), 1e-14));
    EXPECT_DOUBLE_EQ(inverseScaledSqrt(2, 16), 0.125);
}

// The derivatives away from the branch points, at unit and non-unit inputs.
TEST(QuaternionResidualHelpersTest, DerivativesMatchCentralDifferences) {
    std::mt19937 rng(11);
    for (int i = 0; i < 20; ++i) {
        // Odd rounds use non-unit quaternions, where a derivative simplified by assuming norm 1
        // would fail.
        const bool nonUnit = i % 2 == 1;
        const Eigen::Vector4d q = residual_fixtures::randomQuaternion(rng, nonUnit);
        const Eigen::Vector4d p = residual_fixtures::randomQuaternion(rng, nonUnit);
        SCOPED_TRACE(testing::Message() << "q " << q.transpose() << ", p " << p.transpose());

        Eigen::Matrix<double, 9, 4> rotationDerivative;
        quaternionToRotationMatrixWithDerivativeXyzw(q, rotationDerivative);
        EXPECT_TRUE(test_support::jacobianMatches(rotationDerivative,
            [](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                const Eigen::Matrix3d R = residual_fixtures::homogeneousRotation(x);
                // The stated return type makes the lambda copy the nine values; returning the map
                // itself would point into R, which is gone by then.
                return Eigen::Map<const Eigen::VectorXd>(R.data(), 9);
            },
            q));

        Eigen::Matrix<double, 3, 4> logDerivative;
        quaternionLogWithDerivative(q, &logDerivative);
        EXPECT_TRUE(test_support::jacobianMatches(
            logDerivative, [](const Eigen::VectorXd &x) -> Eigen::VectorXd { return quaternionLogWithDerivative(x); }, q));

        Eigen::Matrix<double, 3, 4> relativeDerivative;
        relativeRotationResidual(p, q, &relativeDerivative);
        EXPECT_TRUE(test_support::jacobianMatches(relativeDerivative,
            [&p](const Eigen::VectorXd &x) -> Eigen::VectorXd { return relativeRotationResidual(p, x); }, q));

        // 2.0 tests the general formula and 1e-6 the neighbourhood of zero. The last argument
        // shrinks with v, to 1e-9 for the small case, so that it stays small beside v.
        for (const double scale : {2.0, 1e-6}) {
            const Eigen::Vector3d v = scale * residual_fixtures::randomVector(rng, 1);
            Eigen::Matrix<double, 4, 3> expDerivative;
            quaternionExpWithDerivative(v, &expDerivative);
            EXPECT_TRUE(test_support::jacobianMatches(expDerivative,
                [](const Eigen::VectorXd &x) -> Eigen::VectorXd { return quaternionExpWithDerivative(x); }, v, 1e-5,
                scale * 1e-3));
        }
    }
}

} // namespace
