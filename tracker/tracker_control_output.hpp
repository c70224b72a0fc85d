#ifndef VEXOLAN_TRACKER_TRACKER_CONTROL_OUTPUT_HPP
#define VEXOLAN_TRACKER_TRACKER_CONTROL_OUTPUT_HPP

#include <memory>
#include <vector>

#include "tracker/descriptor_records.hpp"
#include "tracker/track.hpp"

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugAPI;
struct Parameters;
struct VioAdapter;

// The per-frame bridge between the filter and the trackers: runs the tracker
// with features predicted from the odometry poses and judges whether the
// tracked features stand still. Its implementation lives in the odometry library.
struct TrackerControl {
    // The result of one frame set, reused from frame to frame.
    struct Output {
        // The tracks the tracker reports for this frame set, in its order.
        std::vector<tracker::Track> tracks;
        // Per-track descriptors; filled only by the descriptor tracker.
        slam::StereoTrackDescriptorStore descriptors;
        // The tracked features moved since the reference frame.
        bool moving = false;
        // The features have not moved for at least the stationarity duration.
        bool stationary = false;
        // Seconds since the previous frame set; 0 for the first.
        double timeSinceLastFrame = 0.0;
    };

    virtual ~TrackerControl() = default;

    // Tracks one frame set into output, which is cleared first. The adapter
    // must stay valid for the call: the feature prediction reads it.
    virtual void apply(const VioAdapter &adapter, std::shared_ptr<tracker::FrameSet> frameSet, Output &output) = 0;
    // The optical-flow tracker removes the track at its next frame; the
    // descriptor tracker has no such operation.
    virtual void dropTrack(int trackId) = 0;
    // Kept and handed to every tracker, including those created later; not owned.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    // Creates nothing until the first frame set; the record must outlive the control.
    static std::unique_ptr<TrackerControl> build(const Parameters &parameters);
};

} // namespace odometry

#endif
