#ifndef VEXOLAN_SLAM_MAP_CULLING_HPP
#define VEXOLAN_SLAM_MAP_CULLING_HPP

#include <memory>
#include <utility>
#include <vector>

#include "slam/map.hpp"

namespace odometry {
struct SlamParameters;
}

namespace slam {

// Removes map points unlikely to be matched again and the oldest key frame
// when the map grows past its key-frame limit.
class MapCulling {
public:
    static std::unique_ptr<MapCulling> build(const odometry::SlamParameters &parameters);

    virtual ~MapCulling();
    // Removes the key frame's points that only it sees and that carry no descriptor.
    virtual void cullMapPoints(Map &map, const KeyFrame &keyFrame) = 0;
    // Culls the descriptor-carrying, rarely seen points of the key frame
    // cullKeyFrameLag places behind the newest, then removes the oldest key
    // frame when the map holds more than maxKeyFrames; true when it did.
    virtual bool cullMap(Map &map) = 0;
};

// Merges map points found to be the same physical point.
class Deduplicator {
public:
    // The point to keep, then its duplicate to drop.
    using Pair = std::pair<int, int>;

    static std::unique_ptr<Deduplicator> build(const odometry::SlamParameters &parameters);

    // Moves each dropped point's observations to the kept point (where its
    // observer has none of it yet), then removes the dropped points.
    virtual void deduplicate(Map &map, const std::vector<Pair> &pairs) = 0;
    virtual ~Deduplicator();
};

// Turns the whole map about the oldest key frame's position so that the newest
// key frame's map orientation matches its odometry orientation. Does nothing
// (false) on an empty map or when the turn is below minimumAngleDegrees.
bool realignMap(Map &map, bool fromNewestKeyFrame, double minimumAngleDegrees);

} // namespace slam

#endif
