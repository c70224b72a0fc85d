#ifndef VEXOLAN_ODOMETRY_VISUAL_UPDATE_HPP
#define VEXOLAN_ODOMETRY_VISUAL_UPDATE_HPP

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "odometry/point_feature.hpp"
#include "odometry/slam_map_point.hpp"
#include "slam/slam_records.hpp"
#include "tracker/frame_visualization.hpp"

namespace tracker {
class Frame;
struct Track;
} // namespace tracker

namespace odometry {

class DebugAPI;
struct EKF;
class FrameTrail;
struct Parameters;
struct SlamKeyFramePair;
struct VioAdapter;
struct VpsMatch;

// What one visual update reports to its caller.
struct VisualUpdateCounts {
    // Tracks that reached linearisation.
    int attempted = 0;
    // Tracks accepted by the gate.
    int succeeded = 0;
    // Tracks that failed; the caller drops them from the tracker.
    std::vector<int> droppedTrackIds;
};

// How the visual update used one track, for the frame's picture: stacking code,
// triangulation status, frame-choice kind, accepted, dropped, predicted and
// measured pixel paths in the track's first and other camera, and both cameras.
using VisualUpdateRecord = FrameVisualization::TrackOverlay;

// Turns the feature tracks of the current frame into Kalman updates of the
// filter: orders the candidates, chooses their trail frames, triangulates,
// linearises, gates and applies them, one at a time or in stacked batches.
struct VisualUpdate {
    virtual ~VisualUpdate();

    // The hook that receives candidate and applied tracks; not owned, null disconnects.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    // Fuses a VPS sample of the given time (seconds) into the filter through
    // the camera of frame vpsCameraIndex at the trail frame nearest in time.
    // Returns 0 when a match was accepted or the sample had none, 1 when none
    // was accepted, 2 when no trail frame lies within 0.2 s, 3 when the camera
    // index is unusable (warned once). visualization may be null.
    virtual int vpsUpdate(EKF &filter, FrameTrail &frameTrail, const std::vector<const tracker::Frame *> &frames,
        double time, const std::vector<VpsMatch> &matches, FrameVisualization *visualization) = 0;

    // Feeds a valid SLAM result into the filter as `vioUpdateMode` says (see
    // SlamMapUpdate). pairs, never empty, are the result's key frames still in
    // the frame trail, in record order.
    virtual void slamMapUpdate(EKF &filter, FrameTrail &frameTrail, const std::vector<const tracker::Frame *> &frames,
        const slam::Slam::Result &result, const std::vector<SlamKeyFramePair> &pairs) = 0;
    // One frame's update. order holds positions in tracks (from the trail's
    // ingestion) and is reordered; points and counts are cleared first. The
    // SLAM map points and the map from track id to their index are the SLAM
    // bridge's; the adapter is only handed to the debug hook. Only tracks with
    // a known point are used on frames that are not key frames. visualization may be null.
    virtual void update(EKF &filter, FrameTrail &frameTrail, const VioAdapter &adapter,
        const std::vector<const tracker::Frame *> &frames, const std::vector<tracker::Track> &tracks,
        const std::vector<SlamMapPoint> &slamPoints, const std::unordered_map<int, int> &slamTrackIds,
        std::vector<PointFeature> &points, bool keyFrame, bool tracking, std::vector<std::size_t> &order,
        VisualUpdateCounts &counts, FrameVisualization *visualization) = 0;

    // The record must outlive the update. A trailFrameSelectionFactor outside
    // [0, 1] or a frameStride below 1 is fatal.
    static std::unique_ptr<VisualUpdate> build(const Parameters &parameters);
};

} // namespace odometry

#endif
