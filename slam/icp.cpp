/*
 * Aligns pairs of key frames in four ways that share one path. Cloud A is the reference and cloud
 * B the reading, both placed in map coordinates, and the chain looks for the correction that moves
 * B onto A. On success the correction is turned into B's pose relative to A. The operations differ
 * in how many neighbouring key frames join the clouds and in the thresholds they hand over. The
 * chain with its cloud cache, and the time of the last proximity match, persist between calls.
 */
#include "slam/icp.hpp"

#include <vector>

#include "slam/icp_chain.hpp"
#include "slam/icp_key_frame_clouds.hpp"
#include "slam/map.hpp"
#include "slam/map_search.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

util::Pose relativeMapPose(const KeyFrame &first, const KeyFrame &second) {
    return util::composePoses(util::invertPose(first.pose), second.pose);
}

// The second key frame's corrected pose in the first one's frame.
util::Pose correctedPose(const util::Pose &first, const util::Pose &correction, const util::Pose &second) {
    // The correction acts in map coordinates, so it goes to the left of the second pose, before
    // the change into the first one's frame. With pure translations along x, first at 1, second at
    // 4 and a correction of -0.5 give 4 - 0.5 - 1 = 2.5.
    return util::composePoses(util::invertPose(first), util::composePoses(correction, second)).normalized();
}

// The "...MaxResidual" settings hold the least overlap each operation accepts.
class ICPImpl : public ICP {
public:
    ICPImpl(const odometry::SlamParameters &parameters, MapSearch *mapSearch)
        : parameters(parameters), mapSearch(mapSearch), chain(parameters), clouds(chain, mapSearch) {}

    Result compute(const KeyFrame &a, const KeyFrame &b, const PoseLink::Uncertainty &uncertainty, float minOverlap,
        float minEigenvalueRatio, bool fourDof) override {
        Result result;
        // A null map is allowed with a count of 0, because the map is read only for counts above
        // 1.
        const pm::DataPoints cloudA = toDataPoints(a, a.pose, 0, nullptr);
        const pm::DataPoints cloudB = toDataPoints(b, b.pose, 0, nullptr);
        result.initialPose = relativeMapPose(a, b);
        result.uncertainty = uncertainty;
        util::Pose correction;
        result.success =
            chain.align(cloudA, cloudB, correction, minOverlap, minEigenvalueRatio, fourDof, "compute");
        if (result.success) result.pose = correctedPose(a.pose, correction, b.pose);
        return result;
    }

    Result refineVioTransform(Map &map, const KeyFrame &a, const KeyFrame &b) override {
        Result result;
        const pm::DataPoints cloudA = toDataPoints(a, a.pose, parameters.icpVioKeyFrames, &map);
        const pm::DataPoints cloudB = clouds.keyFrameCloud(b, b.pose);
        result.initialPose = relativeMapPose(a, b);
        // Without a link the result stays unsuccessful, with initialPose as its one filled field.
        if (!map.hasOdometryLink(a.id, b.id)) return result;
        result.uncertainty = map.odometryLink(a.id, b.id).uncertainty;
        util::Pose correction;
        result.success = chain.align(cloudA, cloudB, correction, parameters.icpVioMaxResidual,
            parameters.icpVioMinEigenvalueRatio, parameters.icpFourDof, "refineVioTransform");
        if (result.success) result.pose = correctedPose(a.pose, correction, b.pose);
        return result;
    }

    Result refineLoopClosureTransform(Map &map, const KeyFrame &a, const KeyFrame &b,
        const util::Pose &bPose) override {
        Result result;
        const int count = parameters.icpLoopClosureKeyFrames;
        const pm::DataPoints cloudA = toDataPointsWindow(a, a.pose, map, count);
        const pm::DataPoints cloudB = toDataPoints(b, bPose, count, &map);
        // Taken from b's stored pose, not from bPose, so the step from initialPose to pose
        // contains the shift between those two as well as the correction.
        result.initialPose = relativeMapPose(a, b);
        util::Pose correction;
        result.success = chain.align(cloudA, cloudB, correction, parameters.icpLoopClosureMaxResidual,
            parameters.icpLoopClosureMinEigenvalueRatio, false, "refineLoopClosureTransform");
        if (result.success) result.pose = correctedPose(a.pose, correction, bPose);
        return result;
    }

    Result proximityDetection(Map &map, const KeyFrame **candidate, const KeyFrame &current) override {
        Result result;
        // Spaces out the searches after a match. With an age of 5 and a last match at time 10, a
        // key frame at 14 returns here and one at 15 goes on.
        if (static_cast<double>(parameters.minRecognitionKeyFrameAge) > current.time - lastProximityTime)
            return result;
        // The current key frame and its newest predecessors are never candidates.
        std::vector<int> excluded;
        const KeyFrame *walk = &current;
        // Step 0 is the current key frame itself, so a setting of 2 excludes up to three ids.
        for (int step = 0; walk && step <= parameters.icpProximityExcludeRecent; ++step) {
            excluded.push_back(walk->id);
            walk = walk->previous;
        }
        // The list is a member that keeps its contents between calls, so ids from the previous
        // search must go first.
        candidateIds.clear();
        for (const auto &entry : map.keyFrames()) {
            bool skip = false;
            for (int id : excluded) skip = skip || id == entry.first;
            if (!skip) candidateIds.push_back(entry.first);
        }
        const KeyFrame *found =
            mapSearch->findNearestKeyFrame(map, candidateIds, current, parameters.icpProximityRadius);
        *candidate = found;
        if (!found) return result;
        const int count = parameters.icpProximityKeyFrames;
        const pm::DataPoints cloudA = toDataPointsWindow(*found, found->pose, map, count);
        const pm::DataPoints cloudB = toDataPoints(current, current.pose, count, &map);
        result.initialPose = relativeMapPose(*found, current);
        util::Pose correction;
        result.success = chain.align(cloudA, cloudB, correction, parameters.icpProximityMaxResidual,
            parameters.icpProximityMinEigenvalueRatio, false, "proximityDetection");
        if (result.success) {
            result.pose = correctedPose(found->pose, correction, current.pose);
            // Set on success alone, so a failed alignment does not delay the next search.
            lastProximityTime = current.time;
        }
        return result;
    }

private:
    pm::DataPoints toDataPoints(const KeyFrame &keyFrame, const util::Pose &pose, int count, const Map *map) {
        return clouds.toDataPoints(keyFrame, pose, count, map);
    }
    pm::DataPoints toDataPointsWindow(const KeyFrame &keyFrame, const util::Pose &pose, const Map &map, int count) {
        return clouds.toDataPointsWindow(keyFrame, pose, map, count);
    }

    const odometry::SlamParameters &parameters;
    MapSearch *mapSearch;
    IcpChain chain;
    // Must stay declared after the chain: members are initialised in declaration order, and this
    // one is built from the chain.
    IcpKeyFrameClouds clouds;
    double lastProximityTime = 0;
    std::vector<int> candidateIds;
};

} // namespace

ICP::~ICP() = default;

std::unique_ptr<ICP> ICP::build(const odometry::Parameters &parameters, MapSearch *mapSearch) {
    return std::make_unique<ICPImpl>(parameters.slam, mapSearch);
}

} // namespace slam
