#ifndef VEXOLAN_TRACKER_TRACKER_HPP
#define VEXOLAN_TRACKER_TRACKER_HPP

#include <Eigen/Core>

#include <memory>
#include <vector>

#include "tracker/feature_predictor.hpp"
#include "tracker/overlap_rect.hpp"
#include "tracker/track.hpp"

namespace odometry {
class DebugAPI;
struct Parameters;
} // namespace odometry

namespace tracker {

class FrameSet;

// Turns the frame sets of one camera rig into feature tracks by optical flow,
// one call per frame set: follows the tracks into the new frames, matches them
// between cameras, rejects points at the border, without a ray, in exclusion
// rectangles or against the two-view geometry, thins them, and starts new
// tracks from detections up to the target count.
struct Tracker {
    // What one call is given; valid for the duration of the call.
    struct Input {
        // The frame set of this time step.
        std::shared_ptr<const FrameSet> frameSet;
        // The rig's overlap rectangles, camera indices being positions in the
        // frames to track; the first call's list is kept by the multi-camera
        // tracker, so it must outlive the tracker. Null means none.
        const std::vector<OverlapRect> *overlapRects = nullptr;
        // Predicts feature positions from odometry.
        const FeaturePredictor *predictor = nullptr;
        // Pose data of the upright two-point check (two consecutive matrices), or null when it is off.
        const Eigen::Matrix4d *uprightPoseData = nullptr;
    };

    virtual ~Tracker();

    // Tracks one frame set. output receives the tracks kept from the previous
    // frame, all observed in their first camera; tracks started in this call
    // appear from the next call on. A frame set without tracking or image frames
    // before any tracker kind is chosen changes nothing.
    virtual void process(const Input &input, std::vector<Track> &output) = 0;
    // The track with this id is removed at the start of the next tracking step.
    virtual void dropTrack(int id) = 0;
    // The hook that receives the track lists when publishing is enabled; not owned, null disconnects.
    virtual void connectDebugAPI(odometry::DebugAPI *debugApi) = 0;

    // The record must outlive the tracker. A negative target track count
    // throws std::length_error("vector too long").
    static std::unique_ptr<Tracker> build(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
