#ifndef VEXOLAN_SLAM_LOOP_CLOSURE_OPTIMIZER_HPP
#define VEXOLAN_SLAM_LOOP_CLOSURE_OPTIMIZER_HPP

#include <memory>
#include <utility>
#include <vector>

#include "slam/loop_closure_stats.hpp"
#include "util/pose.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class DebugPublisher;
class Deduplicator;
struct KeyFrame;

// Decides whether a found loop is accepted and bends the map onto it: the chain
// of key frames from the current one back to the loop candidate is copied into a
// private map, a pose graph is solved there and checked (solver, tilt against the
// odometry's gravity, odometry-link residuals, landmarks) before the poses are
// copied back and duplicate map points are merged.
class LoopClosureOptimizer {
public:
    virtual ~LoopClosureOptimizer();
    // Optimises the whole map, the open key frame included, on its landmarks;
    // true when every check passed and the result was copied back.
    virtual bool optimizeLandmarks(Map &map, const KeyFrame &current, CurrentLoopClosureStats &stats) = 0;
    // icpPose: camera-to-map pose of the current key frame from point-cloud
    // alignment, held fixed (null for a loop found by feature matching).
    // duplicates: (map point the current key frame observes, old map point it
    // duplicates). Without apply the map changes only by the merge of the
    // duplicates. maxIdGap > 0 ends the chain at the first key frame more than
    // that many ids older than the one after it. True when the loop passed.
    virtual bool closeLoop(Map &map, KeyFrame &current, const KeyFrame &candidate, const util::Pose *icpPose,
        const std::vector<std::pair<int, int>> &duplicates, bool apply, int maxIdGap,
        CurrentLoopClosureStats &stats) = 0;

    // The deduplicator, the parameters and the publisher (may be null) must outlive the instance.
    static std::unique_ptr<LoopClosureOptimizer> build(
        Deduplicator &deduplicator, const odometry::Parameters &parameters, DebugPublisher *publisher);
};

// Stores the loop closure (keyFrameId, candidateId) with the relative pose
// inverse(candidate) x key frame and the uncertainty of the key frame's own
// odometry link times uncertaintyScale. Without that odometry link nothing is
// stored and false is returned, with a warning the first time.
bool addLoopClosureLink(
    Map &map, int keyFrameId, int candidateId, const util::Pose &relativePose, float uncertaintyScale);

} // namespace slam

#endif
