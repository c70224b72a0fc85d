#ifndef VEXOLAN_SLAM_POSE_LINK_WEIGHT_HPP
#define VEXOLAN_SLAM_POSE_LINK_WEIGHT_HPP

#include <Eigen/Core>

namespace slam {

// The square-root information W (WᵀW = M⁻¹) of a pose link, loop closure or pose
// prior from its 18 uncertainty floats: the first nine the orientation
// covariance, the last nine the position covariance, both column order. Position
// rows: L⁻¹ with L the lower Cholesky factor of the position covariance / s²
// (lower triangular, so zeroing row 2 frees the height alone). Orientation rows:
// sqrt(t² / ‖orientation covariance‖_F) I. An infinite variance weighs nothing; a
// zero, indefinite or NaN block gives zero rows and a warning.
Eigen::Matrix<float, 6, 6> poseLinkSqrtInformation(const float *uncertainty, float s, float t);

// The rotation that turns the ray of the normalized point n onto the z axis, and
// the inverse depth 1 / max(depth, minimum), of a reprojection with depth.
void depthObservationFrame(
    const Eigen::Vector2f &n, float depth, float minimum, Eigen::Matrix3f &rayRotation, float &inverseDepth);

// Two directions perpendicular to g and to each other, for a gravity prior: u = g
// times the coordinate axis along which g is smallest (normalised), v = g × u.
void perpendicularBasis(const Eigen::Vector3f &g, Eigen::Vector3f &u, Eigen::Vector3f &v);

} // namespace slam

#endif
