#ifndef VEXOLAN_UTIL_POSE_HPP
#define VEXOLAN_UTIL_POSE_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

// A rigid transform that maps coordinates of a local frame into its parent
// frame: x_parent = R(orientation) x_local + position. The first scalar is that
// of the position, the second that of the quaternion. Nothing is normalised
// implicitly; normalized() and toMatrix() say where it is.
template <class PositionScalar, class OrientationScalar>
struct SE3 {
    using Vector3 = Eigen::Matrix<PositionScalar, 3, 1>;
    using Quaternion = Eigen::Quaternion<OrientationScalar>;
    using Matrix3 = Eigen::Matrix<OrientationScalar, 3, 3>;

    // Origin of the local frame in the parent frame.
    Vector3 position;
    // Rotation from local to parent coordinates, stored x, y, z, w; unit length expected.
    Quaternion orientation;

    SE3() : position(Vector3::Zero()), orientation(Quaternion::Identity()) {}
    SE3(const Vector3 &position, const Quaternion &orientation)
        : position(position), orientation(orientation) {}

    static SE3 identity() { return SE3(); }

    // Rotation of the stored quaternion as it is (a non-unit quaternion gives
    // Eigen's 1 - 2(...) form, not a scaled rotation).
    Matrix3 rotationMatrix() const { return orientation.toRotationMatrix(); }

    // Copy with a unit quaternion; the zero quaternion stays as it is.
    SE3 normalized() const {
        SE3 result = *this;
        if (orientation.squaredNorm() > 0) result.orientation.normalize();
        return result;
    }

    // [R p; 0 0 0 1] with R from the normalised quaternion.
    Eigen::Matrix<PositionScalar, 4, 4> toMatrix() const {
        Eigen::Matrix<PositionScalar, 4, 4> matrix = Eigen::Matrix<PositionScalar, 4, 4>::Identity();
        matrix.template topLeftCorner<3, 3>() =
            normalized().orientation.toRotationMatrix().template cast<PositionScalar>();
        matrix.template topRightCorner<3, 1>() = position;
        return matrix;
    }

    // R(orientation) point + position.
    Vector3 transformPoint(const Vector3 &point) const { return orientation * point + position; }
    static Vector3 transformPoint(const SE3 &pose, const Vector3 &point) {
        return pose.transformPoint(point);
    }
};

// The double-precision pose of the SLAM side.
using Pose = SE3<double, double>;

extern template struct SE3<double, double>;

// A pose stored in single precision; widened to double before any composition.
struct PoseF {
    // Origin of the local frame in the parent frame.
    Eigen::Vector3f position;
    // Stored x, y, z, w.
    Eigen::Quaternionf orientation;

    PoseF() : position(Eigen::Vector3f::Zero()), orientation(Eigen::Quaternionf::Identity()) {}
    PoseF(const Eigen::Vector3f &position, const Eigen::Quaternionf &orientation)
        : position(position), orientation(orientation) {}
};

// Pose from the upper 3x4 block; the quaternion is normalised when non-zero.
Pose poseFromMatrix(const Eigen::Matrix4d &matrix);
// a ∘ b: first b, then a. Nothing is normalised.
Pose composePoses(const Pose &a, const Pose &b);
// a ∘ b with b widened to double first.
Pose composePosesWithFloat(const Pose &a, const PoseF &b);
// Conjugate orientation (not divided by the norm), position -R^T p.
Pose invertPose(const Pose &a);

} // namespace util

#endif
