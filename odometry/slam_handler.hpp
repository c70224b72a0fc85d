#ifndef VEXOLAN_ODOMETRY_SLAM_HANDLER_HPP
#define VEXOLAN_ODOMETRY_SLAM_HANDLER_HPP

#include <memory>
#include <unordered_map>
#include <vector>

#include "odometry/slam_map_point.hpp"

namespace reconstruction {
class Mesh;
}
namespace tracker {
class Frame;
}
namespace util {
struct LidarSample;
}

namespace odometry {

struct EKF;
struct PointCloudHandler;
struct PointFeature;
struct SessionContext;
struct SyncedSample;
struct VioAdapter;

// The map points of the latest applied SLAM result.
using SlamMapPoints = std::vector<SlamMapPoint>;
// Track id to index into SlamMapPoints.
using SlamTrackIds = std::unordered_map<int, int>;
// Lidar scans kept for the frames to come, oldest first.
using LidarSamples = std::vector<std::shared_ptr<util::LidarSample>>;

// Adds the arrived scans of the selected lidar model (every model when
// selection is negative) to the kept ones, then forgets scans older than the
// oldest trail pose and keeps at most the 15 newest.
void keepRecentLidarSamples(
    LidarSamples &kept, const LidarSamples &arrived, int selection, bool hasTrail, double oldestTrailTime);

// The bridge between the filter session and SLAM. Once per processed frame the
// session calls it; it keeps the lidar scans of the recent frames, and holds
// the map points and status of the latest SLAM result for the session. The
// engine has no SLAM back end: it reports no map points and status 0.
struct SlamHandler {
    virtual ~SlamHandler();
    // The per-frame step, after the frame has entered the filter's pose trail.
    // Without SLAM it colours the frame's depth cloud and builds the cloud of
    // the newest kept lidar scan in the first camera, both for the debug hook.
    // points are the session's of this frame. created becomes whether a SLAM
    // input was made from the frame. True when a SLAM result was applied.
    virtual bool processFrame(const EKF &filter, const VioAdapter &adapter, const std::vector<PointFeature> &points,
        const SyncedSample &sample, const std::vector<const tracker::Frame *> &framesToTrack, bool &created) = 0;
    // Map points of the latest applied result, odometry coordinates.
    virtual const SlamMapPoints &getSlamPoints() const = 0;
    // Track id to index into getSlamPoints.
    virtual const SlamTrackIds &getSlamTrackIds() const = 0;
    // The latest mesh a result carried; null until one did.
    virtual std::shared_ptr<reconstruction::Mesh> getLatestResult() const = 0;
    // Status byte of the latest applied result; 0 before one.
    virtual int getSlamStatus() const = 0;
    // Hands the SLAM worker the debug publisher of the hook in the context.
    virtual void connectDebugAPI() = 0;

    // The context and the handler stay the session's and must outlive the
    // bridge. SLAM is refused: the engine has no SLAM back end.
    static std::unique_ptr<SlamHandler> build(const SessionContext &context, PointCloudHandler &pointCloudHandler);
};

} // namespace odometry

#endif
