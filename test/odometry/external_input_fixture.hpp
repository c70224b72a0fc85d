#ifndef VEXOLAN_TEST_ODOMETRY_EXTERNAL_INPUT_FIXTURE_HPP
#define VEXOLAN_TEST_ODOMETRY_EXTERNAL_INPUT_FIXTURE_HPP

#include <memory>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/ekf.hpp"
#include "odometry/frame_trail.hpp"
#include "util/parameters.hpp"

namespace external_input_test {

inline Eigen::Quaterniond fromWFirst(const Eigen::Vector4d &q) { return {q(0), q(1), q(2), q(3)}; }
inline Eigen::Vector4d wFirst(const Eigen::Quaterniond &q) { return {q.w(), q.x(), q.y(), q.z()}; }

// A filter with a frame trail beside it, kept in lock-step as the session does:
// a frame sets element 0 to its number and time, then enters both trails.
struct Rig {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter;
    std::unique_ptr<odometry::FrameTrail> trail;
    double time = 0;
    int frameNumber = 0;
    // The IMU at rest, tilted, so that yaw and tilt differ from the start.
    Eigen::Vector3d accelerometer = Eigen::Vector3d(1.2, -0.7, 9.7);

    explicit Rig(const odometry::Parameters &p = odometry::Parameters()) : parameters(p) {
        filter = odometry::EKF::build(parameters);
        trail = std::make_unique<odometry::FrameTrail>(parameters);
        trail->addFrame(0, 0.0);
        filter->initializeOrientation(accelerometer);
        filter->predict(time, Eigen::Vector3d::Zero(), accelerometer);
    }

    // IMU samples every 10 ms up to the next frame, 0.1 s later.
    void addFrames(int count) {
        for (int n = 0; n < count; ++n) {
            for (int i = 0; i < 10; ++i) {
                time += 0.01;
                filter->predict(time, Eigen::Vector3d::Zero(), accelerometer);
            }
            ++frameNumber;
            trail->getFrame(0).frameNumber = frameNumber;
            trail->getFrame(0).time = time;
            const int dropped = trail->addFrame(frameNumber, time);
            filter->augmentPoseTrail(dropped - 1);
        }
    }
};

} // namespace external_input_test

#endif
