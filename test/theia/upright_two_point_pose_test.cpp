#include "theia/upright_two_point_pose.hpp"

#include "test/support/synthetic_geometry.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using test_support::SyntheticGeometry;

Eigen::Matrix3d rotationOf(const Eigen::Vector4d &xyzw) {
    return Eigen::Quaterniond(xyzw(3), xyzw(0), xyzw(1), xyzw(2)).toRotationMatrix();
}

// Checks R X_i + T = lambda_i f_i with positive depths and a unit quaternion.
void expectConsistent(const Eigen::Vector4d &rotation, const Eigen::Vector3d &translation, const Eigen::Vector3d &x1,
                      const Eigen::Vector3d &x2, const Eigen::Vector3d &f1, const Eigen::Vector3d &f2) {
    EXPECT_NEAR(rotation.norm(), 1.0, 1e-12);
    const Eigen::Matrix3d r = rotationOf(rotation);
    for (const auto &[x, f] : {std::make_pair(x1, f1), std::make_pair(x2, f2)}) {
        const Eigen::Vector3d p = r * x + translation;
        EXPECT_GT(p.dot(f), 0.0);
        EXPECT_LT(p.normalized().cross(f).norm(), 1e-9);
    }
}

// Solves for a camera at (rotation, translation) that sees its points at c1 and c2, checks
// every solution and returns whether one of them is that pose.
bool findsTheTruePose(const Eigen::Vector3d &axis, const Eigen::Matrix3d &rotation,
                      const Eigen::Vector3d &translation, const Eigen::Vector3d &c1, const Eigen::Vector3d &c2) {
    const Eigen::Vector3d x1 = rotation.transpose() * (c1 - translation);
    const Eigen::Vector3d x2 = rotation.transpose() * (c2 - translation);
    Eigen::Vector4d rotations[2];
    Eigen::Vector3d translations[2];
    const int count =
        theia::UprightPoseFromTwoPoints(axis, x1, x2, c1.normalized(), c2.normalized(), rotations, translations);
    EXPECT_LE(count, 2);
    bool match = false;
    for (int i = 0; i < count; ++i) {
        expectConsistent(rotations[i], translations[i], x1, x2, c1.normalized(), c2.normalized());
        // The rotation is about the axis: it leaves the axis fixed.
        EXPECT_LT((rotationOf(rotations[i]) * axis - axis).norm(), 1e-9);
        if ((rotationOf(rotations[i]) - rotation).norm() < 1e-7 && (translations[i] - translation).norm() < 1e-7) {
            match = true;
        }
    }
    return match;
}

TEST(UprightPoseFromTwoPoints, TruePoseIsAmongTheSolutions) {
    SyntheticGeometry random(55);
    int found = 0;
    const int trials = 300;
    for (int trial = 0; trial < trials; ++trial) {
        const Eigen::Vector3d axis = random.unitVector();
        const Eigen::Matrix3d rotation(Eigen::AngleAxisd(random.uniform(-3.1, 3.1), axis));
        const Eigen::Vector3d translation = random.translation(0.1, 3.0);
        const Eigen::Vector3d c1 = random.pointInFrontOfCamera(1.0, 10.0, 0.8);
        const Eigen::Vector3d c2 = random.pointInFrontOfCamera(1.0, 10.0, 0.8);
        if (findsTheTruePose(axis, rotation, translation, c1, c2)) ++found;
    }
    EXPECT_EQ(found, trials);
}

TEST(UprightPoseFromTwoPoints, BearingPerpendicularToTheAxis) {
    const Eigen::Vector3d axis(0, 1, 0);
    const Eigen::Matrix3d rotation(Eigen::AngleAxisd(0.3, axis));
    const Eigen::Vector3d translation(0.2, -0.1, 0.5);
    // The first point lies in the camera's horizontal plane: a . f1 = 0 up to rounding below 1e-9.
    const Eigen::Vector3d c1(0.5, 1e-11, 4.0);
    const Eigen::Vector3d c2(-0.4, 0.7, 3.0);
    EXPECT_TRUE(findsTheTruePose(axis, rotation, translation, c1, c2));

    // Both bearings perpendicular to the axis: no solution.
    const Eigen::Vector3d c3(-0.4, 0.0, 3.0);
    const Eigen::Vector3d x1 = rotation.transpose() * (c1 - translation);
    const Eigen::Vector3d x3 = rotation.transpose() * (c3 - translation);
    Eigen::Vector4d rotations[2];
    Eigen::Vector3d translations[2];
    EXPECT_EQ(theia::UprightPoseFromTwoPoints(axis, x1, x3, c1.normalized(), c3.normalized(), rotations, translations),
              0);
}

TEST(UprightPoseFromTwoPoints, DegenerateAndUnreachableSamples) {
    const Eigen::Vector3d axis(0, 0, 1);
    Eigen::Vector4d rotations[2] = {Eigen::Vector4d::Constant(7), Eigen::Vector4d::Constant(7)};
    Eigen::Vector3d translations[2];
    const Eigen::Vector3d f1 = Eigen::Vector3d(0.1, 0.2, 1).normalized();
    const Eigen::Vector3d f2 = Eigen::Vector3d(-0.3, 0.1, 1).normalized();
    // Coincident points give depths 0 and NaN, neither positive.
    EXPECT_EQ(theia::UprightPoseFromTwoPoints(axis, {1, 2, 3}, {1, 2, 3}, f1, f2, rotations, translations), 0);
    // Points much farther apart along the axis than the bearings allow at positive depth.
    EXPECT_EQ(theia::UprightPoseFromTwoPoints(axis, {0, 0, 0}, {0, 0, 100}, f1, f1, rotations, translations), 0);
    EXPECT_EQ(rotations[0], Eigen::Vector4d::Constant(7)) << "no slot written";
}

// Unit axis z; the points differ along the axis only, and the second bearing leans further
// from the axis than the first: the depth quadratic has complex roots with positive real
// parts, which are taken as they are and give one pose twice.
TEST(UprightPoseFromTwoPoints, ComplexDepthsGiveTwoEqualSolutions) {
    const Eigen::Vector3d axis(0, 0, 1);
    const Eigen::Vector3d f1(std::sqrt(1.0 - 0.81), 0.0, 0.9);
    const double f2x = (0.79 - 0.45 * 0.9) / f1.x(); // so that f1 . f2 = 0.79 with f2.z = 0.45
    const Eigen::Vector3d f2(f2x, std::sqrt(1.0 - 0.45 * 0.45 - f2x * f2x), 0.45);
    Eigen::Vector4d rotations[2];
    Eigen::Vector3d translations[2];
    ASSERT_EQ(theia::UprightPoseFromTwoPoints(axis, {1, 2, 4}, {1, 2, 3}, f1, f2, rotations, translations), 2);
    EXPECT_EQ(rotations[0], rotations[1]);
    EXPECT_EQ(translations[0], translations[1]);
    EXPECT_NEAR(rotations[0].norm(), 1.0, 1e-12);
    EXPECT_LT((rotationOf(rotations[0]) * axis - axis).norm(), 1e-12);
}

} // namespace
