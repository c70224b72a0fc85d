#ifndef VEXOLAN_ODOMETRY_SLAM_HANDLER_HPP
#define VEXOLAN_ODOMETRY_SLAM_HANDLER_HPP

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/slam_map_point.hpp"
#include "tracker/tracker_control_output.hpp"

namespace reconstruction {
class Mesh;
}
namespace slam {
struct Slam;
}
namespace tracker {
class Frame;
}
namespace util {
struct LidarSample;
}

namespace odometry {

struct CoordinateTransformer;
struct EKF;
struct EKFVioAdapter;
struct ExternalPoseState;
class FrameTrail;
struct GnssState;
struct PointCloudHandler;
struct PointFeature;
struct SessionContext;
struct SyncedSample;
struct VisualUpdate;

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

// The filter's uncertainty of trail pose i given the older trail pose j, as
// the SLAM side weighs odometry links: [s I | C_pp], 3x6, where C is the
// covariance of pose i's block (position, quaternion) conditioned on pose j's,
// s the Frobenius norm of C's quaternion block and C_pp its position block.
// i and j are filter trail indices; one outside the trail throws
// std::out_of_range("invalid vector subscript").
Eigen::Matrix<double, 3, 6> linkUncertainty(const EKF &filter, int i, int j);

// The bridge between the filter session and SLAM. Once per processed frame the
// session calls it: it keeps the lidar scans of the recent frames, turns
// key-frame candidates into SLAM inputs carrying the filter's trail, submits
// them some frames later and applies the results further on: the SLAM status,
// the map's correction of the filter, the map-to-odometry alignment and the map
// points, in odometry coordinates, for the session.
struct SlamHandler {
    // Makes the SLAM back end; the bridge keeps it until its own end.
    using SlamFactory = std::function<std::unique_ptr<slam::Slam>()>;

    virtual ~SlamHandler();
    // The per-frame step, after the visual update and after the frame has
    // entered the frame trail and the filter's pose trail. externalPose and
    // gnss may be null. trackingStatus is the tracking-quality status (2
    // tracking); framesToTrack is never empty. keyFrame says the session keeps
    // the frame in its trail. *created becomes whether a SLAM input was made
    // from the frame. True when a SLAM result was applied. Without SLAM it
    // colours the frame's depth cloud and builds the cloud of the newest kept
    // lidar scan in the first camera, both for the debug hook. An error that
    // ended the SLAM back end's work on its thread is thrown from here, once;
    // from then on the odometry goes on without SLAM results.
    virtual bool processFrame(EKF &filter, FrameTrail &frameTrail, EKFVioAdapter &adapter,
        const std::vector<PointFeature> &points, ExternalPoseState *externalPose, GnssState *gnss,
        VisualUpdate &visualUpdate, int trackingStatus, const SyncedSample &sample,
        const std::vector<const tracker::Frame *> &framesToTrack, const TrackerControl::Output &trackerOutput,
        bool keyFrame, bool *created) = 0;
    // Map points of the latest applied result, odometry coordinates.
    virtual const SlamMapPoints &getSlamPoints() const = 0;
    // Track id to index into getSlamPoints.
    virtual const SlamTrackIds &getSlamTrackIds() const = 0;
    // The latest mesh a result carried; null until one did.
    virtual std::shared_ptr<reconstruction::Mesh> getLatestResult() const = 0;
    // Status byte of the latest applied result; 0 before one.
    virtual int getSlamStatus() const = 0;
    // Hands the SLAM back end the debug publisher of the hook in the context.
    virtual void connectDebugAPI() = 0;
    // Ends SLAM: waits for the submitted inputs, then finishes the back end
    // (final optimisation, saving). Throws the back end's error that no call
    // has thrown yet. Destruction finishes a bridge not yet finished.
    virtual void finish() = 0;

    // The context, the transformer and the handler stay the session's and must
    // outlive the bridge. With SLAM on it builds the context's SLAM back end
    // (the key-frame back end unless the context has a factory), and a
    // camera trail too short to hold a key frame until its result is due is fatal.
    static std::unique_ptr<SlamHandler> build(
        SessionContext &context, CoordinateTransformer &transformer, PointCloudHandler &pointCloudHandler);
    // As build, with the SLAM back end made by slamFactory when SLAM is on.
    static std::unique_ptr<SlamHandler> build(SessionContext &context, CoordinateTransformer &transformer,
        PointCloudHandler &pointCloudHandler, const SlamFactory &slamFactory);
};

} // namespace odometry

#endif
