#ifndef VEXOLAN_ODOMETRY_EKF_INIT_HPP
#define VEXOLAN_ODOMETRY_EKF_INIT_HPP

#include <memory>
#include <vector>

#include "tracker/tracker_control_output.hpp"

namespace tracker {
struct Camera;
class Frame;
class FrameSet;
} // namespace tracker

namespace odometry {

class DebugAPI;
struct EKF;
class FrameTrail;
struct Parameters;

// Starts a stereo rig's filter from camera poses measured by PnP against the
// stereo points of a reference frame, in place of the visual update, until half
// a camera trail's worth of pose updates has succeeded.
struct EkfInit {
    virtual ~EkfInit();
    // Not owned; null disconnects.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;
    // Done for good: enough successful updates, or a rig without a camera pair.
    virtual bool isInitialized() const = 0;
    // One frame set, after its tracks were ingested into the trail: takes a
    // reference or applies a PnP pose to the filter. True when a pose update was
    // applied, or the rig has no camera pair.
    virtual bool step(EKF &filter, const FrameTrail &frameTrail, const tracker::Camera &camera,
        const TrackerControl::Output &trackerOutput, const std::vector<const tracker::Frame *> &frames,
        const tracker::FrameSet &frameSet) = 0;

    // Null without stereo updates; fatal without stereo tracking. The record must
    // outlive the initialiser.
    static std::unique_ptr<EkfInit> build(const Parameters &parameters);
};

} // namespace odometry

#endif
