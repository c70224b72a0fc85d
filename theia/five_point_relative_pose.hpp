#ifndef VEXOLAN_THEIA_FIVE_POINT_RELATIVE_POSE_HPP
#define VEXOLAN_THEIA_FIVE_POINT_RELATIVE_POSE_HPP

#include <Eigen/Core>

#include <vector>

namespace theia {

// Every essential matrix E (p2^T E p1 = 0, up to scale and sign) that the
// correspondences of normalized image points allow, at most ten, appended to the
// list. Five correspondences are the minimal case; more are solved in the
// least-squares sense. True when the list holds at least one matrix afterwards;
// false with nothing appended when five correspondences do not have rank 5.
bool FivePointRelativePose(const std::vector<Eigen::Vector2d> &points1, const std::vector<Eigen::Vector2d> &points2,
                           std::vector<Eigen::Matrix3d> *essentialMatrices);

} // namespace theia

#endif
