#ifndef VEXOLAN_SLAM_ICP_HPP
#define VEXOLAN_SLAM_ICP_HPP

#include <memory>

#include "slam/map_records.hpp"
#include "util/point_cloud.hpp"
#include "util/pose.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class MapSearch;

// Aligns the point clouds of key frames by iterative closest point, to refine
// odometry links and loop closures and to find loops among nearby key frames.
// An instance is used by one thread at a time; every operation changes it.
class ICP {
public:
    struct Result {
        // The alignment ran and passed the overlap and conditioning tests.
        bool success = false;
        // After success: the second key frame's pose in the first one's frame,
        // as corrected by the alignment, quaternion normalised.
        util::Pose pose;
        // Carried through for the caller: `compute` copies its argument,
        // `refineVioTransform` the odometry link's.
        PoseLink::Uncertainty uncertainty{};
        // The relative pose before alignment, from the two map poses.
        util::Pose initialPose;
        // Reserved for a debug display; always empty.
        std::shared_ptr<util::PointCloud> debugCloudA, debugCloudB;
    };

    // An aligner with its chain built from the record's `slam` group, which
    // must outlive it; the map search is not owned.
    static std::unique_ptr<ICP> build(const odometry::Parameters &parameters, MapSearch *mapSearch);

    virtual ~ICP();

    // Aligns b's cloud to a's, each alone, from their map poses.
    virtual Result compute(const KeyFrame &a, const KeyFrame &b, const PoseLink::Uncertainty &uncertainty,
        float minOverlap, float minEigenvalueRatio, bool fourDof) = 0;
    // Aligns the newer key frame b to its predecessor a and the key frames before it.
    virtual Result refineVioTransform(Map &map, const KeyFrame &a, const KeyFrame &b) = 0;
    // Aligns b and its predecessors, placed at `bPose`, to the key frames around
    // the loop candidate a.
    virtual Result refineLoopClosureTransform(Map &map, const KeyFrame &a, const KeyFrame &b,
        const util::Pose &bPose) = 0;
    // Looks for the nearest older key frame and aligns the current one to it;
    // the candidate (or null) is written through `candidate`.
    virtual Result proximityDetection(Map &map, const KeyFrame **candidate, const KeyFrame &current) = 0;
};

} // namespace slam

#endif
