#ifndef VEXOLAN_UTIL_CLOSEST_YAW_ROTATION_HPP
#define VEXOLAN_UTIL_CLOSEST_YAW_ROTATION_HPP

#include <Eigen/Core>

namespace util {

// The rotation about the z axis closest to R: angle atan2(R10 - R01, R00 + R11).
Eigen::Matrix3d closestYawRotation(const Eigen::Matrix3d &R);

} // namespace util

#endif
