#ifndef VEXOLAN_TYPES_HPP
#define VEXOLAN_TYPES_HPP

#include <cstdint>

namespace vexolan {

// Three doubles; a position, a direction or a rate, as the field using it says.
struct Vector3d {
    double x = 0;
    double y = 0;
    double z = 0;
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

// How far the odometry trusts its pose.
enum class TrackingStatus : std::int32_t {
    // Not yet initialised, or re-initialising after a reset.
    INIT = 0,
    TRACKING = 1,
    LOST_TRACKING = 2,
};

// One visual positioning correspondence: where a known world point is seen.
struct CameraRayTo3DMatch {
    // Direction towards the point in the camera's coordinates.
    Vector3d ray;
    // The matched point in world coordinates, metres.
    Vector3d point;
};

} // namespace vexolan

#endif
