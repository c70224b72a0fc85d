#ifndef VEXOLAN_SLAM_KEY_FRAME_DECISION_HPP
#define VEXOLAN_SLAM_KEY_FRAME_DECISION_HPP

// Whether a key frame adds enough to the map to be kept once its successor
// exists, and its removal with the odometry chain kept whole.

#include "slam/map.hpp"

namespace odometry {
struct SlamParameters;
}

namespace slam {

// False when an older key frame of the map looks the same way (viewing axes
// within keyFrameMinAngle) from within keyFrameMinDistance; kept anyway when k
// closes a loop, holds landmark observations while the map is not tracked
// (notTracking), or brings the first absolute pose prior after a key frame
// without one.
bool keyFrameDecision(const Map &map, const KeyFrame &k, bool notTracking, const odometry::SlamParameters &parameters);

// Replaces the odometry links (a, b) and (b, c) by one link (a, c), composed
// with summed uncertainties, and removes key frame b.
void joinOdometryLinks(int a, int b, int c, Map &map);

// Removes k; when k sits between its previous key frame and currentId in the
// odometry chain, the two links around it become one.
void removeKeyFrame(Map &map, int currentId, const KeyFrame &k);

} // namespace slam

#endif
