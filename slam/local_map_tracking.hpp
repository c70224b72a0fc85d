#ifndef VEXOLAN_SLAM_LOCAL_MAP_TRACKING_HPP
#define VEXOLAN_SLAM_LOCAL_MAP_TRACKING_HPP

// The tracking test of a new key frame against the map around it, and the
// uncertainty that a loop link borrows from the key frame's odometry link.

#include <cstddef>

#include "slam/map.hpp"

namespace slam {

class PoseOptimizer;

// Refines the open key frame's pose against the map, re-places the points that
// only it observes from their measured depth, and counts the points it tracks
// that other key frames see too and that carry descriptors. True when the pose
// optimisation succeeded and the count reaches minimumTrackedPoints.
bool localMapTracking(Map &map, PoseOptimizer &poseOptimizer, KeyFrame &kf, std::size_t minimumTrackedPoints);

// The uncertainty of the odometry link from kf's previous key frame to kf,
// each element times scale. Without that link (no previous key frame, or the
// trail lacked its entry) the relative pose is unknown: a unit variance on
// every axis (rad², m²), times scale, lets such a link constrain only weakly.
PoseLink::Uncertainty scaledOdometryUncertainty(const Map &map, const KeyFrame &kf, float scale);

} // namespace slam

#endif
