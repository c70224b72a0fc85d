#ifndef VEXOLAN_SLAM_POSE_OPTIMIZER_HPP
#define VEXOLAN_SLAM_POSE_OPTIMIZER_HPP

#include <memory>

#include <opencv2/core.hpp>

#include "slam/map.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

// Refines the map pose of the open current key frame against the fixed map
// points it observes, its fixed predecessor and the odometry link between them,
// and drops the observations that do not fit: the tracking step of SLAM. Works
// on a private copy of the window and copies the result back.
class PoseOptimizer {
public:
    // The parameters must outlive the optimiser.
    static std::unique_ptr<PoseOptimizer> build(const odometry::Parameters &parameters);

    virtual ~PoseOptimizer() = default;
    // kf is the map's open current key frame; its map pose is the start and
    // receives the result. With linkOnly only the predecessor and the link count.
    // A key frame with an absolute pose prior re-optimises the poses of all key
    // frames instead. False when too few points or inliers remain or the solve fails.
    virtual bool optimizePose(Map &map, KeyFrame &kf, bool linkOnly) = 0;
    // A copy of the image.
    virtual cv::Mat visualize(const cv::Mat &image) = 0;
    // Always false.
    virtual bool isMapPointFlagged(int mapPointId) const = 0;
    // Whether the last full optimisation rejected this map point's observation.
    virtual bool isOutlier(int mapPointId) const = 0;
};

} // namespace slam

#endif
