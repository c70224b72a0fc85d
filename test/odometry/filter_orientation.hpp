#ifndef VEXOLAN_TEST_ODOMETRY_FILTER_ORIENTATION_HPP
#define VEXOLAN_TEST_ODOMETRY_FILTER_ORIENTATION_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

// The filter's orientation is a quaternion q, w first, whose R(q) maps world into IMU.
namespace filter_orientation {

// The IMU-to-world rotation of a filter orientation: the transpose of R(q).
inline Eigen::Matrix3d imuToWorld(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix().transpose();
}

// The filter orientation of an IMU-to-world rotation.
inline Eigen::Vector4d fromImuToWorld(const Eigen::Matrix3d &imuToWorld) {
    const Eigen::Quaterniond q(imuToWorld.transpose());
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

} // namespace filter_orientation

#endif
