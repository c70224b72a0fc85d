#include "tracker/two_view_triangulation.hpp"

#include <Eigen/Geometry>

#include <algorithm>

#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

using Derivative = Eigen::Matrix<double, 3, 4>;

Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

// d(a / |a|) for a = (x, y, 1), applied to the two free coordinates, placed in
// the given pair of the four observation columns.
Derivative unitRayDerivative(const Eigen::Vector3d &unit, double norm, int firstColumn) {
    const Eigen::Matrix3d projector = (Eigen::Matrix3d::Identity() - unit * unit.transpose()) / norm;
    Derivative d = Derivative::Zero();
    d.col(firstColumn) = projector.col(0);
    d.col(firstColumn + 1) = projector.col(1);
    return d;
}

} // namespace

bool triangulateTwoViews(const Eigen::Vector2d &z1, const Eigen::Vector2d &z2, const Eigen::Matrix4d &secondToFirst,
    Eigen::Vector3d &y, Eigen::Matrix3d *covariance, Eigen::Matrix<double, 3, 4> *jacobian) {
    const Eigen::Matrix3d R = secondToFirst.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = secondToFirst.block<3, 1>(0, 3);
    if (t.squaredNorm() < 1e-6) return false;

    const Eigen::Vector3d a1(z1.x(), z1.y(), 1.0), a2(z2.x(), z2.y(), 1.0);
    const double n1 = a1.norm(), n2 = a2.norm();
    const Eigen::Vector3d m1 = a1 / n1, m2 = a2 / n2;
    const Eigen::Vector3d d2 = R * m2;

    const Eigen::Vector3d p = d2.cross(m1), q = d2.cross(t), r = m1.cross(t);
    const double l = p.norm(), u = q.norm(), v = r.norm();
    if (l == 0.0) return false;
    const double lambda1 = u / l, lambda2 = v / l;

    // The point must be in front of both cameras: of the four sign choices of
    // the two depths, the positive pair must close the triangle best.
    const auto gap = [&](double s1, double s2) { return (t + s2 * lambda2 * d2 - s1 * lambda1 * m1).squaredNorm(); };
    if (gap(1, 1) > std::min({gap(-1, 1), gap(1, -1), gap(-1, -1)})) return false;

    // (lambda2 P1 + lambda1 P2) / (lambda1 + lambda2) with P1 = lambda1 m1, P2 = t + lambda2 d2.
    const double w = u / (u + v);
    const Eigen::Vector3d sum = d2 + m1;
    const Eigen::Vector3d X = w * (t + lambda2 * sum);
    Eigen::Matrix3d inverseDepthJacobian;
    y = util::inverseDepthProjection(X, inverseDepthJacobian);
    if (!covariance) return y.allFinite();

    const Derivative dm1 = unitRayDerivative(m1, n1, 0);
    const Derivative dd2 = R * unitRayDerivative(m2, n2, 2);
    const Eigen::Matrix<double, 1, 4> dl = p.transpose() / l * (-skew(m1) * dd2 + skew(d2) * dm1);
    const Eigen::Matrix<double, 1, 4> du = q.transpose() / u * (-skew(t) * dd2);
    const Eigen::Matrix<double, 1, 4> dv = r.transpose() / v * (-skew(t) * dm1);
    const Eigen::Matrix<double, 1, 4> dLambda2 = dv / l - v / (l * l) * dl;
    const Eigen::Matrix<double, 1, 4> dw = (v * du - u * dv) / ((u + v) * (u + v));
    const Derivative dX = (t + lambda2 * sum) * dw + w * (sum * dLambda2 + lambda2 * (dd2 + dm1));
    Derivative localJacobian;
    Derivative &J = jacobian ? *jacobian : localJacobian;
    J = inverseDepthJacobian * dX;
    *covariance = J * J.transpose();
    return y.allFinite() && J.allFinite() && covariance->allFinite();
}

} // namespace odometry
