#ifndef VEXOLAN_THEIA_THREE_POINT_POSE_HPP
#define VEXOLAN_THEIA_THREE_POINT_POSE_HPP

#include <Eigen/Core>

#include <vector>

namespace theia {

// Minimal absolute pose from three normalized image points (on the plane z = 1) and
// the world points they observe. Each candidate (R, t) maps a world point into the
// camera frame as R * P + t. On success both outputs hold exactly one entry per
// root of the quartic, in root order (four for a non-degenerate input; complex roots
// count by their real part). Nearly collinear world points (a triangle whose height
// is below a thousandth of its longest side, whatever its size) return false with
// the outputs untouched; when the root finder yields no roots both outputs are emptied and the
// result is false.
bool ThreePointAbsolutePose(const Eigen::Vector2d imagePoints[3], const Eigen::Vector3d worldPoints[3],
                            std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations);

} // namespace theia

#endif
