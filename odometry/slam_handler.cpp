#include "odometry/slam_handler.hpp"

#include <cstddef>

#include "odometry/ekf.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/sample_sync.hpp"
#include "odometry/session_context.hpp"
#include "odometry/vio_adapter.hpp"
#include "tracker/frame.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/parameters.hpp"
#include "util/point_cloud.hpp"

namespace odometry {
namespace {

// Scans beyond this many frames of lidar are of no use to the point clouds.
constexpr std::size_t maxLidarSamples = 15;

class SlamHandlerImpl : public SlamHandler {
public:
    SlamHandlerImpl(const SessionContext &context, PointCloudHandler &pointCloudHandler)
        : parameters(*context.parameters), pointCloudHandler(pointCloudHandler) {
        if (parameters.slam.useSlam) util::fatal("SLAM is not available: set `useSlam: false`");
    }

    bool processFrame(const EKF &filter, const VioAdapter &adapter, const std::vector<PointFeature> &points,
        const SyncedSample &sample, const std::vector<const tracker::Frame *> &framesToTrack,
        bool &created) override {
        // The oldest filter pose with a time bounds the scans worth keeping.
        const int trailSize = filter.getTrailSize();
        const bool hasTrail = trailSize >= 2;
        keepRecentLidarSamples(lidarSamples, sample.lidarSamples, parameters.odometry.slamLidar, hasTrail,
            hasTrail ? filter.getTrailTime(trailSize - 2) : 0.0);
        created = false;

        // Without SLAM the clouds go to the debug hook only: the depth cloud of
        // the frame, and the newest scan in the first camera at the current pose.
        pointCloudHandler.addDepthImage(points, adapter, *sample.frameSet, framesToTrack);
        const Eigen::Matrix4d worldToCamera = adapter.getWorldToCamera(util::at(framesToTrack, 0)->getCameraMatrix());
        pointCloudHandler.addLidar(adapter, lidarSamples, lidarCloud, sample.frameSet->frameNumber, -1.0, worldToCamera);
        return false;
    }

    const SlamMapPoints &getSlamPoints() const override { return slamPoints; }
    const SlamTrackIds &getSlamTrackIds() const override { return slamTrackIds; }
    std::shared_ptr<reconstruction::Mesh> getLatestResult() const override { return latestMesh; }
    int getSlamStatus() const override { return 0; }
    // Without a SLAM worker there is nobody to publish to.
    void connectDebugAPI() override {}

private:
    const Parameters &parameters;
    // The session's; builds the depth and lidar clouds.
    PointCloudHandler &pointCloudHandler;
    // Stays empty without SLAM results.
    SlamMapPoints slamPoints;
    SlamTrackIds slamTrackIds;
    std::shared_ptr<reconstruction::Mesh> latestMesh;
    // Recent lidar scans, oldest first.
    LidarSamples lidarSamples;
    // Receives the lidar cloud of each frame; reused.
    util::PointCloud lidarCloud;
};

} // namespace

void keepRecentLidarSamples(
    LidarSamples &kept, const LidarSamples &arrived, int selection, bool hasTrail, double oldestTrailTime) {
    for (const std::shared_ptr<util::LidarSample> &sample : arrived) {
        if (selection < 0 || sample->model == static_cast<std::uint32_t>(selection)) kept.push_back(sample);
    }
    std::size_t drop = 0;
    while (hasTrail && drop < kept.size() && oldestTrailTime > kept[drop]->time) ++drop;
    if (kept.size() - drop > maxLidarSamples) drop = kept.size() - maxLidarSamples;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
}

SlamHandler::~SlamHandler() = default;

std::unique_ptr<SlamHandler> SlamHandler::build(const SessionContext &context, PointCloudHandler &pointCloudHandler) {
    return std::make_unique<SlamHandlerImpl>(context, pointCloudHandler);
}

} // namespace odometry
