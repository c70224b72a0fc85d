#ifndef VEXOLAN_SLAM_CAMERA_PROJECTION_HPP
#define VEXOLAN_SLAM_CAMERA_PROJECTION_HPP

#include <functional>

#include <Eigen/Core>

namespace slam {
namespace optimization {

// A camera model's projection with intrinsics given by the optimiser: (normalized
// point, the N intrinsics, output image point, optional d output / d normalized
// (2x2), optional d output / d intrinsics (2xN, column-major, 2N doubles)).
// Returns false when the point cannot be projected.
using CameraProjection = std::function<bool(const Eigen::Vector2d &normalized, const double *intrinsics,
    Eigen::Vector2d &output, Eigen::Matrix2d *outputByNormalized, double *outputByIntrinsics)>;

} // namespace optimization
} // namespace slam

#endif
