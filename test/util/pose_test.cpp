/*
 * Checks rigid transforms made of a position and a quaternion, which take a point p to R p +
 * position. Composition, inversion, point transformation and conversion to and from 4x4 matrices
 * are tested against each other, so a changed convention in one of them shows up as a
 * disagreement. Several tests use zero or non-unit quaternions on purpose, because inversion and
 * composition carry the norm along while normalized and toMatrix remove it.
 */
#include "util/pose.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace {

// A unit quaternion about a skew axis plus a nonzero position, so that swapped factors or a
// dropped translation change the result.
util::Pose samplePose() {
    const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
    return util::Pose(Eigen::Vector3d(0.5, -1.0, 2.0), q);
}

TEST(PoseTest, RotationMatrixOfANonUnitQuaternionIsEigens) {
    // (x, y, z, w) = (0, 0, 0, 2): Eigen's 1 - 2(...) form ignores the norm here.
    util::Pose pose(Eigen::Vector3d::Zero(), Eigen::Quaterniond(2, 0, 0, 0));
    EXPECT_TRUE(pose.rotationMatrix().isApprox(Eigen::Matrix3d::Identity(), 1e-15));
}

TEST(PoseTest, ComposeWithInverseIsIdentity) {
    const util::Pose a = samplePose();
    const util::Pose identity = util::composePoses(a, util::invertPose(a));
    EXPECT_LT(identity.position.norm(), 1e-14);
    // The absolute value is needed because q and -q are the same rotation.
    EXPECT_NEAR(std::abs(identity.orientation.w()), 1.0, 1e-14);
}

TEST(PoseTest, ComposeAppliesBFirst) {
    const util::Pose a = samplePose();
    const util::Pose b(Eigen::Vector3d(1, 0, -3),
        Eigen::Quaterniond(Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitY())));
    const Eigen::Vector3d point(0.3, 0.2, 0.1);
    const Eigen::Vector3d viaComposition = util::composePoses(a, b).transformPoint(point);
    const Eigen::Vector3d stepByStep = a.transformPoint(b.transformPoint(point));
    EXPECT_TRUE(viaComposition.isApprox(stepByStep, 1e-14));
    // Composing poses must match multiplying their matrices in the same order.
    EXPECT_TRUE((util::composePoses(a, b).toMatrix()).isApprox(a.toMatrix() * b.toMatrix(), 1e-14));
    EXPECT_TRUE(util::Pose::transformPoint(a, point).isApprox(a.rotationMatrix() * point + a.position));
}

TEST(PoseTest, InverseOfANonUnitQuaternionIsItsConjugate) {
    const util::Pose a(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0, 0, 0, 2));
    const util::Pose inverse = util::invertPose(a);
    // Eigen's constructor takes w first but coeffs() lists x, y, z, w, so the -2 here is z.
    EXPECT_EQ(inverse.orientation.coeffs(), Eigen::Vector4d(0, 0, -2, 0));
    const util::Pose composed = util::composePoses(a, inverse);
    // Not divided by the norm, so the composition has norm 4, not the identity.
    EXPECT_NEAR(composed.orientation.norm(), 4.0, 1e-14);
}

TEST(PoseTest, NormalizationAndMatrixOfTheZeroQuaternion) {
    const util::Pose zero(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0, 0, 0, 0));
    // A zero norm cannot be divided by: the quaternion stays zero, without NaN, and its matrix
    // below gets an identity rotation while the position is kept.
    EXPECT_EQ(zero.normalized().orientation.coeffs(), Eigen::Vector4d::Zero());
    const Eigen::Matrix4d matrix = zero.toMatrix();
    EXPECT_EQ(Eigen::Matrix3d(matrix.topLeftCorner<3, 3>()), Eigen::Matrix3d::Identity());
    EXPECT_EQ(Eigen::Vector3d(matrix.topRightCorner<3, 1>()), Eigen::Vector3d(1, 2, 3));

    const util::Pose scaled(Eigen::Vector3d::Zero(), Eigen::Quaterniond(0, 0, 0, 3));
    EXPECT_NEAR(scaled.normalized().orientation.norm(), 1.0, 1e-15);
    // Normalizing comes before the conversion. With z = 3 left as it is, the 1 - 2(y² + z²) entry
    // would be 1 - 18 = -17 instead of the -1 of a half turn.
    const Eigen::Matrix3d rotation = scaled.toMatrix().topLeftCorner<3, 3>();
    const Eigen::Matrix3d halfTurn(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ()));
    EXPECT_TRUE(rotation.isApprox(halfTurn, 1e-15));
}

TEST(PoseTest, MatrixRoundTripIgnoresTheBottomRow) {
    const util::Pose a = samplePose();
    Eigen::Matrix4d matrix = a.toMatrix();
    EXPECT_EQ(matrix.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    // A bottom row that no rigid transform has: if it were read or divided by, the pose below
    // would differ.
    matrix.row(3) << 5, 6, 7, 8;
    const util::Pose back = util::poseFromMatrix(matrix);
    EXPECT_TRUE(back.position.isApprox(a.position, 1e-15));
    EXPECT_NEAR(std::abs(back.orientation.dot(a.orientation)), 1.0, 1e-14);
    EXPECT_EQ(util::Pose::identity().toMatrix(), Eigen::Matrix4d::Identity());
}

TEST(PoseTest, ComposeWithFloatWidensBeforeComposing) {
    const util::Pose a = samplePose();
    const util::PoseF b(Eigen::Vector3f(0.25f, -0.5f, 1.0f),
        Eigen::Quaternionf(Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitX())));
    const util::Pose widened(b.position.cast<double>(), b.orientation.cast<double>());
    const util::Pose expected = util::composePoses(a, widened);
    const util::Pose result = util::composePosesWithFloat(a, b);
    // Exact equality holds because float to double loses nothing and both sides then do the same
    // double arithmetic. Composing in float first would round differently.
    EXPECT_EQ(result.position, expected.position);
    EXPECT_EQ(result.orientation.coeffs(), expected.orientation.coeffs());
}

} // namespace
