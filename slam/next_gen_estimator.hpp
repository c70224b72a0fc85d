#ifndef VEXOLAN_SLAM_NEXT_GEN_ESTIMATOR_HPP
#define VEXOLAN_SLAM_NEXT_GEN_ESTIMATOR_HPP

#include <Eigen/Core>

namespace odometry {
struct NextGenInput;
struct Output;
} // namespace odometry

namespace slam {

// The SLAM-based visual-inertial estimator that the next-generation back end
// drives in place of the filter. This build contains none: the back end is
// given one by its owner, and fails at its first sample without one.
struct NextGenEstimator {
    // One IMU sample with the pose the session is anchored to.
    struct Imu {
        // Seconds.
        double time = 0;
        // Radians per second.
        Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();
        // Metres per second squared.
        Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero();
        // The synchronised sample carries a frame set.
        bool hasFrame = false;
        // World frame, metres.
        Eigen::Vector3d initialPosition = Eigen::Vector3d::Zero();
        // Local to world, w first; the identity while no orientation was given.
        Eigen::Vector4d initialOrientation = Eigen::Vector4d(1, 0, 0, 0);
        // initialOrientation as x, y, z, w.
        Eigen::Vector4f initialOrientationXyzw = Eigen::Vector4f(0, 0, 0, 1);
        // Its conjugate, x, y, z, w.
        Eigen::Vector4f initialOrientationConjugateXyzw = Eigen::Vector4f(0, 0, 0, 1);
    };

    virtual ~NextGenEstimator() = default;
    // True when it wrote a new output into the record.
    virtual bool process(const odometry::NextGenInput &input, odometry::Output &output) = 0;
    // False when the sample is not accepted; otherwise position (metres) and
    // orientation (local to world, w first) are the propagated pose at its time.
    virtual bool addImu(const Imu &imu, Eigen::Vector3d &position, Eigen::Vector4d &orientation) = 0;
};

} // namespace slam

#endif
