#ifndef VEXOLAN_TRACKER_DESCRIPTOR_FEATURES_HPP
#define VEXOLAN_TRACKER_DESCRIPTOR_FEATURES_HPP

#include <cstdint>

namespace tracker {

// An ORB descriptor feature of a frame.
struct OrbDescriptorFeature {
    // Pixel position.
    float x;
    float y;
    // The 256-bit ORB descriptor.
    std::uint8_t descriptor[32];
};

} // namespace tracker

namespace odometry {

// A FREAK descriptor feature of a frame; 84 bytes, the layout of the recorded descriptor files.
struct FreakDescriptorFeature {
    // The 512-bit FREAK descriptor.
    std::uint8_t descriptor[64];
    // Pixel position.
    float x;
    float y;
    // The feature's identifier, carried bit for bit.
    std::uint8_t value[4];
    // Pyramid level (the descriptor tracker's feature size).
    float level;
    // A value that only an external detector supplies; -1 for features that arrive with the input.
    float score;
};

static_assert(sizeof(FreakDescriptorFeature) == 84, "FREAK features are stored as 84-byte records");

} // namespace odometry

#endif
