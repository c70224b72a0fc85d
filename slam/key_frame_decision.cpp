/*
 * Decides whether a key frame stays by comparing its viewing axis and position with those of older
 * key frames, and removes key frames while bridging the odometry chain. The checks ahead of the
 * search keep a key frame however close an older one is. removeKeyFrame uses joinOdometryLinks
 * when both neighbouring links exist.
 */
#include "slam/key_frame_decision.hpp"

#include <cmath>

#include "util/parameters.hpp"

namespace slam {

bool keyFrameDecision(const Map &map, const KeyFrame &k, bool notTracking, const odometry::SlamParameters &parameters) {
    if (!map.loopClosures(k.id).empty()) return true;
    if (notTracking && !map.observedLandmarks(k.id).empty()) return true;
    if (map.findPosePrior(k.id, 1) && k.previous && !map.findPosePrior(k.previous->id, 1)) return true;
    if (map.keyFrameCount() == 0) return true;
    // Comparing cosines avoids an acos per key frame: a limit of 10 degrees gives about 0.985, so
    // an axis product of 0.99 counts as the same direction.
    const float angleLimit = static_cast<float>(std::cos(static_cast<double>(parameters.keyFrameMinAngle) * M_PI / 180.0));
    const Eigen::Vector3d axis = k.pose.orientation.toRotationMatrix().col(2);
    for (const auto &entry : map.keyFrames()) {
        const KeyFrame &older = entry.second;
        if (older.id >= k.id) break;
        const double dz = axis.dot(older.pose.orientation.toRotationMatrix().col(2));
        if (dz >= angleLimit && (k.pose.position - older.pose.position).norm() < parameters.keyFrameMinDistance) {
            return false;
        }
    }
    return true;
}

void joinOdometryLinks(int a, int b, int c, Map &map) {
    // Must be composed before the removals below take both links away.
    const PoseLink joined = joinPoseLinks(map.odometryLink(a, b), map.odometryLink(b, c));
    map.removeOdometryLink(a, b);
    map.removeOdometryLink(b, c);
    map.removeKeyFrame(b, false);
    map.addOdometryLink(a, c) = joined;
}

void removeKeyFrame(Map &map, int currentId, const KeyFrame &k) {
    const KeyFrame *p = k.previous;
    if (p && map.hasOdometryLink(p->id, k.id) && map.hasOdometryLink(k.id, currentId)) {
        joinOdometryLinks(p->id, k.id, currentId, map);
    } else {
        map.removeKeyFrame(k.id, false);
    }
}

} // namespace slam
