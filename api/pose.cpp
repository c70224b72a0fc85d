// Exported members of the public pose types.

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "api/conversions.hpp"
#include "util/quaternion_math.hpp"
#include "vexolan/camera.hpp"

namespace vexolan {

std::array<std::array<double, 4>, 4> Pose::asMatrix() const {
    // The sum-of-squares form keeps the scale of a non-unit quaternion, as documented.
    const Eigen::Matrix3d R = util::quaternionToRotationMatrix(api::toWFirstQuaternion(orientation));
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    matrix.topLeftCorner<3, 3>() = R;
    matrix.topRightCorner<3, 1>() = Eigen::Vector3d(position.x, position.y, position.z);
    return api::toArray4x4(matrix);
}

Pose Pose::fromMatrix(double time, const std::array<std::array<double, 4>, 4> &localToWorld) {
    const Eigen::Matrix4d matrix = api::fromArray4x4(localToWorld);
    // Eigen expects a pure rotation here; with scale or shear in the block the quaternion would
    // not reproduce it. The bottom row of the matrix is not read.
    const Eigen::Quaterniond q(Eigen::Matrix3d(matrix.topLeftCorner<3, 3>()));
    Pose pose;
    pose.time = time;
    pose.position = {matrix(0, 3), matrix(1, 3), matrix(2, 3)};
    pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    return pose;
}

std::array<std::array<double, 4>, 4> CameraPose::getCameraToWorldMatrix() const { return pose.asMatrix(); }

std::array<std::array<double, 4>, 4> CameraPose::getWorldToCameraMatrix() const {
    // A general inverse, so a scaled or sheared block is inverted faithfully too.
    return api::toArray4x4(api::fromArray4x4(pose.asMatrix()).inverse());
}

Vector3d CameraPose::getPosition() const { return pose.position; }

// The camera gives the ray in its own coordinates, and the pose turns it into world axes without
// translating it, since it is a direction. It is turned even when pixelToRay fails, so callers
// must go by the return value. A non-unit orientation also scales the direction, as asMatrix keeps
// that scale.
bool CameraPose::pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const {
    origin = pose.position;
    const bool valid = camera->pixelToRay(pixel, direction);
    const Eigen::Matrix3d R = api::fromArray4x4(pose.asMatrix()).topLeftCorner<3, 3>();
    direction = api::toVector3d(R * Eigen::Vector3d(direction.x, direction.y, direction.z));
    return valid;
}

bool CameraPose::worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const {
    const Eigen::Matrix4d worldToCamera = api::fromArray4x4(getWorldToCameraMatrix());
    // The fourth component 1 lets the translation apply. A point at the camera's own position
    // lands at the origin, up to rounding.
    const Eigen::Vector4d q = worldToCamera * Eigen::Vector4d(point.x, point.y, point.z, 1);
    return camera->rayToPixel(api::toVector3d(q.head<3>()), pixel);
}

} // namespace vexolan
