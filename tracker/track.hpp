#ifndef VEXOLAN_TRACKER_TRACK_HPP
#define VEXOLAN_TRACKER_TRACK_HPP

#include <array>
#include <cstdint>

namespace tracker {

// Small records about one image feature.
struct Feature {
    // A feature position in pixels (x right, y down, integer values at pixel centres).
    struct Point {
        // Column, pixels.
        float x = 0.0f;
        // Row, pixels.
        float y = 0.0f;
    };
};

// What became of one observation slot of a track in the latest frame. Only
// OBSERVED and REGAINED count as observations; every other value means the
// camera of that slot does not see the track now.
enum class TrackStatus : std::int32_t {
    // No observation in this slot.
    NONE = 0,
    // Detected in this frame, tracked by optical flow or matched by stereo.
    OBSERVED = 1,
    // Matched by stereo again after the slot had been lost.
    REGAINED = 2,
    // Optical flow failed, or a regained stereo match that is not to be used.
    NOT_OBSERVED = 3,
    // Disagrees with the two-view model of the outlier rejection.
    RANSAC_OUTLIER = 4,
    // Optical flow put the feature outside the image.
    OUTSIDE_IMAGE = 5,
    // In the border band, without a valid camera ray, or a stereo source point
    // outside its overlap rectangle.
    REJECTED = 6,
    // Too far from the epipolar curve of its stereo partner.
    EPIPOLAR_REJECTED = 7,
    // Removed by thinning or culling.
    THINNED = 8,
    // Inside an exclusion rectangle.
    EXCLUDED = 9,
};

// The one test of validity the trackers use: the slot's camera sees the feature.
constexpr bool isValid(TrackStatus status) {
    return status == TrackStatus::OBSERVED || status == TrackStatus::REGAINED;
}

// One feature track as the trackers hand it on: up to two observations, slot 0
// in the camera it is followed in over time, slot 1 its stereo partner. A
// value-initialised record means "nothing known"; trackers fill the slots they observe.
struct Track {
    // Unique over the tracker's lifetime, from 1 at admission; -1 before.
    std::int32_t id = -1;
    // Index of each slot's camera in the frame set's list of frames to track; -1 for none.
    std::array<std::int32_t, 2> camera = {-1, -1};
    // Status of each slot.
    std::array<TrackStatus, 2> status = {TrackStatus::NONE, TrackStatus::NONE};
    // Pixel position of each slot's observation.
    std::array<Feature::Point, 2> point = {Feature::Point{-1.0f, -1.0f}, Feature::Point{-1.0f, -1.0f}};
    // Distance from the camera centre to the feature's 3-D point, metres; -1 when
    // unknown. Filled by odometry; the trackers only carry it along.
    float range = -1.0f;
    // Frames carried since admission, saturating at the track-age limit.
    std::uint64_t age = 0;
    // Frame number of the frame set of the latest observation.
    std::int32_t frameNumber = -1;
    // Index of each slot's descriptor feature in its camera's feature list; only
    // descriptor tracking sets it.
    std::array<std::int32_t, 2> featureIndex = {-1, -1};
};

} // namespace tracker

#endif
