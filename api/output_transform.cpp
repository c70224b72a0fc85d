/*
 * Carries IMU poses and motion over to another point fixed on the same rigid body. The constructor
 * derives the lever and two shortcuts once: an exact identity lets toOutputPose skip the matrix
 * work, and a negligible lever lets transferMotion copy its inputs. The two flags are independent,
 * so a pure rotation changes poses but leaves velocity and acceleration as they are.
 */
#include "api/output_transform.hpp"

#include <cmath>

#include "api/conversions.hpp"
#include "util/quaternion_math.hpp"

namespace api {

OutputTransform::OutputTransform(const Eigen::Matrix4d &imuToOutput)
    : imuToOutput(imuToOutput), identity(imuToOutput == Eigen::Matrix4d::Identity()) {
    const Eigen::Vector3d t = imuToOutput.topRightCorner<3, 1>();
    // Compares the squared length, so offsets under a micrometre (1e-6 m) count as none.
    hasLever = t.squaredNorm() >= 1e-12;
    // The output origin x solves R x + t = 0, and the transpose stands in for the inverse because
    // R is a rotation. With R the identity and t = (0, 0, -0.1) the lever is (0, 0, 0.1).
    lever = -imuToOutput.topLeftCorner<3, 3>().transpose() * t;
}

vexolan::Pose OutputTransform::toOutputPose(double time, const Eigen::Vector3d &position,
    const Eigen::Vector4d &orientation) const {
    if (identity) return toPose(time, position, orientation);
    // imuToOutput T(p, q)^-1 is the inverse of the output point's pose matrix T(p, q) imuToOutput^-1.
    const Eigen::Matrix4d outputToWorldInverse = util::inversePoseMatrixTimes(position, orientation, imuToOutput);
    Eigen::Vector3d outputPosition;
    Eigen::Vector4d outputOrientation;
    util::relativePoseFromMatrices(outputToWorldInverse, outputPosition, outputOrientation, Eigen::Matrix4d::Identity());
    return toPose(time, outputPosition, outputOrientation);
}

void OutputTransform::transferMotion(const Eigen::Vector3d &velocity, const Eigen::Vector3d &acceleration,
    const Eigen::Vector3d &angularVelocity, const Eigen::Vector4d &orientation, vexolan::Vector3d &outputVelocity,
    vexolan::Vector3d &outputAcceleration) const {
    outputVelocity = toVector3d(velocity);
    outputAcceleration = toVector3d(acceleration);
    if (!hasLever) return;
    const Eigen::Matrix3d localToWorld = util::quaternionToRotationMatrix(orientation).transpose();
    const Eigen::Vector3d r = localToWorld * lever;
    // With angular velocity (0, 0, 2) and r = (1, 0, 0) this is (0, 2, 0); the centripetal factor
    // is then 4 / 1, which takes 4 off the x acceleration.
    const Eigen::Vector3d tangential = angularVelocity.cross(r);
    outputVelocity = toVector3d(velocity + tangential);
    // An orientation that is not yet estimated (all zero) leaves no lever to turn
    // about; the centripetal term would be 0/0.
    const double leverSquared = r.squaredNorm();
    if (leverSquared > 0) outputAcceleration = toVector3d(acceleration - (tangential.squaredNorm() / leverSquared) * r);
}

bool isFinite(const vexolan::Pose &pose) {
    const double values[] = {pose.position.x, pose.position.y, pose.position.z, pose.orientation.x,
        pose.orientation.y, pose.orientation.z, pose.orientation.w};
    for (double value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

} // namespace api
