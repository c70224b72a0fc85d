#ifndef VEXOLAN_OUTPUT_HPP
#define VEXOLAN_OUTPUT_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexolan/camera.hpp"
#include "vexolan/export.hpp"
#include "vexolan/types.hpp"

namespace vexolan {

// One point of the odometry's point cloud of a frame.
struct FeaturePoint {
    // Id of the feature track the point was triangulated from.
    std::int32_t trackId = 0;
    // World coordinates, metres.
    Vector3d position;
    // What kind of point it is (tracked, SLAM map point, depth, lidar).
    std::int32_t kind = 0;
};

// The output pose expressed in global coordinates, once GNSS has aligned the
// odometry with the east-north-up frame.
class VEXOLAN_API GnssVioOutput {
public:
    virtual ~GnssVioOutput();

    // The camera's pose in the east-north-up frame whose origin is at `origin`.
    virtual CameraPose getEnuCameraPose(int cameraIndex, WgsCoordinates origin) const = 0;

    // WGS-84 position of the output point.
    WgsCoordinates coordinates;
    // Local-to-world orientation in the east-north-up frame.
    Quaternion orientation;
    // East-north-up velocity, metres per second.
    Vector3d velocity;
    // Row-major, square metres.
    std::array<std::array<double, 3>, 3> enuPositionCovariance = {};
    // Row-major, square metres per second squared.
    std::array<std::array<double, 3>, 3> velocityCovariance = {};
};

// The estimate at one instant, as the engine hands it to the output callback.
// The record comes from a pool: it is reused only after every holder of the
// shared pointer has let it go, and it is not changed once delivered.
class VEXOLAN_API VioOutput {
public:
    virtual ~VioOutput();

    // The pose of camera `cameraIndex` at the output time with its intrinsics;
    // an index outside the output's cameras throws std::out_of_range.
    virtual CameraPose getCameraPose(int cameraIndex) const = 0;
    // The record as one compact line of JSON; empty here, the engine's records override it.
    virtual std::string asJson() const;

    // How far the odometry is in following the rig.
    TrackingStatus status = TrackingStatus::INIT;
    // Pose of the output point (the IMU unless the calibration sets imuToOutput).
    Pose pose;
    // Velocity of the output point, world frame, metres per second.
    Vector3d velocity;
    // Radians per second.
    Vector3d angularVelocity;
    // Acceleration of the output point, metres per second squared.
    Vector3d acceleration;
    // Row-major, square metres.
    std::array<std::array<double, 3>, 3> positionCovariance = {};
    // Row-major, square metres per second squared.
    std::array<std::array<double, 3>, 3> velocityCovariance = {};
    // Recent poses of the output point, newest first.
    std::vector<Pose> poseTrail;
    // Points of the frame the output was made for.
    std::vector<FeaturePoint> pointCloud;
    // Tag given with the input that produced the output (frame or trigger); 0 for others.
    std::int32_t tag = 0;
    // The output in global coordinates; empty without GNSS.
    std::shared_ptr<const GnssVioOutput> globalPose;
};

} // namespace vexolan

#endif
