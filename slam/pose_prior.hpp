#ifndef VEXOLAN_SLAM_POSE_PRIOR_HPP
#define VEXOLAN_SLAM_POSE_PRIOR_HPP

#include <Eigen/Core>

namespace slam {

// An absolute pose prior for the SLAM back end, expressed at a time of the odometry trail.
struct PosePrior {
    // 1 for an absolute pose prior, 0 when none could be made.
    int kind = 0;
    // Seconds: the time the prior refers to.
    double time = 0;
    // World frame, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // Square metres.
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    // Whether orientation and orientationCovariance mean anything.
    bool hasOrientation = false;
    // Local to world, stored x, y, z, w.
    Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
    // Radians squared.
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
    // A transform the SLAM side composes with the prior; the identity from the odometry.
    Eigen::Matrix4f matrix = Eigen::Matrix4f::Identity();
};

} // namespace slam

#endif
