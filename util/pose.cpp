/*
 * Converts, chains and inverts rigid poses held as a position and a quaternion.
 */
#include "util/pose.hpp"

namespace util {

template struct SE3<double, double>;

Pose poseFromMatrix(const Eigen::Matrix4d &matrix) {
    const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>();
    Eigen::Quaterniond orientation(rotation);
    if (orientation.squaredNorm() > 0) orientation.normalize();
    return Pose(matrix.topRightCorner<3, 1>(), orientation);
}

Pose composePoses(const Pose &a, const Pose &b) {
    // Follows from Ra (Rb x + pb) + pa.
    return Pose(a.position + a.orientation * b.position, a.orientation * b.orientation);
}

Pose composePosesWithFloat(const Pose &a, const PoseF &b) {
    return composePoses(a, Pose(b.position.cast<double>(), b.orientation.cast<double>()));
}

Pose invertPose(const Pose &a) {
    // The conjugate is the inverse rotation only for a unit quaternion. A 90 degree turn about z
    // at (1, 0, 0) inverts to position (0, 1, 0).
    const Eigen::Quaterniond conjugate = a.orientation.conjugate();
    return Pose(-(conjugate * a.position), conjugate);
}

} // namespace util
