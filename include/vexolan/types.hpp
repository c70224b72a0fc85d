#ifndef VEXOLAN_TYPES_HPP
#define VEXOLAN_TYPES_HPP

namespace vexolan {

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
