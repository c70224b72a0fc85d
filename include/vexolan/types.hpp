#ifndef VEXOLAN_TYPES_HPP
#define VEXOLAN_TYPES_HPP

#include <array>
#include <cstdint>

#include "vexolan/export.hpp"

namespace vexolan {

// A 3-vector of doubles: a position, velocity, angular velocity or direction.
struct Vector3d {
    // Components along the frame's x, y and z axes.
    double x = 0;
    double y = 0;
    double z = 0;
};

// A 3-vector of single-precision floats.
struct Vector3f {
    // Components along the frame's x, y and z axes.
    float x = 0;
    float y = 0;
    float z = 0;
};

// A rotation as a Hamilton quaternion, stored x, y, z, w (the engine's own
// quaternions are w first and are reordered at every crossing).
struct Quaternion {
    // Vector part.
    double x = 0;
    double y = 0;
    double z = 0;
    // Scalar part; all four are zero in a default record.
    double w = 0;
};

// A pixel position in an image, pixels (x right, y down).
struct PixelCoordinates {
    // Column and row, pixels.
    float x = 0;
    float y = 0;
};

// How far the odometry is in following the rig.
enum class TrackingStatus : std::int32_t {
    // Waiting for enough motion and features to start.
    INIT = 0,
    // Poses are valid.
    TRACKING = 1,
    // Tracking failed; poses are unreliable until it recovers.
    LOST_TRACKING = 2,
};

// The pose of a local frame (the IMU's or the output point's) at a time: it maps
// local coordinates into world coordinates. Matrices are row-major nested arrays.
struct VEXOLAN_API Pose {
    // Seconds.
    double time = 0;
    // Origin of the local frame in world coordinates, metres.
    Vector3d position;
    // Rotation from local to world coordinates.
    Quaternion orientation;

    // The 4x4 local-to-world matrix [R p; 0 0 0 1]. R is built from the quaternion
    // as it is: a quaternion of length s gives s^2 times a rotation.
    std::array<std::array<double, 4>, 4> asMatrix() const;
    // The pose of a local-to-world matrix: position from the last column, orientation
    // from the upper-left block (not checked to be a rotation); the bottom row is not read.
    static Pose fromMatrix(double time, const std::array<std::array<double, 4>, 4> &localToWorld);
};

// One visual positioning correspondence: where a known world point is seen.
struct CameraRayTo3DMatch {
    // Direction towards the point in the camera's coordinates.
    Vector3d ray;
    // The matched point in world coordinates, metres.
    Vector3d point;
};

// A WGS-84 position.
struct WgsCoordinates {
    // Degrees, positive north.
    double latitude = 0;
    // Degrees, positive east.
    double longitude = 0;
    // Metres.
    double altitude = 0;
};

} // namespace vexolan

#endif
