/*
 * Thins, merges and turns a SLAM map in place. One class collects the ids of weakly supported map
 * points in a set, hands that set to the map in one removal, and can also drop one key frame per
 * call. Another copies observations from duplicate points to the points that stay before the
 * duplicates are removed. A free function rotates key-frame poses and points together, so their
 * relative geometry is unchanged.
 */
#include "slam/map_culling.hpp"

#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_map.h>

#include "util/parameters.hpp"

namespace slam {
namespace {

class MapCullingImpl : public MapCulling {
public:
    explicit MapCullingImpl(const odometry::SlamParameters &parameters) : parameters(parameters) {}

    void cullMapPoints(Map &map, const KeyFrame &keyFrame) override {
        culled.clear();
        for (int id : map.observedMapPoints(keyFrame.id)) {
            const int pointId = map.mapPoint(id, true).id;
            if (map.observationCount(pointId) < 2 && !map.hasDescriptors(pointId)) culled.insert(pointId);
        }
        map.removeMapPoints(culled, true);
    }

    bool cullMap(Map &map) override {
        const auto newestFirst = map.keyFramesNewestFirst();
        auto examined = newestFirst.begin();
        // Walks back from the newest key frame: a lag of 3 ends on the fourth newest. A map of
        // three key frames or fewer runs out first, and then the key-frame limit below is not
        // looked at either.
        for (int step = 0; step < parameters.cullKeyFrameLag && examined != newestFirst.end(); ++step) ++examined;
        if (examined == newestFirst.end()) return false;

        const int keyFrameId = examined->first;
        culled.clear();
        for (int id : map.observedMapPoints(keyFrameId)) {
            const int pointId = map.mapPoint(id, true).id;
            if (static_cast<long>(map.observationCount(pointId)) < parameters.minMapPointObservations &&
                map.hasDescriptors(pointId)) {
                culled.insert(pointId);
            }
        }
        map.removeMapPoints(culled, true);

        // A limit of zero or less means no limit. One key frame at most goes per call, so a map
        // well above the limit shrinks over several calls.
        if (parameters.maxKeyFrames > 0 && map.keyFrameCount() > parameters.maxKeyFrames) {
            map.removeKeyFrame(map.keyFrames().begin()->first, false);
            return true;
        }
        return false;
    }

private:
    // Held by reference, so the parameters must outlive this object.
    const odometry::SlamParameters &parameters;
    Map::IdSet culled;
};

class DeduplicatorImpl : public Deduplicator {
public:
    void deduplicate(Map &map, const std::vector<Pair> &pairs) override {
        keptFor.clear();
        for (const Pair &pair : pairs) {
            // A point is no duplicate of itself: dropping it would lose the kept point.
            if (pair.first == pair.second) continue;
            const int kept = map.mapPoint(pair.first, true).id;
            const int dropped = pair.second;
            keptFor[dropped] = kept;
            // Copied, because addObservation below adds observers to the map while this list is
            // walked.
            observers.assign(map.observers(dropped).begin(), map.observers(dropped).end());
            for (int keyFrameId : observers) {
                if (map.hasObservation(keyFrameId, kept)) continue;
                const MapPointObservation copy = map.observation(keyFrameId, dropped);
                MapPointObservation &moved = map.addObservation(keyFrameId, kept);
                // The copy still carries the dropped point's id, so the next line must set the
                // kept one.
                moved = copy;
                moved.mapPointId = kept;
            }
        }
        for (const auto &entry : keptFor) map.removeMapPoint(entry.first, true);
    }

private:
    // The point that goes to the point that stays.
    absl::flat_hash_map<int, int> keptFor;
    std::vector<int> observers;
};

} // namespace

MapCulling::~MapCulling() = default;
Deduplicator::~Deduplicator() = default;

std::unique_ptr<MapCulling> MapCulling::build(const odometry::SlamParameters &parameters) {
    return std::make_unique<MapCullingImpl>(parameters);
}

std::unique_ptr<Deduplicator> Deduplicator::build(const odometry::SlamParameters &) {
    return std::make_unique<DeduplicatorImpl>();
}

bool realignMap(Map &map, bool, double minimumAngleDegrees) {
    if (map.keyFrameCount() == 0) return false;
    const KeyFrame &newest = map.keyFramesNewestFirst().begin()->second;
    // Multiplied from the left onto the newest map orientation, this gives its odometry
    // orientation.
    const Eigen::Matrix3d rotation =
        newest.vioPose.rotationMatrix() * newest.pose.rotationMatrix().inverse();
    const Eigen::Vector3d pivot = map.keyFrames().begin()->second.pose.position;

    // Rounding can push the cosine of a tiny turn past 1.
    const double cosine = std::min(1.0, std::max(-1.0, (rotation.trace() - 1.0) / 2.0));
    // A trace of 3 gives cosine 1 and 0 degrees, a trace of 1 gives cosine 0 and 90 degrees.
    const double angleDegrees = std::acos(cosine) * 180.0 / std::acos(-1.0);
    if (minimumAngleDegrees > angleDegrees) return false;

    // A rotation about the oldest key frame's position, which so stays put.
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform.topLeftCorner<3, 3>() = rotation;
    transform.topRightCorner<3, 1>() = pivot - rotation * pivot;
    const util::Pose turn = util::poseFromMatrix(transform);
    for (auto &entry : map.keyFrames()) entry.second.pose = util::composePoses(turn, entry.second.pose);
    for (auto &entry : map.mapPoints()) entry.second.position = turn.transformPoint(entry.second.position);
    return true;
}

} // namespace slam
