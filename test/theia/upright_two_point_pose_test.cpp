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
        const Eigen::Vector3d x1 = rotation.transpose() * (c1 - translation);
        const Eigen::Vector3d x2 = rotation.transpose() * (c2 - translation);
        Eigen::Vector4d rotations[2];
        Eigen::Vector3d translations[2];
        const int count =
            theia::UprightPoseFromTwoPoints(axis, x1, x2, c1.normalized(), c2.normalized(), rotations, translations);
        ASSERT_LE(count, 2);
        bool match = false;
        for (int i = 0; i < count; ++i) {
            expectConsistent(rotations[i], translations[i], x1, x2, c1.normalized(), c2.normalized());
            // The rotation is about the axis: it leaves the axis fixed.
            EXPECT_LT((rotationOf(rotations[i]) * axis - axis).norm(), 1e-9);
            if ((rotationOf(rotations[i]) - rotation).norm() < 1e-7 && (translations[i] - translation).norm() < 1e-7) {
                match = true;
            }
        }
        if (match) ++found;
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
    const Eigen::Vector3d x1 = rotation.transpose() * (c1 - translation);
    const Eigen::Vector3d x2 = rotation.transpose() * (c2 - translation);
    Eigen::Vector4d rotations[2];
    Eigen::Vector3d translations[2];
    const int count =
        theia::UprightPoseFromTwoPoints(axis, x1, x2, c1.normalized(), c2.normalized(), rotations, translations);
    ASSERT_GE(count, 1);
    bool match = false;
    for (int i = 0; i < count; ++i) {
        expectConsistent(rotations[i], translations[i], x1, x2, c1.normalized(), c2.normalized());
        match = match || (rotationOf(rotations[i]) - rotation).norm() < 1e-7;
    }
    EXPECT_TRUE(match);

    // Both bearings perpendicular to the axis: no solution.
    const Eigen::Vector3d c3(-0.4, 0.0, 3.0);
    EXPECT_EQ(theia::UprightPoseFromTwoPoints(axis, x1, x2, c1.normalized(), c3.normalized(), rotations, translations),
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

} // namespace
