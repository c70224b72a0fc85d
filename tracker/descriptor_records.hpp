#ifndef VEXOLAN_TRACKER_DESCRIPTOR_RECORDS_HPP
#define VEXOLAN_TRACKER_DESCRIPTOR_RECORDS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace slam {

// One binary descriptor of a map point, whoever owns its bytes.
struct DescriptorObservation {
    // The first of the descriptor's bytes.
    virtual const std::uint8_t *getDescriptor() const = 0;
    virtual ~DescriptorObservation() = default;
};

// The data of a descriptor observation besides its bytes.
struct DescriptorObservationBase {
    // Unit vector from the observing camera centre towards the point, map frame; zero when unknown.
    std::array<float, 3> viewingDirection = {0.0f, 0.0f, 0.0f};
    // Scale input of the observation's creator; 0 when it has none.
    float scale = 0.0f;
    // Natural logarithm of the point's distance over the creator's reference distance.
    float logDistance = 0.0f;
};

// A descriptor observation that owns its N bytes (32 for ORB, 64 for FREAK).
template <std::size_t N>
struct DescriptorObservationImpl : DescriptorObservation, DescriptorObservationBase {
    const std::uint8_t *getDescriptor() const override { return descriptor.data(); }

    // The descriptor bits.
    std::array<std::uint8_t, N> descriptor = {};
};

// The descriptors of one frame's tracks as the tracker hands them to odometry
// and SLAM: key-point records and packed descriptor bytes, and per track the
// links of its two camera observations into them.
struct StereoTrackDescriptorStore {
    // One stored descriptor's key point.
    struct KeyPoint {
        // Position, pixels.
        float x = 0.0f;
        float y = 0.0f;
        // Carried from the observation the descriptor came with; SLAM does not read it.
        std::int32_t tag = 0;
        // Key-point size, pixels.
        float size = 0.0f;
        // Carried from the observation (its log distance, -1 when unknown); SLAM does not read it.
        float logDistance = 0.0f;
    };

    // The descriptors of one track.
    struct Entry {
        // One camera observation of the track.
        struct Half {
            // Whether the observation has a descriptor.
            bool present = false;
            // Index into keyPoints and into the descriptors.
            std::uint64_t keyPointIndex = 0;
        };
        // Index 0 the track's first camera, 1 its second.
        std::array<Half, 2> halves;
    };

    // A descriptor observation over bytes held elsewhere (in descriptorBytes),
    // valid only while those bytes are.
    struct DescriptorObservationView : DescriptorObservation, DescriptorObservationBase {
        const std::uint8_t *getDescriptor() const override { return bytes; }

        // The first of the viewed bytes; not owned.
        const std::uint8_t *bytes = nullptr;
    };

    // Size 0 and no records.
    void clear() {
        descriptorSize = 0;
        keyPoints.clear();
        descriptorBytes.clear();
        entries.clear();
    }

    // Bytes per descriptor (64 for FREAK, 32 for ORB); 0 when nothing is stored.
    std::uint64_t descriptorSize = 0;
    // One record per stored descriptor.
    std::vector<KeyPoint> keyPoints;
    // Descriptor i occupies bytes i x descriptorSize up to (i + 1) x descriptorSize.
    std::vector<std::uint8_t> descriptorBytes;
    // One entry per track, in the order of the track list; a store whose entry
    // count differs from the track count carries no descriptors.
    std::vector<Entry> entries;
};

} // namespace slam

#endif
