#ifndef VEXOLAN_TRACKER_DESCRIPTOR_TRACKER_HPP
#define VEXOLAN_TRACKER_DESCRIPTOR_TRACKER_HPP

#include <memory>
#include <vector>

#include "tracker/feature_predictor.hpp"
#include "tracker/overlap_rect.hpp"
#include "tracker/tracker_control_output.hpp"

namespace odometry {
struct DebugAPI;
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

class Frame;
enum class FrameDescriptorKind : int;

// Builds feature tracks for frames that carry binary descriptors (ORB or
// FREAK) instead of following them by optical flow: features are matched to
// the previous frame's near their predicted positions and across overlapping
// cameras, unmatched ones start tracks, two-view outliers are rejected and the
// tracks are culled to a target count. The tracker never detects features.
struct DescriptorTracker {
    virtual ~DescriptorTracker();

    // frames: the frame set's frames to track, in camera-index order (a track's
    // camera values index this list). Replaces output's tracks and descriptors
    // with the tracks observed in this call and the descriptor of each of their
    // observations. Throws std::out_of_range before changing anything when the
    // track-starting camera count or an overlap rectangle names a camera beyond
    // the frames.
    virtual void process(const std::vector<const Frame *> &frames, const FeaturePredictor &predictor, double time,
        int frameNumber, odometry::TrackerControl::Output &output, odometry::FrameVisualization *visualization) = 0;

    // The hook that receives the track lists when publishing is enabled; not owned.
    virtual void connectDebugAPI(odometry::DebugAPI *debugApi) = 0;

    // ORB (kind 1) or FREAK (kind 2) tracking; any other kind is fatal. bucketed
    // chooses the culling that spreads removals over the image. The overlap
    // rectangles are copied; the parameter record must outlive the tracker.
    static std::unique_ptr<DescriptorTracker> build(FrameDescriptorKind kind, bool bucketed,
        const std::vector<OverlapRect> &overlapRects, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
