/*
 * Recovers a camera pose whose rotation has one unknown angle about a given axis.
 * UprightPoseFromTwoPoints picks the bearing that serves as reference, solveWithReference reduces
 * the two depths to one quadratic, and poseFromDepths turns an accepted depth pair into a
 * quaternion and a translation.
 */
#include "theia/upright_two_point_pose.hpp"

#include "theia/polynomial.hpp"

#include <Eigen/Geometry>

#include <cmath>

namespace theia {
namespace {

// Below this |axis . bearing| a bearing cannot serve as the reference of the depth relation.
constexpr double kPerpendicularLimit = 1e-9;

// Rotation about the axis that turns X1 - X2 into the observed difference q.
void poseFromDepths(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1, const Eigen::Vector3d &point2,
                    const Eigen::Vector3d &bearing1, const Eigen::Vector3d &bearing2, double depth1, double depth2,
                    Eigen::Vector4d *rotation, Eigen::Vector3d *translation) {
    // k points along the part of m perpendicular to the axis and n a quarter turn ahead of it, so
    // theta is the turn from m to q: axis (0,0,1), m (1,0,0) and q (0,1,0) give atan2(1, 0), 90
    // degrees. With m parallel to the axis, n and k stay zero and turning leaves m unchanged.
    const Eigen::Vector3d m = point1 - point2;
    Eigen::Vector3d n = axis.cross(m);
    if (n.squaredNorm() > 0) n.normalize();
    const Eigen::Vector3d q = depth1 * bearing1 - depth2 * bearing2;
    Eigen::Vector3d k = n.cross(axis);
    if (k.squaredNorm() > 0) k.normalize();
    const double theta = std::atan2(n.dot(q), k.dot(q));
    const double s = std::sin(theta / 2);
    *rotation = Eigen::Vector4d(s * axis.x(), s * axis.y(), s * axis.z(), std::cos(theta / 2));

    // Rotates point1 by the unit quaternion directly; the translation then puts it at depth1 *
    // bearing1.
    const Eigen::Vector3d v = rotation->head<3>();
    const double w = (*rotation)(3);
    const Eigen::Vector3d twiceCross = 2.0 * v.cross(point1);
    const Eigen::Vector3d rotated = point1 + w * twiceCross + v.cross(twiceCross);
    *translation = depth1 * bearing1 - rotated;
}

// The rotation keeps the component along the axis (lambda1 = c + t lambda2) and
// lengths (|lambda1 f1 - lambda2 f2| = |X1 - X2|), which leaves a quadratic in lambda2.
int solveWithReference(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1, const Eigen::Vector3d &point2,
                       const Eigen::Vector3d &bearing1, const Eigen::Vector3d &bearing2,
                       Eigen::Vector4d rotations[2], Eigen::Vector3d translations[2]) {
    const double d = axis.dot(bearing1);
    const double t = axis.dot(bearing2) / d;
    const double g = bearing1.dot(bearing2);
    const double c = axis.dot(point1 - point2) / d;
    const double lengthSq = (point1 - point2).squaredNorm();

    // Axis (0,0,1), bearings (0.6,0,0.8) and (0,0,1) and X1 - X2 = (3,0,0) give t = 1.25, c = 0
    // and 0.5625 x² - 9 = 0: of the depths 4 and -4 only 4 passes, with depth1 = 5.
    double depths2[2];
    const int rootCount =
        QuadraticRootsRealParts((t - 2.0 * g) * t + 1.0, (t - g) * 2.0 * c, c * c - lengthSq, depths2);
    int count = 0;
    for (int i = 0; i < rootCount; ++i) {
        const double depth2 = depths2[i];
        const double depth1 = depth2 * t + c;
        // The negated test also skips NaN depths; count advances only for accepted pairs, which
        // keeps the output slots contiguous.
        if (!(depth2 > 0.0 && depth1 > 0.0)) continue;
        poseFromDepths(axis, point1, point2, bearing1, bearing2, depth1, depth2, &rotations[count],
                       &translations[count]);
        ++count;
    }
    return count;
}

} // namespace

int UprightPoseFromTwoPoints(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1,
                             const Eigen::Vector3d &point2, const Eigen::Vector3d &bearing1,
                             const Eigen::Vector3d &bearing2, Eigen::Vector4d rotations[2],
                             Eigen::Vector3d translations[2]) {
    // The depth relation divides by axis . bearing1. Swapping both pairs only relabels the points,
    // so the pose needs no conversion back.
    if (std::abs(axis.dot(bearing1)) < kPerpendicularLimit) {
        if (std::abs(axis.dot(bearing2)) > kPerpendicularLimit) {
            return solveWithReference(axis, point2, point1, bearing2, bearing1, rotations, translations);
        }
        return 0;
    }
    return solveWithReference(axis, point1, point2, bearing1, bearing2, rotations, translations);
}

} // namespace theia
