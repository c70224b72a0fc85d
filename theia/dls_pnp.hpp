#ifndef VEXOLAN_THEIA_DLS_PNP_HPP
#define VEXOLAN_THEIA_DLS_PNP_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace theia {

// Direct least-squares perspective-n-point (Hesch and Roumeliotis, 2011): every real
// stationary point of the algebraic cost that keeps all world points in front of the
// camera is appended as a candidate (q, t) mapping a world point p to R(q) * p + t.
// imagePoints are normalized (z = 1) points, index for index with worldPoints, at least
// three of them and not all on one ray. randomVector holds four draws in [-1, 1] for the
// linear form that separates the roots. The quaternions all have w > 0, so a half-turn
// cannot be returned. Between 0 and 27 candidates are appended; the vectors are not cleared.
void DirectLeastSquaresPnp(
    const std::vector<Eigen::Vector2d> &imagePoints,
    const std::vector<Eigen::Vector3d> &worldPoints,
    const Eigen::Vector4d &randomVector,
    std::vector<Eigen::Quaterniond> *rotations,
    std::vector<Eigen::Vector3d> *translations);

} // namespace theia

#endif
