/*
 * Supplies a VIO adapter whose poses a test writes down itself, so code that reads poses through
 * the adapter interface can run without a filter. Poses are added newest first, and the pose, time
 * and matrix queries read them back through one index shift. It reports tracking as good and has
 * no track positions to offer.
 */
#ifndef VEXOLAN_TEST_ODOMETRY_TRAIL_ADAPTER_HPP
#define VEXOLAN_TEST_ODOMETRY_TRAIL_ADAPTER_HPP

#include <cmath>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/vio_adapter.hpp"
#include "test/odometry/filter_orientation.hpp"
#include "util/quaternion_math.hpp"

namespace trail_adapter {

// A VIO adapter over an explicit list of poses: entry 0 is the current pose
// (trail index -1), entry i + 1 trail pose i, older further down.
struct TrailAdapter : odometry::VioAdapter {
    struct Pose {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // IMU to world.
        Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
    };
    std::vector<Pose> poses;

    // Adds the next older pose.
    void add(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &imuToWorld) {
        poses.push_back({time, position, imuToWorld});
    }
    // Index -1 maps to entry 0. An index outside the list throws std::out_of_range, so the
    // previous-pose queries need at least two poses.
    const Pose &at(int i) const { return poses.at(static_cast<std::size_t>(i + 1)); }

    bool isTracking() const override { return true; }
    Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &m) const override {
        // The pose maps IMU to world and m maps IMU to camera, so m enters inverted.
        return util::poseMatrixTimesInverse(getTrailPosition(-1), getTrailOrientation(-1), m);
    }
    Eigen::Matrix4d getPreviousCameraToWorld(const Eigen::Matrix4d &m) const override {
        return util::poseMatrixTimesInverse(getTrailPosition(0), getTrailOrientation(0), m);
    }
    Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &m) const override {
        return util::inversePoseMatrixTimes(getTrailPosition(-1), getTrailOrientation(-1), m);
    }
    Eigen::Matrix4d getPreviousWorldToCamera(const Eigen::Matrix4d &m) const override {
        return util::inversePoseMatrixTimes(getTrailPosition(0), getTrailOrientation(0), m);
    }
    bool getTrackPosition(int, bool, double, double, double, Eigen::Vector3d &) const override { return false; }
    // The current pose is not counted, so one pose gives a trail size of 0.
    int getTrailSize() const override { return static_cast<int>(poses.size()) - 1; }
    Eigen::Vector3d getTrailPosition(int i) const override { return at(i).position; }
    Eigen::Vector4d getTrailOrientation(int i) const override { return filter_orientation::fromImuToWorld(at(i).imuToWorld); }
    double getTrailTime(int i) const override { return at(i).time; }
    int getTrailFrameNumber(int i) const override { return i + 1; }
    // Scans the whole list, so the times need no order. The strict comparison lets the newer pose
    // win a tie: with times 4, 2, 0 a query for 3 returns -1, the pose at 4.
    int findTrailIndex(double time) const override {
        int best = -1;
        for (int i = 0; i + 1 < static_cast<int>(poses.size()); ++i) {
            if (std::abs(at(i).time - time) < std::abs(at(best).time - time)) best = i;
        }
        return best;
    }
};

} // namespace trail_adapter

#endif
