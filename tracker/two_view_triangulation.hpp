#ifndef VEXOLAN_TRACKER_TWO_VIEW_TRIANGULATION_HPP
#define VEXOLAN_TRACKER_TWO_VIEW_TRIANGULATION_HPP

#include <Eigen/Core>

namespace odometry {

// Triangulates one point seen in two calibrated views by the sine rule.
// z1 and z2 are normalized image points of views 1 and 2; secondToFirst is the
// pose of camera 2 in camera 1's frame (rotation block: camera-2 directions to
// camera-1 directions; last column: camera 2's centre; last row not read).
// On success y holds the point in inverse-depth form (x/z, y/z, 1/z) in camera
// 1's frame. Fails for a baseline shorter than 1e-3, parallel rays, a point not
// in front of both cameras, or a non-finite result. covariance and jacobian are
// both null or both given; with them, jacobian = dy/d(x1, y1, x2, y2) and
// covariance = J J^T, and both must be finite too. y is left alone when the
// geometry is refused, and written once the point exists.
bool triangulateTwoViews(const Eigen::Vector2d &z1, const Eigen::Vector2d &z2, const Eigen::Matrix4d &secondToFirst,
    Eigen::Vector3d &y, Eigen::Matrix3d *covariance = nullptr, Eigen::Matrix<double, 3, 4> *jacobian = nullptr);

} // namespace odometry

#endif
