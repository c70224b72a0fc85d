#ifndef VEXOLAN_API_ABSOLUTE_POSE_HPP
#define VEXOLAN_API_ABSOLUTE_POSE_HPP

#include <Eigen/Core>

#include "api/conversions.hpp"
#include "odometry/sample_sync.hpp"
#include "vexolan/types.hpp"

namespace api {

// The odometry's pose sample for an absolute pose of the output point: the
// pose moves to the IMU through imuToOutput (pose matrix times imuToOutput,
// skipped when imuToOutput is exactly the identity) and its quaternion is
// reordered w first without normalising it. False, and the pose is to be dropped,
// when the quaternion is not finite or its length differs from 1 by 0.001 or more.
bool absolutePoseSample(const vexolan::Pose &pose, const Array3x3 &positionCovariance, double orientationVariance,
    const Eigen::Matrix4d &imuToOutput, odometry::SampleSync::PoseSample &sample);

} // namespace api

#endif
