#ifndef VEXOLAN_API_CONVERSIONS_HPP
#define VEXOLAN_API_CONVERSIONS_HPP

// Conversions between the public value types and the engine's own. Public
// matrices are row-major nested arrays, Eigen's are column-major; public
// quaternions are x, y, z, w, the engine's w, x, y, z.

#include <array>
#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "tracker/track.hpp"
#include "vexolan/input_frame.hpp"
#include "vexolan/types.hpp"

namespace api {

// Row-major public matrices.
using Array3x3 = std::array<std::array<double, 3>, 3>;
using Array4x4 = std::array<std::array<double, 4>, 4>;

vexolan::Vector3d toVector3d(const Eigen::Vector3d &v);
Array3x3 toArray3x3(const Eigen::Matrix3d &m);
Eigen::Matrix3d fromArray3x3(const Array3x3 &a);
Array4x4 toArray4x4(const Eigen::Matrix4d &m);
Eigen::Matrix4d fromArray4x4(const Array4x4 &a);
// Reorders the w-first quaternion (w, x, y, z) to the public (x, y, z, w); numbers unchanged.
vexolan::Quaternion toPublicQuaternion(const Eigen::Vector4d &q);
// Reorders the public quaternion to w first; numbers unchanged.
Eigen::Vector4d toWFirstQuaternion(const vexolan::Quaternion &q);
// A public pose from an odometry pose, whose orientation is the conjugate of the
// public local-to-world orientation: (x, y, z, w) = (-x, -y, -z, w).
vexolan::Pose toPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation);

// Pre-tracked features as tracker records: `tracks` is cleared and refilled with
// one record per feature, carrying its id and pixel (slot 1 unset at (-1, -1) for
// a monocular feature) and nothing else; the frame input sets cameras and statuses.
void monoFeaturesToTracks(const vexolan::MonocularFeature *features, std::size_t count,
    std::vector<tracker::Track> &tracks);
void stereoFeaturesToTracks(const vexolan::StereoFeature *features, std::size_t count,
    std::vector<tracker::Track> &tracks);

// diag(horizontal^2, horizontal^2, vertical^2): a covariance in square metres from
// accuracies in metres.
Array3x3 accuracyToCovariance(double horizontal, double vertical);

} // namespace api

#endif
