/*
 * Checks that odometry::triangulateTwoViews turns two normalized image observations and the pose
 * of the second camera in the first into (x/z, y/z, 1/z) of the point in the first camera. Fixed
 * cases with hand-computable depths and refused geometry come first. Random poses then compare the
 * point with the one projected, and the optional derivative outputs with numeric differences. The
 * pose T maps second-camera coordinates to first-camera coordinates, so a point is brought into
 * the second view with the transposed rotation.
 */
#include "tracker/two_view_triangulation.hpp"

#include "test/support/jacobian_check.hpp"
#include "test/support/synthetic_geometry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using odometry::triangulateTwoViews;

Eigen::Matrix4d pose(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.block<3, 1>(0, 3) = t;
    return T;
}

struct RefusalCase {
    const char *name;
    Eigen::Vector2d z1, z2;
    Eigen::Vector3d t;
};

TEST(TwoViewTriangulationTest, SineRulePointOnABaselineAlongX) {
    const Eigen::Matrix4d T = pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0));
    Eigen::Vector3d y;
    // With the second camera at x = 1 and the point on the first optical axis at depth Z, the
    // second view sees it at -1/Z. The observation -0.25 therefore means Z = 4 and an inverse
    // depth of 0.25.
    ASSERT_TRUE(triangulateTwoViews(Eigen::Vector2d(0, 0), Eigen::Vector2d(-0.25, 0), T, y));
    EXPECT_NEAR(y.x(), 0.0, 1e-15);
    EXPECT_NEAR(y.y(), 0.0, 1e-15);
    EXPECT_NEAR(y.z(), 0.25, 1e-15);

    // The shortest accepted baseline.
    Eigen::Vector3d shortBaseline;
    // The observation shrinks with the baseline, 0.001 / 4 = 0.00025, so the depth stays 4.
    EXPECT_TRUE(triangulateTwoViews(Eigen::Vector2d(0, 0), Eigen::Vector2d(-0.00025, 0),
        pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.001, 0, 0)), shortBaseline));
    EXPECT_NEAR(shortBaseline.z(), 0.25, 1e-9);
}

TEST(TwoViewTriangulationTest, RefusedGeometryLeavesTheResultAlone) {
    const std::vector<RefusalCase> cases = {
        {"rays meet behind the cameras", {0, 0}, {0.25, 0}, {1, 0, 0}},
        {"baseline below 1e-3", {0, 0}, {-0.25, 0}, {0.0009, 0, 0}},
        {"parallel rays", {0.1, 0.2}, {0.1, 0.2}, {0.3, 0, 0}},
    };
    for (const RefusalCase &c : cases) {
        const Eigen::Vector3d sentinel(7, 8, 9);
        // Refusal must not depend on whether the optional derivative outputs are requested, and y
        // must keep its sentinel in both modes.
        for (const bool derivatives : {false, true}) {
            Eigen::Vector3d y = sentinel;
            Eigen::Matrix3d C;
            Eigen::Matrix<double, 3, 4> J;
            EXPECT_FALSE(triangulateTwoViews(c.z1, c.z2, pose(Eigen::Matrix3d::Identity(), c.t), y,
                derivatives ? &C : nullptr, derivatives ? &J : nullptr))
                << c.name;
            EXPECT_EQ(y, sentinel) << c.name;
        }
    }
}

TEST(TwoViewTriangulationTest, RecoversPointsAndDerivativesOfGeneralPoses) {
    test_support::SyntheticGeometry random(3);
    int checked = 0;
    for (int trial = 0; trial < 50; ++trial) {
        const Eigen::Matrix3d R = random.rotation(0.3);
        const Eigen::Vector3d t = random.translation(0.05, 0.5);
        const Eigen::Matrix4d T = pose(R, t);
        // A point in camera 1 that camera 2 (at t, axes R) also sees in front of it.
        Eigen::Vector3d X = random.pointInFrontOfCamera(1.0, 8.0, 0.5);
        const Eigen::Vector3d inSecond = R.transpose() * (X - t);
        if (inSecond.z() < 0.5) continue;
        const Eigen::Vector2d z1 = test_support::project(X), z2 = test_support::project(inSecond);

        Eigen::Vector3d y, yPlain;
        Eigen::Matrix3d C;
        Eigen::Matrix<double, 3, 4> J;
        ASSERT_TRUE(triangulateTwoViews(z1, z2, T, y, &C, &J)) << trial;
        ASSERT_TRUE(triangulateTwoViews(z1, z2, T, yPlain)) << trial;
        EXPECT_EQ(y, yPlain);
        EXPECT_NEAR(y.x(), X.x() / X.z(), 1e-9);
        EXPECT_NEAR(y.y(), X.y() / X.z(), 1e-9);
        EXPECT_NEAR(y.z(), 1.0 / X.z(), 1e-9);

        // J has one column for each observed coordinate, z1 before z2, so the stacked vector must
        // keep that order. T stays fixed here and is not differentiated.
        const auto f = [&](const Eigen::VectorXd &obs) -> Eigen::VectorXd {
            Eigen::Vector3d out;
            triangulateTwoViews(obs.head<2>(), obs.tail<2>(), T, out);
            return out;
        };
        Eigen::Vector4d observations;
        observations << z1, z2;
        EXPECT_TRUE(test_support::jacobianMatches(J, f, observations, 1e-5)) << trial;
        EXPECT_TRUE(C.isApprox(J * J.transpose()));
        ++checked;
    }
    // Poses that bring the point closer than 0.5 to the second camera are skipped; this bound
    // keeps the loop from passing with hardly any trial checked.
    EXPECT_GT(checked, 40);
}

} // namespace
