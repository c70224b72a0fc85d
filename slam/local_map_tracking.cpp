/*
 * Holds two helpers around a new key frame: one decides whether it hangs on to the map, the other
 * supplies a link uncertainty. The pose has to be refined first, because the points placed from
 * depth afterwards use it.
 */
#include "slam/local_map_tracking.hpp"

#include "slam/pose_optimizer.hpp"

namespace slam {

bool localMapTracking(Map &map, PoseOptimizer &poseOptimizer, KeyFrame &kf, std::size_t minimumTrackedPoints) {
    if (!poseOptimizer.optimizePose(map, kf, false)) return false;
    std::size_t tracked = 0;
    for (const MapPointObservation &observation : map.observations(kf.id)) {
        const int id = observation.mapPointId;
        // The id comes from kf's own list, so a count of one means kf is the sole observer.
        if (map.observationCount(id) == 1) {
            // Nothing else constrains such a point: the refined pose and the
            // measured depth place it better than its creation did.
            MapPoint &point = map.mapPoint(id, true);
            observation.positionFromDepth(kf.pose, map, point.position);
        } else if (map.hasDescriptors(id)) {
            ++tracked;
        }
    }
    return tracked >= minimumTrackedPoints;
}

PoseLink::Uncertainty scaledOdometryUncertainty(const Map &map, const KeyFrame &kf, float scale) {
    const PoseLink *link = kf.previous ? map.findOdometryLink(kf.previous->id, kf.id) : nullptr;
    PoseLink::Uncertainty uncertainty = {};
    if (link) {
        uncertainty = link->uncertainty;
    } else {
        for (int block = 0; block < 2; ++block) {
            // Elements 0, 4, 8 and 9, 13, 17 are the diagonals of two 3x3 blocks.
            for (int axis = 0; axis < 3; ++axis) uncertainty[9 * block + 4 * axis] = 1.0f;
        }
    }
    for (float &value : uncertainty) value *= scale;
    return uncertainty;
}

} // namespace slam
