#ifndef VEXOLAN_TEST_ODOMETRY_FRONT_END_INPUTS_HPP
#define VEXOLAN_TEST_ODOMETRY_FRONT_END_INPUTS_HPP

// The inputs the front end's benchmark and allocation test feed it: a turning
// IMU at 200 Hz and back-end outputs of the size the filter gives.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/imu_pairing.hpp"
#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"

namespace test_support {

constexpr double frontEndImuStep = 1.0 / 200;

inline odometry::ImuPair turningImuPair(double t) {
    odometry::ImuPair pair;
    pair.time = t;
    pair.accelerometerTime = t;
    pair.gyroscope = Eigen::Vector3d(0.1, -0.2, 0.3);
    pair.accelerometer = Eigen::Vector3d(0.2, 0.1, 9.8);
    return pair;
}

// A back-end output as the filter gives it: a 20-pose trail and 200 points.
inline odometry::Output frontEndBackEndOutput(double t) {
    odometry::Output output;
    output.time = t;
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    output.setPoseTrail(std::make_shared<odometry::Output::PoseTrail>(20));
    output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(200);
    return output;
}

} // namespace test_support

#endif
