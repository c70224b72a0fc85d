/*
 * Computes the rotation about the z axis that lies closest to a given rotation in the
 * least-squares sense.
 */
#include "util/closest_yaw_rotation.hpp"

#include <cmath>

namespace util {

Eigen::Matrix3d closestYawRotation(const Eigen::Matrix3d &R) {
    // A pure 90 degree yaw gives atan2(2, 0).
    const double yaw = std::atan2(R(1, 0) - R(0, 1), R(0, 0) + R(1, 1));
    const double c = std::cos(yaw);
    const double s = std::sin(yaw);
    Eigen::Matrix3d result;
    result << c, -s, 0, s, c, 0, 0, 0, 1;
    return result;
}

} // namespace util
