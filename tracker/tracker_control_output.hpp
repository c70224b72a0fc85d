#ifndef VEXOLAN_TRACKER_TRACKER_CONTROL_OUTPUT_HPP
#define VEXOLAN_TRACKER_TRACKER_CONTROL_OUTPUT_HPP

#include <vector>

#include "tracker/descriptor_records.hpp"
#include "tracker/track.hpp"

namespace odometry {

// The per-frame bridge between the filter and the trackers; its operations
// are declared with the component in the odometry library.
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
};

} // namespace odometry

#endif
