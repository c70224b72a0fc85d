#ifndef VEXOLAN_SLAM_ICP_KEY_FRAME_CLOUDS_HPP
#define VEXOLAN_SLAM_ICP_KEY_FRAME_CLOUDS_HPP

#include "slam/icp_chain.hpp"
#include "slam/map_records.hpp"

namespace slam {

class Map;
class MapSearch;

// Assembles the clouds of a key frame and its neighbours in the odometry chain
// for one alignment, through the chain's conversion cache.
class IcpKeyFrameClouds {
public:
    // Neither is owned; both must outlive this object.
    IcpKeyFrameClouds(IcpChain &chain, MapSearch *mapSearch) : chain(chain), mapSearch(mapSearch) {}

    // K's own cloud, moved by the pose.
    pm::DataPoints keyFrameCloud(const KeyFrame &keyFrame, const util::Pose &pose);
    // K's cloud joined with those of up to count - 1 predecessors placed by the
    // odometry links, moved by the pose. The map is not touched (and may be
    // null) when the count is 0 or 1.
    pm::DataPoints toDataPoints(const KeyFrame &keyFrame, const util::Pose &pose, int count, const Map *map);
    // K's cloud joined with those of up to ceil(count / 2) predecessors and as
    // many successors, moved by the pose.
    pm::DataPoints toDataPointsWindow(const KeyFrame &keyFrame, const util::Pose &pose, const Map &map, int count);

private:
    void joinPredecessors(pm::DataPoints &joined, const KeyFrame &keyFrame, int steps, const Map &map);

    IcpChain &chain;
    MapSearch *mapSearch;
};

} // namespace slam

#endif
