#ifndef VEXOLAN_SLAM_MAP_SEARCH_HPP
#define VEXOLAN_SLAM_MAP_SEARCH_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "slam/map.hpp"

namespace slam {

// Neighbourhood questions about a map's key frames and map points, and the
// check of every cross-reference of a map. Holds only scratch state: one
// instance per owner, used by one thread at a time.
class MapSearch {
public:
    static std::unique_ptr<MapSearch> build();

    virtual ~MapSearch();
    // Calls back, in ascending id, every other key frame that shares at least
    // minShared map points with the key frame (and at least one).
    virtual void findCovisibleKeyFrames(const Map &map, const KeyFrame &keyFrame,
        const std::function<void(int)> &callback, int minShared) = 0;
    // Calls back, once each, the map points of the covisible key frames, by
    // ascending key-frame id and then observation order; the key frame's own
    // points only with includeOwnPoints.
    virtual void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame,
        const std::function<void(int)> &callback, bool includeOwnPoints, int minShared) = 0;
    // Stops the program on the first broken cross-reference ("x:76" to "x:130").
    virtual void fullConsistencyCheck(const Map &map) = 0;
    // Up to maxCount stored key frames after the key frame, ascending id.
    virtual std::vector<const KeyFrame *> findNextKeyFrames(const Map &map, const KeyFrame &keyFrame,
        std::size_t maxCount) = 0;
    // The key frame among ids whose point-cloud centroid lies nearest the key
    // frame's, strictly within maxDistance metres; null when none is, when
    // maxDistance is negative or when the key frame carries no point cloud.
    virtual const KeyFrame *findNearestKeyFrame(const Map &map, const std::vector<int> &ids,
        const KeyFrame &keyFrame, float maxDistance) = 0;
};

} // namespace slam

#endif
