#ifndef VEXOLAN_API_OUTPUT_TRANSFORM_HPP
#define VEXOLAN_API_OUTPUT_TRANSFORM_HPP

#include <Eigen/Core>

#include "vexolan/types.hpp"

namespace api {

// Moves odometry poses and motion from the IMU to the output point given by the
// calibration's imuToOutput transform, and into the public conventions.
class OutputTransform {
public:
    explicit OutputTransform(const Eigen::Matrix4d &imuToOutput);

    // Poses pass unchanged only when imuToOutput is exactly the identity.
    bool isIdentity() const { return identity; }

    // The public pose of the output point for the odometry pose (position,
    // w-first orientation) of the IMU: the pose matrix times imuToOutput^-1, with
    // the orientation conjugated into the public local-to-world quaternion.
    vexolan::Pose toOutputPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) const;

    // Velocity and acceleration of the output point from those of the IMU, for a
    // rigid body turning at angularVelocity (world frame) with the given odometry
    // orientation: v + w x r and the centripetal a - (|w x r|^2 / |r|^2) r, r
    // being the lever from the IMU to the output point in world coordinates.
    void transferMotion(const Eigen::Vector3d &velocity, const Eigen::Vector3d &acceleration,
        const Eigen::Vector3d &angularVelocity, const Eigen::Vector4d &orientation, vexolan::Vector3d &outputVelocity,
        vexolan::Vector3d &outputAcceleration) const;

private:
    Eigen::Matrix4d imuToOutput;
    bool identity;
    // The output point in IMU coordinates, when it is not at the IMU.
    Eigen::Vector3d lever;
    bool hasLever;
};

// Every position and orientation component of the pose is finite.
bool isFinite(const vexolan::Pose &pose);

} // namespace api

#endif
