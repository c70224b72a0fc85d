/*
 * Fits the map to observed landmarks and tracks whether that has worked. Until the first success,
 * localize waits for enough observations in the whole map, then lets reanchor shift everything
 * rigidly before the optimiser runs; afterwards it goes straight to the optimiser. Optimiser
 * failures feed the count that shouldResetMap reads and clears.
 */
#include "slam/landmark_localizer.hpp"

#include "slam/loop_closure_optimizer.hpp"
#include "slam/map.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

class LandmarkLocalizerImpl : public LandmarkLocalizer {
public:
    LandmarkLocalizerImpl(const odometry::SlamParameters &parameters, LoopClosureOptimizer &optimizer)
        : parameters(parameters), optimizer(optimizer) {}

    bool isLocalized() const final { return localized; }

    bool localize(Map &map, ReRecognition::Result &result) final {
        result.candidate = nullptr;
        KeyFrame &current = *map.currentKeyFrame();
        if (map.landmarkObservations(current.id).empty()) return false;
        if (!localized) {
            std::size_t observations = 0;
            for (const auto &entry : map.landmarks()) observations += map.landmarkObservationCount(entry.first);
            if (observations < parameters.minLandmarkObservations) return false;
            // Runs again on each later call that gets this far until an optimisation succeeds.
            reanchor(map, current);
        }
        if (!optimizer.optimizeLandmarks(map, current, result.stats)) {
            // Counts optimiser failures alone; the early returns above leave the count as it is.
            ++failureCount;
            return false;
        }
        failureCount = 0;
        localized = true;
        return true;
    }

    bool shouldResetMap(const Map &map) final {
        if (map.keyFrameCount() == 0 && !map.currentKeyFrame()) return false;
        if (parameters.landmarkResetFailures == 0 || failureCount < parameters.landmarkResetFailures) return false;
        // Cleared so that one run of failures asks for one reset; localized keeps its value.
        failureCount = 0;
        return true;
    }

private:
    // Moves the whole map rigidly so that the current key frame sits where its
    // first landmark detection places it.
    static void reanchor(Map &map, KeyFrame &current) {
        const LandmarkObservation &observation = *map.landmarkObservations(current.id).begin();
        const Landmark &landmark = map.landmark(observation.landmarkId);
        const util::Pose detected = util::composePoses(landmark.pose, observation.tagPose);
        // Chosen so that correction * current.pose = detected, which is why it must be computed
        // before current.pose changes.
        const util::Pose correction = util::composePoses(detected, util::invertPose(current.pose));
        current.pose = util::composePoses(correction, current.pose).normalized();
        for (auto &entry : map.keyFrames()) entry.second.pose = util::composePoses(correction, entry.second.pose);
        // The points move with the key frames, or they would no longer match their observations.
        for (auto &entry : map.mapPoints()) entry.second.position = correction.transformPoint(entry.second.position);
        // Pending points are not reached by the loop above; points already in the map are skipped
        // here so that they are not moved twice.
        for (int id : map.observedMapPoints(current.id)) {
            if (map.hasMapPoint(id, false)) continue;
            MapPoint &pending = map.mapPoint(id, true);
            pending.position = correction.transformPoint(pending.position);
        }
    }

    const odometry::SlamParameters &parameters;
    LoopClosureOptimizer &optimizer;
    std::size_t failureCount = 0;
    bool localized = false;
};

} // namespace

LandmarkLocalizer::~LandmarkLocalizer() = default;

std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::build(
    const odometry::SlamParameters &parameters, LoopClosureOptimizer &optimizer) {
    return std::make_unique<LandmarkLocalizerImpl>(parameters, optimizer);
}

} // namespace slam
