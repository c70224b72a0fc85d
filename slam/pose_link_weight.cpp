/*
 * Prepares weights and local frames for the residuals of a pose least-squares problem. The three
 * public functions are independent of each other and keep no state between calls. Each has a
 * fallback for input that leaves a direction or scale undefined: zero rows, an identity rotation
 * or zero vectors.
 */
#include "slam/pose_link_weight.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "util/error.hpp"

namespace slam {
namespace {

bool hasInfinity(const Eigen::MatrixXd &m) { return (m.array().abs() == std::numeric_limits<double>::infinity()).any(); }

} // namespace

Eigen::Matrix<float, 6, 6> poseLinkSqrtInformation(const float *uncertainty, float s, float t) {
    // Starts from zero so that a block with an infinite or unusable covariance just stays
    // unfilled.
    Eigen::Matrix<float, 6, 6> W = Eigen::Matrix<float, 6, 6>::Zero();
    const Eigen::Matrix3d orientation = Eigen::Map<const Eigen::Matrix3f>(uncertainty).cast<double>();
    const Eigen::Matrix3d position = Eigen::Map<const Eigen::Matrix3f>(uncertainty + 9).cast<double>();
    const double ss = double(s) * double(s), tt = double(t) * double(t);
    bool degenerate = false;
    // NaN is tested before infinity, so a block holding both counts as degenerate and warns.
    if (orientation.hasNaN()) {
        degenerate = true;
    } else if (!hasInfinity(orientation)) {
        const double norm = orientation.norm();
        if (norm > 0) {
            // The input puts orientation first, but its rows go last in W. With t = 1 and
            // covariance diag(0.03, 0.04, 0) the norm is 0.05 and the weight sqrt(20), about 4.47,
            // on all three axes.
            W.bottomRightCorner<3, 3>().diagonal().setConstant(float(std::sqrt(tt / norm)));
        } else {
            degenerate = true;
        }
    }
    if (position.hasNaN()) {
        degenerate = true;
    } else if (!hasInfinity(position)) {
        const Eigen::LLT<Eigen::Matrix3d> llt(position / ss);
        const Eigen::Matrix3d L = llt.matrixL();
        if (llt.info() == Eigen::Success && (L.diagonal().array() > 0).all()) {
            W.topLeftCorner<3, 3>() = L.triangularView<Eigen::Lower>().solve(Eigen::Matrix3d::Identity()).cast<float>();
        } else {
            degenerate = true;
        }
    }
    if (degenerate) VEXOLAN_WARN_ONCE("a pose uncertainty is zero, indefinite or not a number; its residuals get no weight");
    return W;
}

void depthObservationFrame(
    const Eigen::Vector2f &n, float depth, float minimum, Eigen::Matrix3f &rayRotation, float &inverseDepth) {
    Eigen::Vector3f ray(n.x(), n.y(), 1);
    if (ray.squaredNorm() > 0) ray.normalize();
    // This is z cross ray, whose length is the sine of the angle between them; turning by -theta
    // about it brings the ray onto z. For n = (1, 0) it is a turn of -45 degrees about y. Since
    // the ray has positive z, the angle stays below 90 degrees and asin is unambiguous.
    const Eigen::Vector3f c(-ray.y(), ray.x(), 0);
    const float theta = std::asin(std::min(c.norm(), 1.0f));
    // Near the optical axis c shrinks to zero and gives no reliable rotation axis.
    rayRotation = std::abs(theta) <= 0.001f ? Eigen::Matrix3f::Identity()
                                            : Eigen::AngleAxisf(-theta, c.normalized()).toRotationMatrix();
    inverseDepth = 1 / std::max(depth, minimum);
}

void perpendicularBasis(const Eigen::Vector3f &g, Eigen::Vector3f &u, Eigen::Vector3f &v) {
    const Eigen::Vector3f a = g.cwiseAbs();
    Eigen::Vector3f axis = Eigen::Vector3f::UnitZ();
    if (a.x() <= a.y() && a.x() <= a.z()) {
        axis = Eigen::Vector3f::UnitX();
    } else if (a.y() <= a.x() && a.y() <= a.z()) {
        axis = Eigen::Vector3f::UnitY();
    }
    // Crossing with the axis least aligned with g keeps the product well away from zero. For g =
    // (0, 0, 1) the tie goes to x, giving u = (0, 1, 0) and v = (-1, 0, 0). v has the length of g,
    // and a zero g leaves both vectors zero.
    u = g.cross(axis);
    if (u.squaredNorm() > 0) u.normalize();
    v = g.cross(u);
}

} // namespace slam
