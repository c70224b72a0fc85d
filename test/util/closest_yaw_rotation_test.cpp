#include "util/closest_yaw_rotation.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace {

TEST(ClosestYawRotationTest, KeepsOnlyTheRotationAboutZ) {
    const Eigen::Matrix3d yaw = Eigen::AngleAxisd(2.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_TRUE(util::closestYawRotation(yaw).isApprox(yaw, 1e-15));

    // A small tilt on top of the yaw leaves the yaw angle unchanged.
    const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const Eigen::Matrix3d result = util::closestYawRotation(yaw * tilt);
    EXPECT_TRUE(result.isApprox(yaw, 1e-12)) << result;
    EXPECT_EQ(result.row(2), Eigen::RowVector3d(0, 0, 1));
    EXPECT_EQ(result.col(2), Eigen::Vector3d(0, 0, 1));
}

} // namespace
