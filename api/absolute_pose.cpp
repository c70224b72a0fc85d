/*
 * Turns an absolute pose of the output point into the IMU sample that the odometry takes. The
 * quaternion is checked before the sample is touched, so a refused pose leaves the sample as it
 * was. Position and orientation are then both taken from the moved pose, while time, covariance
 * and variance keep the given values.
 */
#include "api/absolute_pose.hpp"

#include <cmath>

namespace api {

bool absolutePoseSample(const vexolan::Pose &pose, const Array3x3 &positionCovariance, double orientationVariance,
    const Eigen::Matrix4d &imuToOutput, odometry::SampleSync::PoseSample &sample) {
    const vexolan::Quaternion &q = pose.orientation;
    // A quaternion of length 1.0005 passes and keeps that length when no move follows; one of
    // 1.002 is refused.
    const double length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // The negated test also refuses NaN.
    if (!std::isfinite(length) || !(std::abs(length - 1) < 0.001)) return false;

    vexolan::Pose imuPose = pose;
    if (imuToOutput != Eigen::Matrix4d::Identity()) {
        // The given pose is the output point's; the IMU's follows through imuToOutput.
        imuPose = vexolan::Pose::fromMatrix(pose.time, toArray4x4(fromArray4x4(pose.asMatrix()) * imuToOutput));
    }
    sample.time = pose.time;
    sample.position = Eigen::Vector3d(imuPose.position.x, imuPose.position.y, imuPose.position.z);
    sample.orientation = toWFirstQuaternion(imuPose.orientation);
    sample.positionCovariance = fromArray3x3(positionCovariance);
    sample.orientationVariance = orientationVariance;
    return true;
}

} // namespace api
