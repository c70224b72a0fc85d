/*
 * Tries a loop on a scratch copy of part of the map and touches the live map only after the checks
 * pass. closeLoop() walks back from the current key frame to form the chain, turns it into a slice
 * with fixed ends, and hands it to optimizeAndCheck(), which optimizeLandmarks() shares. The
 * chain, slice, builder and scratch map are members reused from call to call, so an instance
 * serves one call at a time. addLoopClosureLink() stands apart and records a loop as a link in the
 * live map.
 */
#include "slam/loop_closure_optimizer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "slam/map.hpp"
#include "slam/map_culling.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

bool isFixedKeyFrame(const MapSlice &slice, int id) {
    return slice.fixed.contains(MapSlice::Entry{MapSlice::kKeyFrame, id});
}

class LoopClosureOptimizerImpl : public LoopClosureOptimizer {
public:
    LoopClosureOptimizerImpl(
        Deduplicator &deduplicator, const odometry::Parameters &parameters, DebugPublisher *publisher)
        : parameters(parameters.slam),
          optimizer(MapOptimizer::build(parameters, 1)),
          deduplicator(deduplicator),
          publisher(publisher),
          scratch(Map::build()) {}

    bool optimizeLandmarks(Map &map, const KeyFrame &, CurrentLoopClosureStats &stats) final {
        builder.reset(map).addFixedCameras().addKeyFrames(true).build(slice);
        copyMapSlice(slice, map, *scratch);
        return optimizeAndCheck(map, true, stats, "Landmark: ");
    }

    bool closeLoop(Map &map, KeyFrame &current, const KeyFrame &candidate, const util::Pose *icpPose,
        const std::vector<std::pair<int, int>> &duplicates, bool apply, int maxIdGap,
        CurrentLoopClosureStats &stats) final {
        const char *prefix = icpPose ? "ICP:    " : "Sparse: ";
        if (publisher) stats.attempted = true;
        buildLoopChain(map, current, candidate, maxIdGap, prefix);
        if (publisher) stats.loopKeyFrameCount = chain.size();
        if (chain.size() < 2) return false;
        // The length is taken before the end key frame leaves the chain. That one is held fixed as
        // the anchor, so it is not among those to be solved. For current 9 and candidate 6 with 8
        // and 7 between, chainLength is 4 and the chain keeps 9, 8 and 7.
        const std::size_t chainLength = chain.size();
        const KeyFrame *end = chain.back();
        chain.pop_back();
        // The configured minimum binds only when the result is to be applied; a trial run goes on
        // with as few as two key frames.
        if (static_cast<int>(chainLength) < static_cast<int>(parameters.minLoopClosureKeyFrames) && apply) {
            return false;
        }
        buildLoopPoseGraph(map, current, candidate, *end, icpPose, duplicates);
        if (!optimizeAndCheck(map, apply, stats, prefix)) return false;
        // With an ICP pose the current key frame was fixed in the solve, so its live pose is set
        // here directly.
        if (icpPose && apply) current.pose = *icpPose;
        // Merging comes last so that a rejected loop leaves both points of each pair in place.
        if (!duplicates.empty()) deduplicator.deduplicate(map, duplicates);
        return true;
    }

private:
    void buildLoopChain(
        const Map &map, const KeyFrame &current, const KeyFrame &candidate, int maxIdGap, const char *prefix) {
        chain.assign(1, &current);
        const KeyFrame *q = &current;
        while (true) {
            const KeyFrame *next = q->previous;
            // The walk has to end at the candidate, a missing link or an id gap; running out of
            // key frames first is fatal.
            if (!next) util::fatal("%sdetached loop closure", prefix);
            // The test comes before the push, so the chain ends at q. If the current key frame
            // itself lacks the link, the chain has length 1 and closeLoop() gives up.
            if (!map.hasOdometryLink(next->id, q->id)) break;
            chain.push_back(next);
            if (next == &candidate || next->id == candidate.id) break;
            // The key frame beyond the gap is already on the chain and becomes its end. With
            // maxIdGap 5 and q at 20, next 14 stops the walk (14 + 5 < 20), while next 15 does
            // not.
            if (maxIdGap > 0 && next->id + maxIdGap < q->id) break;
            q = next;
        }
    }

    void buildLoopPoseGraph(const Map &map, const KeyFrame &current, const KeyFrame &candidate,
        const KeyFrame &end, const util::Pose *icpPose, const std::vector<std::pair<int, int>> &duplicates) {
        builder.reset(map).addFixedCameras();
        if (icpPose) builder.addFixedKeyFrame(current.id);
        builder.addFixedKeyFrame(candidate.id);
        // A walk that stopped short of the candidate has its own end, which is fixed as well so
        // that the chain is anchored there too.
        if (end.id != candidate.id) builder.addFixedKeyFrame(end.id);
        for (const KeyFrame *keyFrame : chain) builder.addKeyFrameIfMissing(keyFrame->id);
        for (const KeyFrame *keyFrame : chain) {
            // Earlier loop closures of the chain need both key frames in the graph to constrain
            // it. The far ones come in fixed, so this solve does not move them.
            for (const auto &entry : map.loopClosures(keyFrame->id)) {
                const int other = entry.second.keyFrameB;
                if (!builder.containsKeyFrame(other)) builder.addFixedKeyFrame(other);
            }
        }
        builder.build(slice);
        copyMapSlice(slice, map, *scratch);

        for (const auto &duplicate : duplicates) {
            // Duplicates tie the loop together only when there is no ICP pose; with one, the fixed
            // current key frame does that.
            if (icpPose) break;
            const int own = duplicate.first;
            const int old = duplicate.second;
            const MapPointObservation &currentObservation = map.observation(current.id, own);
            // An old point named by several duplicates is added once, fixed at its live position.
            if (!scratch->hasMapPoint(old, true)) {
                scratch->addMapPoint(old).position = map.mapPoint(old, true).position;
                const MapSlice::Entry entry{MapSlice::kMapPoint, old};
                slice.entries.push_back(entry);
                slice.fixed.insert(entry);
            }
            // The current key frame sees the old point through its duplicate: that
            // observation is what ties the loop together, so it counts as one of b.
            for (const KeyFrame *keyFrame : chain) {
                const bool isCurrent = keyFrame->id == current.id;
                // A fixed key frame cannot move, so a further observation would not change its
                // pose.
                if (isFixedKeyFrame(slice, keyFrame->id)) continue;
                if (!isCurrent && !map.hasObservation(keyFrame->id, old)) continue;
                MapPointObservation copy = isCurrent ? currentObservation : map.observation(keyFrame->id, old);
                // The assignment below overwrites the whole record, including the id set by
                // addObservation(). Without this line the current key frame's copy would still
                // name its own point.
                copy.mapPointId = old;
                scratch->addObservation(keyFrame->id, old) = copy;
            }
        }
        // Has to follow copyMapSlice(), which brings in the live pose that this replaces.
        if (icpPose) scratch->keyFrame(current.id, true).pose = *icpPose;
    }

    bool optimizeAndCheck(Map &map, bool copyBack, CurrentLoopClosureStats &stats, const char *) {
        // Priors are switched off in the scratch copy alone, so that poses from odometry do not
        // hold the chain against the loop. The open key frame is not part of keyFrames() and needs
        // its own step.
        for (auto &entry : scratch->keyFrames()) entry.second.vioPrior = false;
        if (KeyFrame *open = scratch->currentKeyFrame()) open->vioPrior = false;
        if (optimizer->optimize(*scratch, &slice) == MapOptimizer::FAILED) {
            if (publisher) stats.optimizationFailed = true;
            return false;
        }
        if (!checkGravityAlignment(map, stats)) return false;
        int invalidLinks = 0;
        // A single odometry link classified as invalid is enough to reject the loop.
        optimizer->classifyOdometryResiduals(*scratch, [&](int, int, bool valid) { invalidLinks += valid ? 0 : 1; });
        if (invalidLinks != 0) {
            if (publisher) stats.odometryLinksInvalid = true;
            return false;
        }
        if (parameters.useLandmarks) {
            unsigned goodLandmarks = 0;
            optimizer->classifyLandmarkObservations(
                *scratch, [&](int, int, bool bad) { goodLandmarks += bad ? 0 : 1; });
            if (goodLandmarks < parameters.minLandmarkObservations) return false;
        }
        if (copyBack) {
            copyBackRecord = MapSliceCopyBack();
            copyBackRecord.from = scratch.get();
            copyBackRecord.to = &map;
            copyBackRecord.minTranslation = 0;
            copyBackRecord.minRotationDegrees = 0;
            copyBackRecord.movePointsRigidly = true;
            copyMapSliceBack(slice, copyBackRecord);
        }
        return true;
    }

    // The odometry knows gravity: a loop may not tilt a key frame away from its odometry orientation.
    bool checkGravityAlignment(const Map &map, CurrentLoopClosureStats &stats) {
        const Eigen::Vector3d down(0, 0, -1);
        // Starting at the cosine of zero means that a slice with only fixed key frames passes with
        // a tilt of 0.
        double smallest = 1;
        auto visit = [&](const KeyFrame &optimised) {
            if (isFixedKeyFrame(slice, optimised.id)) return;
            const KeyFrame &live = map.keyFrame(optimised.id, true);
            // Both vectors are the map's down direction seen from the key frame, so their dot
            // product is the cosine of the tilt between the two orientations. A turn about the
            // vertical cancels out: 10 degrees of heading gives 1, while 10 degrees of roll gives
            // about 0.985.
            const Eigen::Vector3d a = optimised.pose.orientation.normalized().inverse() * down;
            const Eigen::Vector3d b = live.vioPose.orientation.normalized().inverse() * down;
            smallest = std::min(smallest, a.dot(b));
        };
        for (const auto &entry : scratch->keyFrames()) visit(entry.second);
        if (const KeyFrame *open = scratch->currentKeyFrame()) visit(*open);
        // Rounding can push a dot product of unit vectors just past 1, where acos gives NaN and
        // the comparison below would reject a good loop.
        const double tilt = std::acos(std::max(-1.0, std::min(1.0, smallest))) * 180.0 / M_PI;
        stats.maxTiltDegrees = tilt;
        return tilt <= static_cast<double>(parameters.loopClosureMaxRotationChange);
    }

    const odometry::SlamParameters &parameters;
    std::unique_ptr<MapOptimizer> optimizer;
    Deduplicator &deduplicator;
    DebugPublisher *publisher;
    std::vector<const KeyFrame *> chain;
    MapSlice slice;
    std::unique_ptr<Map> scratch;
    MapSliceCopyBack copyBackRecord;
    MapSlice::Builder builder;
};

} // namespace

LoopClosureOptimizer::~LoopClosureOptimizer() = default;

bool addLoopClosureLink(
    Map &map, int keyFrameId, int candidateId, const util::Pose &relativePose, float uncertaintyScale) {
    const KeyFrame &keyFrame = map.keyFrame(keyFrameId, true);
    const PoseLink *link = keyFrame.previous ? map.findOdometryLink(keyFrame.previous->id, keyFrameId) : nullptr;
    if (!link) {
        static std::atomic<bool> warned(false);
        // exchange() returns the previous value, so only the first caller warns, even with several
        // threads.
        if (!warned.exchange(true)) {
            util::warn("no odometry link to scale a loop closure's uncertainty from; the loop link is not stored");
        }
        return false;
    }
    // A closure already stored for this pair is reused, so its pose and uncertainty are
    // overwritten.
    LoopClosure &closure = map.addLoopClosure(keyFrameId, candidateId);
    closure.relativePose = relativePose;
    for (std::size_t i = 0; i < closure.uncertainty.size(); ++i) {
        closure.uncertainty[i] = link->uncertainty[i] * uncertaintyScale;
    }
    return true;
}

std::unique_ptr<LoopClosureOptimizer> LoopClosureOptimizer::build(
    Deduplicator &deduplicator, const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<LoopClosureOptimizerImpl>(deduplicator, parameters, publisher);
}

} // namespace slam
