/*
 * Answers neighbourhood queries over a map by walking its observation lists, and checks that a
 * map's references agree with each other. The second-neighbour search is built on the covisibility
 * search, and the consistency check runs the second-neighbour search for each stored key frame.
 * Both searches keep their working state in members that they clear on entry, so a callback must
 * not start a search on the same instance: that would clear a container still being walked.
 */
#include "slam/map_search.hpp"

#include <map>

#include "util/error.hpp"

namespace slam {
namespace {

// The map pose applied to the centroid of the key frame's point cloud.
Eigen::Vector3d cloudCentre(const KeyFrame &keyFrame) {
    // The caller must have checked that the point cloud is present; findNearestKeyFrame does so
    // for both key frames it compares.
    return keyFrame.pose.transformPoint(keyFrame.pointCloud->centroid.cast<double>());
}

class MapSearchImpl : public MapSearch {
public:
    void findCovisibleKeyFrames(const Map &map, const KeyFrame &keyFrame, const std::function<void(int)> &callback,
        int minShared) override {
        sharedCounts.clear();
        for (int mapPointId : map.observedMapPoints(keyFrame.id)) {
            for (int observer : map.observers(mapPointId)) {
                // Each shared map point adds one per observer. If point 5 is seen by key frames 1
                // and 2 and point 9 by 2 alone, the counts are 1 and 2, and minShared 2 reports
                // only key frame 2. A key frame sharing nothing gets no entry, so a minShared of 0
                // acts like 1.
                if (observer != keyFrame.id) ++sharedCounts[observer];
            }
        }
        for (const auto &entry : sharedCounts) {
            if (entry.second >= minShared) callback(entry.first);
        }
    }

    void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame,
        const std::function<void(int)> &callback, bool includeOwnPoints, int minShared) override {
        reported.clear();
        if (!includeOwnPoints) {
            // Seeding the set makes the insert below fail for the key frame's own points, which
            // keeps them out of the callbacks.
            for (int mapPointId : map.observedMapPoints(keyFrame.id)) reported.insert(mapPointId);
        }
        findCovisibleKeyFrames(
            map, keyFrame,
            [&](int neighbourId) {
                // An observer need not be a stored key frame: the consistency check also accepts
                // the map's current one. Such observers contribute no points.
                if (!map.findKeyFrame(neighbourId, false)) return;
                for (int mapPointId : map.observedMapPoints(neighbourId)) {
                    if (reported.insert(mapPointId).second) callback(mapPointId);
                }
            },
            minShared);
    }

    void fullConsistencyCheck(const Map &map) override {
        const auto keyFrames = map.keyFrames();
        const KeyFrame *before = nullptr;
        for (const auto &entry : keyFrames) {
            const KeyFrame &keyFrame = entry.second;
            // Each check carries its own number, so a stop identifies the rule that was broken.
            VEXOLAN_CHECK(entry.first == keyFrame.id, 76);
            for (int mapPointId : map.observedMapPoints(keyFrame.id)) {
                VEXOLAN_CHECK(map.hasMapPoint(mapPointId, true), 78);
                VEXOLAN_CHECK(map.hasObservation(keyFrame.id, mapPointId), 79);
            }
            // Run only for the check in its callback: whatever the search reaches must be a stored
            // map point.
            findSecondNeighborMapPoints(
                map, keyFrame, [&](int mapPointId) { VEXOLAN_CHECK(map.hasMapPoint(mapPointId, true), 83); }, true,
                1);
            if (const KeyFrame *previous = keyFrame.previous) {
                // First, so that a first key frame naming a previous one reports
                // itself as such rather than through the broken pointer.
                VEXOLAN_CHECK(before != nullptr, 92);
                VEXOLAN_CHECK(previous->id < keyFrame.id, 87);
                VEXOLAN_CHECK(keyFrame.time >= previous->time, 88);
                // Compares addresses, so a copy with the right id does not pass.
                VEXOLAN_CHECK(map.findKeyFrame(previous->id, false) == previous, 90);
                // Previous pointers must form one chain without gaps: with stored key frames 1, 2
                // and 4, key frame 4 must name 2, and only 1 may name none.
                VEXOLAN_CHECK(before->id == previous->id, 95);
            } else {
                VEXOLAN_CHECK(before == nullptr, 97);
            }
            before = &keyFrame;
        }

        if (const KeyFrame *current = map.currentKeyFrame()) {
            for (int mapPointId : map.observedMapPoints(current->id)) {
                VEXOLAN_CHECK(map.hasMapPoint(mapPointId, true), 103);
                VEXOLAN_CHECK(map.hasObservation(current->id, mapPointId), 104);
            }
            if (const KeyFrame *previous = current->previous) {
                VEXOLAN_CHECK(map.findKeyFrame(previous->id, false) == previous, 108);
                // The emptiness test comes first because begin() may not be dereferenced on an
                // empty range.
                VEXOLAN_CHECK(!keyFrames.empty() && map.keyFramesNewestFirst().begin()->second.id == previous->id, 109);
            } else {
                VEXOLAN_CHECK(keyFrames.empty(), 111);
            }
        }

        const KeyFrame *current = map.currentKeyFrame();
        // The opposite direction: each observer a point lists must list that point exactly once. A
        // duplicate stops at the second hit, a missing entry after the loop.
        for (const auto &entry : map.mapPoints()) {
            const MapPoint &point = entry.second;
            VEXOLAN_CHECK(entry.first == point.id, 116);
            for (int observer : map.observers(point.id)) {
                VEXOLAN_CHECK(map.findKeyFrame(observer, false) || (current && current->id == observer), 120);
                int occurrences = 0;
                for (int mapPointId : map.observedMapPoints(observer)) {
                    if (mapPointId != point.id) continue;
                    ++occurrences;
                    VEXOLAN_CHECK(occurrences <= 1, 125);
                    VEXOLAN_CHECK(&map.mapPoint(mapPointId, true) == &point, 127);
                }
                VEXOLAN_CHECK(occurrences == 1, 130);
            }
        }
    }

    std::vector<const KeyFrame *> findNextKeyFrames(const Map &map, const KeyFrame &keyFrame,
        std::size_t maxCount) override {
        std::vector<const KeyFrame *> result;
        // Needed because the size test below runs after a push and would never match 0, so every
        // later key frame would be returned.
        if (maxCount == 0) return result;
        for (const auto &entry : map.keyFrames()) {
            if (entry.first <= keyFrame.id) continue;
            result.push_back(&entry.second);
            if (result.size() == maxCount) break;
        }
        return result;
    }

    const KeyFrame *findNearestKeyFrame(const Map &map, const std::vector<int> &ids, const KeyFrame &keyFrame,
        float maxDistance) override {
        if (maxDistance < 0 || ids.empty() || !keyFrame.pointCloud) return nullptr;
        const Eigen::Vector3d centre = cloudCentre(keyFrame);
        // Distances are compared squared, which avoids roots. With maxDistance 2 the bound starts
        // at 4; a candidate at 1.5 lowers it to 2.25. The strict comparison keeps the earlier id
        // on a tie and finds nothing for maxDistance 0.
        float bestSquared = maxDistance * maxDistance;
        const KeyFrame *nearest = nullptr;
        for (int id : ids) {
            if (id == keyFrame.id) continue;
            const KeyFrame &candidate = map.keyFrame(id, true);
            if (!candidate.pointCloud) continue;
            const float squared = static_cast<float>((centre - cloudCentre(candidate)).squaredNorm());
            if (bestSquared > squared) {
                nearest = &candidate;
                bestSquared = squared;
            }
        }
        return nearest;
    }

private:
    // Shared map points per key frame, walked in ascending id.
    std::map<int, int> sharedCounts;
    // Map points already reported by the second-neighbour search.
    Map::IdSet reported;
};

} // namespace

MapSearch::~MapSearch() = default;

std::unique_ptr<MapSearch> MapSearch::build() { return std::make_unique<MapSearchImpl>(); }

} // namespace slam
