#ifndef VEXOLAN_ODOMETRY_TRIANGULATION_ANCHOR_HPP
#define VEXOLAN_ODOMETRY_TRIANGULATION_ANCHOR_HPP

#include <Eigen/Core>

#include "odometry/visual_update_solver.hpp"

namespace odometry {

// Two views of a track: the anchor, in whose camera the point is returned, and a partner.
struct AnchorPair {
    // Camera of the anchor view; its lever arm is not read (centres move with the position only).
    const CameraPoseRecord *anchorCamera = nullptr;
    // Camera of the partner view.
    const CameraPoseRecord *partnerCamera = nullptr;
    // Normalized coordinates of the anchor observation.
    const Eigen::Vector2d *anchorObservation = nullptr;
    // Normalized coordinates of the partner observation.
    const Eigen::Vector2d *partnerObservation = nullptr;
    // Image velocity of the anchor observation, 1/s; read only for the time-offset column.
    const Eigen::Vector2d *anchorVelocity = nullptr;
    // Image velocity of the partner observation, 1/s.
    const Eigen::Vector2d *partnerVelocity = nullptr;
    // Fill the Jacobian.
    bool computeDerivatives = false;
    // Fill the Jacobian's time-offset column.
    bool estimateTimeOffset = false;
};

// The point on the anchor ray whose depth, together with the partner depth,
// best explains the baseline in the least-squares sense, in anchor camera
// coordinates. With derivatives, jacobian is d point / d(anchor position,
// anchor quaternion w x y z, partner position, partner quaternion, time offset).
// No status: the caller judges the depth (zero baseline gives the anchor centre).
Eigen::Vector3d triangulateInAnchorFrame(const AnchorPair &pair, Eigen::Matrix<double, 3, 15> *jacobian);

// The Moore-Penrose pseudo-inverse of a 3x2 matrix.
Eigen::Matrix<double, 2, 3> leastSquaresInverse3x2(const Eigen::Matrix<double, 3, 2> &A);

// Directional derivative of the pseudo-inverse X of A along dA (for constant rank).
Eigen::Matrix<double, 2, 3> pseudoInverseDerivative(const Eigen::Matrix<double, 3, 2> &A,
    const Eigen::Matrix<double, 2, 3> &X, const Eigen::Matrix<double, 3, 2> &dA);

} // namespace odometry

#endif
