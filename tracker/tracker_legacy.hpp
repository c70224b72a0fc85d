#ifndef VEXOLAN_TRACKER_TRACKER_LEGACY_HPP
#define VEXOLAN_TRACKER_TRACKER_LEGACY_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/track.hpp"
#include "tracker/tracker.hpp"

namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

class FrameSet;

// Optical-flow tracking of one camera or a stereo pair given as the frame
// set's prepared tracker images, each with its own pyramid, flow and detector:
// the first camera's features follow over time and are matched into the
// second camera over the whole image; new corners come from the first camera.
struct TrackerLegacy {
    virtual ~TrackerLegacy();

    // current holds the tracks of previous, in the same order; every track gets
    // its new first observation and, with a second image, its second one. A
    // third camera throws std::out_of_range.
    virtual void track(const Tracker::Input &input, std::shared_ptr<const FrameSet> previousFrameSet,
        const std::vector<Track> &previous, std::vector<Track> &current,
        odometry::FrameVisualization *visualization) = 0;
    // Replaces created with the first image's new corners, at least minSpacing
    // pixels from the observed first points of existing, in detection order and
    // matched into the second image when there is one.
    virtual void detect(const Tracker::Input &input, const std::vector<Track> &existing, std::vector<Track> &created,
        int minSpacing, odometry::FrameVisualization *visualization) = 0;

    // cameraCount: the number of frames to track, 1 or 2. The record must outlive the tracker.
    static std::unique_ptr<TrackerLegacy> build(std::size_t cameraCount, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
