#ifndef VEXOLAN_TRACKER_TRACKER_MULTI_HPP
#define VEXOLAN_TRACKER_TRACKER_MULTI_HPP

#include <memory>
#include <vector>

#include "tracker/overlap_rect.hpp"
#include "tracker/track.hpp"
#include "tracker/tracker.hpp"

namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

class FrameSet;

// Optical-flow tracking over the bitmaps of any number of cameras: every
// camera follows its own features over time, and features of a lower-numbered
// camera are matched into each higher-numbered camera whose overlap rectangle
// covers them, each match held against the epipolar curve. Every camera
// detects corners outside the parts of its image that a lower camera already
// covers. Seeded shuffles make runs reproducible.
struct TrackerMulti {
    virtual ~TrackerMulti();

    // current holds the tracks of previous, in the same order. Each track whose
    // first camera is a camera of the previous frame set gets its new first
    // observation and, where stereo matching applies, its new second one.
    // previous is read only to recognise regained stereo observations. Throws
    // std::out_of_range when the current frame set has fewer frames than the
    // previous one or current is shorter than previous.
    virtual void track(const Tracker::Input &input, const FrameSet *previousFrameSet,
        const std::vector<Track> &previous, std::vector<Track> &current,
        odometry::FrameVisualization *visualization) = 0;
    // Replaces created with new tracks, stereo-matched and shuffled, detected at
    // least minSpacing pixels from the observed first points of existing. Needs
    // the pyramids that track built for the current frames.
    virtual void detect(const Tracker::Input &input, const std::vector<Track> &existing, std::vector<Track> &created,
        int minSpacing, odometry::FrameVisualization *visualization) = 0;

    // frameSet's frames to track fix the cameras and the detectors' image
    // sizes. The rectangles (null for none) are kept and must outlive the
    // tracker; a camera index beyond the frames throws std::out_of_range.
    static std::unique_ptr<TrackerMulti> build(
        const FrameSet &frameSet, const std::vector<OverlapRect> *overlapRects, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
