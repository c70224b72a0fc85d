#ifndef VEXOLAN_TRACKER_FREAK_DESCRIPTOR_FEATURE_HPP
#define VEXOLAN_TRACKER_FREAK_DESCRIPTOR_FEATURE_HPP

#include <cstdint>

namespace odometry {

// One FREAK descriptor feature of a frame, 84 bytes, as recordings and the
// descriptor tracker exchange it.
struct FreakDescriptorFeature {
    // The binary descriptor.
    std::uint8_t descriptor[64];
    // Pixel position.
    float x;
    float y;
    // Sensor or detector specific value, copied bit for bit.
    std::int32_t value;
    // Feature size (pyramid level).
    float size;
    // -1 when the feature came from an input rather than the engine's detector.
    float last;
};
static_assert(sizeof(FreakDescriptorFeature) == 84, "the descriptor record is 84 bytes");

} // namespace odometry

#endif
