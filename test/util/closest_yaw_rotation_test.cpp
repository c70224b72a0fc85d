/*
 * Verifies the projection of a rotation matrix onto the nearest pure rotation about z, first on
 * inputs whose yaw is known and then by comparing the result with neighbouring yaw angles.
 */
#include "util/closest_yaw_rotation.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

namespace {

TEST(ClosestYawRotationTest, KeepsOnlyTheRotationAboutZ) {
    const Eigen::Matrix3d yaw = Eigen::AngleAxisd(2.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_TRUE(util::closestYawRotation(yaw).isApprox(yaw, 1e-15));

    // A small tilt on top of the yaw leaves the yaw angle unchanged.
    const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    // The tilt about x scales the second column's x and y entries by cos(0.2). Numerator and
    // denominator of the best yaw's tangent both gain the factor 1 + cos(0.2), so the angle stays
    // 2.5.
    const Eigen::Matrix3d result = util::closestYawRotation(yaw * tilt);
    EXPECT_TRUE(result.isApprox(yaw, 1e-12)) << result;
    EXPECT_EQ(result.row(2), Eigen::RowVector3d(0, 0, 1));
    EXPECT_EQ(result.col(2), Eigen::Vector3d(0, 0, 1));
}

TEST(ClosestYawRotationTest, MaximisesTheTraceAgainstAGeneralRotation) {
    // The closest rotation about z maximises trace(Y^T R) over the yaw angle.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(1.3, Eigen::Vector3d(0.6, -0.8, 0.5).normalized()).toRotationMatrix();
    const Eigen::Matrix3d Y = util::closestYawRotation(R);
    EXPECT_TRUE((Y.transpose() * Y).isApprox(Eigen::Matrix3d::Identity(), 1e-15));
    const double yaw = std::atan2(Y(1, 0), Y(0, 0));
    const double best = (Y.transpose() * R).trace();
    // The trace varies with yaw as a single cosine plus a constant. The small steps catch a
    // slightly wrong angle, the large ones a result on the wrong side.
    for (double delta : {-1e-3, 1e-3, -0.5, 0.5}) {
        const Eigen::Matrix3d other = Eigen::AngleAxisd(yaw + delta, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        EXPECT_GT(best, (other.transpose() * R).trace()) << delta;
    }
}

} // namespace
