/*
 * Assembles one cloud from a key frame and its neighbours. The parts are gathered in the central
 * key frame's own coordinates by chaining odometry links, thinned together, and moved to the
 * requested pose once at the end. Single clouds come from the chain, which may serve them from its
 * cache.
 */
#include "slam/icp_key_frame_clouds.hpp"

#include "slam/map.hpp"
#include "slam/map_search.hpp"

namespace slam {
namespace {

// Adds a further cloud to the one assembled so far.
void join(pm::DataPoints &joined, const pm::DataPoints &further) {
    if (further.getNbPoints() == 0) return;
    if (joined.getNbPoints() == 0) {
        // Replaced rather than extended, since an empty cloud may lack the fields that
        // concatenation has to match.
        joined = further;
    } else {
        joined.concatenate(further);
    }
}

} // namespace

pm::DataPoints IcpKeyFrameClouds::keyFrameCloud(const KeyFrame &keyFrame, const util::Pose &pose) {
    return chain.keyFrameCloud(keyFrame.id, keyFrame.pointCloud, pose);
}

void IcpKeyFrameClouds::joinPredecessors(pm::DataPoints &joined, const KeyFrame &keyFrame, int steps,
    const Map &map) {
    // Composing the links walks back from K: R ends as the older key frame's pose in K's frame.
    util::Pose relative = util::Pose::identity();
    const KeyFrame *newer = &keyFrame;
    for (const KeyFrame *older = keyFrame.previous; older && steps > 0; older = older->previous, --steps) {
        // Poses further back depend on this link, so the walk ends at the first gap.
        if (!map.hasOdometryLink(older->id, newer->id)) break;
        relative = util::composePoses(relative, map.odometryLink(older->id, newer->id).relativePose);
        join(joined, keyFrameCloud(*older, relative));
        newer = older;
    }
}

pm::DataPoints IcpKeyFrameClouds::toDataPoints(const KeyFrame &keyFrame, const util::Pose &pose, int count,
    const Map *map) {
    pm::DataPoints cloud = keyFrameCloud(keyFrame, util::Pose::identity());
    if (count > 1) {
        // The count includes the key frame itself: 3 adds up to two predecessors. The map must not
        // be null here.
        joinPredecessors(cloud, keyFrame, count - 1, *map);
        chain.gridSubsample(cloud);
    }
    // A failed move leaves the cloud in K's frame; the warning has been printed.
    chain.applyTransformation(cloud, pose);
    return cloud;
}

pm::DataPoints IcpKeyFrameClouds::toDataPointsWindow(const KeyFrame &keyFrame, const util::Pose &pose,
    const Map &map, int count) {
    pm::DataPoints cloud = keyFrameCloud(keyFrame, util::Pose::identity());
    if (count > 1) {
        // Rounded up and used for both sides: a count of 4 gives 2 before and 2 after, at most
        // five key frames.
        const int half = (count + 1) / 2;
        joinPredecessors(cloud, keyFrame, half, map);
        util::Pose relative = util::Pose::identity();
        for (const KeyFrame *next : mapSearch->findNextKeyFrames(map, keyFrame, static_cast<std::size_t>(half))) {
            if (!next->previous || !map.hasOdometryLink(next->previous->id, next->id)) break;
            // A link holds the older pose in the newer frame, so walking forward needs its
            // inverse. One link is added per entry, so the list must run forward without gaps.
            relative = util::composePoses(relative,
                util::invertPose(map.odometryLink(next->previous->id, next->id).relativePose));
            join(cloud, keyFrameCloud(*next, relative));
        }
        chain.gridSubsample(cloud);
    }
    chain.applyTransformation(cloud, pose);
    return cloud;
}

} // namespace slam
