#include "api/conversions.hpp"

#include <cmath>

namespace api {

vexolan::Vector3d toVector3d(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

Array3x3 toArray3x3(const Eigen::Matrix3d &m) {
    Array3x3 a;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a[i][j] = m(i, j);
    return a;
}

Eigen::Matrix3d fromArray3x3(const Array3x3 &a) {
    Eigen::Matrix3d m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = a[i][j];
    return m;
}

Array4x4 toArray4x4(const Eigen::Matrix4d &m) {
    Array4x4 a;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) a[i][j] = m(i, j);
    return a;
}

Eigen::Matrix4d fromArray4x4(const Array4x4 &a) {
    Eigen::Matrix4d m;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) m(i, j) = a[i][j];
    return m;
}

vexolan::Quaternion toPublicQuaternion(const Eigen::Vector4d &q) { return {q(1), q(2), q(3), q(0)}; }

Eigen::Vector4d toWFirstQuaternion(const vexolan::Quaternion &q) { return {q.w, q.x, q.y, q.z}; }

vexolan::Pose toPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    vexolan::Pose pose;
    pose.time = time;
    pose.position = toVector3d(position);
    pose.orientation = {-orientation(1), -orientation(2), -orientation(3), orientation(0)};
    return pose;
}

Array3x3 accuracyToCovariance(double horizontal, double vertical) {
    Array3x3 covariance{};
    covariance[0][0] = horizontal * horizontal;
    covariance[1][1] = horizontal * horizontal;
    covariance[2][2] = vertical * vertical;
    return covariance;
}

double horizontalUncertainty(const Array3x3 &covariance) {
    const double c00 = covariance[0][0], c01 = covariance[0][1];
    const double c10 = covariance[1][0], c11 = covariance[1][1];
    return std::sqrt(std::sqrt(c00 * c00 + c10 * c10 + c01 * c01 + c11 * c11));
}

} // namespace api
