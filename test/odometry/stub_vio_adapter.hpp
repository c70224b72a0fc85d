/*
 * Answers adapter queries from plain public fields that a test sets directly, with no filter
 * behind them. The camera transforms are computed from the two stored poses on each call, so a
 * changed pose shows at once. The trail queries return fixed values that describe an empty trail.
 */
#ifndef VEXOLAN_TEST_ODOMETRY_STUB_VIO_ADAPTER_HPP
#define VEXOLAN_TEST_ODOMETRY_STUB_VIO_ADAPTER_HPP

#include <Eigen/Core>

#include <map>

#include "odometry/vio_adapter.hpp"
#include "util/quaternion_math.hpp"

namespace stub_adapter {

// A VIO adapter over two fixed IMU poses and a table of track positions.
struct StubAdapter : odometry::VioAdapter {
    bool tracking = false;
    // IMU-to-world transforms of the current and the previous frame.
    Eigen::Matrix4d current = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d previous = Eigen::Matrix4d::Identity();
    std::map<int, Eigen::Vector3d> positions;

    bool isTracking() const override { return tracking; }
    // The argument acts as the IMU-to-camera transform: its inverse takes camera points to the
    // IMU, and the pose takes them on to the world.
    Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &m) const override { return current * m.inverse(); }
    Eigen::Matrix4d getPreviousCameraToWorld(const Eigen::Matrix4d &m) const override {
        return previous * m.inverse();
    }
    // Exact inverse of getCameraToWorld for the same argument.
    Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &m) const override { return m * current.inverse(); }
    Eigen::Matrix4d getPreviousWorldToCamera(const Eigen::Matrix4d &m) const override {
        return m * previous.inverse();
    }
    // Only the id matters here; an unknown id returns false and leaves position untouched.
    bool getTrackPosition(int trackId, bool, double, double, double, Eigen::Vector3d &position) const override {
        const auto it = positions.find(trackId);
        if (it == positions.end()) return false;
        position = it->second;
        return true;
    }
    int getTrailSize() const override { return 0; }
    Eigen::Vector3d getTrailPosition(int) const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d getTrailOrientation(int) const override { return Eigen::Vector4d(1, 0, 0, 0); }
    double getTrailTime(int) const override { return 0; }
    int getTrailFrameNumber(int) const override { return 0; }
    // No index matches, in line with a trail size of 0.
    int findTrailIndex(double) const override { return -1; }
};

} // namespace stub_adapter

#endif
