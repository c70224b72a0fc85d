#ifndef VEXOLAN_THEIA_UPRIGHT_TWO_POINT_POSE_HPP
#define VEXOLAN_THEIA_UPRIGHT_TWO_POINT_POSE_HPP

#include <Eigen/Core>

namespace theia {

// Minimal pose of a camera whose rotation is known up to an angle about the unit
// axis (the same coordinates in the point and the camera frame), from two points
// and their unit bearings. Each solution (R, T) satisfies R * Xi + T = lambda_i * fi
// with both depths positive; rotations are quaternions (x, y, z, w). Returns the
// number of solutions (0, 1 or 2) written to slots 0 .. count - 1.
int UprightPoseFromTwoPoints(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1,
                             const Eigen::Vector3d &point2, const Eigen::Vector3d &bearing1,
                             const Eigen::Vector3d &bearing2, Eigen::Vector4d rotations[2],
                             Eigen::Vector3d translations[2]);

} // namespace theia

#endif
