#ifndef VEXOLAN_TEST_SLAM_ICP_MAP_FIXTURE_HPP
#define VEXOLAN_TEST_SLAM_ICP_MAP_FIXTURE_HPP

#include <memory>

#include "slam/map.hpp"
#include "slam/map_records.hpp"
#include "slam/map_search.hpp"
#include "util/point_cloud.hpp"
#include "util/pose.hpp"

namespace slam::test {

// Appends a key frame to the odometry chain of the map: linked to the
// newest stored key frame (when `linked`) with the relative pose the two map
// poses give, so that walking the links places clouds where the poses do.
inline KeyFrame &appendKeyFrame(Map &map, int id, double time, const util::Pose &pose,
    std::shared_ptr<util::PointCloud> cloud, bool linked = true) {
    int previousId = 0;
    for (const auto &entry : map.keyFrames()) previousId = entry.first;
    KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.pose = pose;
    keyFrame.vioPose = pose;
    keyFrame.pointCloud = std::move(cloud);
    if (previousId != 0) {
        map.setPreviousKeyFrame(id, previousId);
        if (linked) {
            PoseLink::Uncertainty uncertainty{};
            for (std::size_t i = 0; i < uncertainty.size(); ++i) uncertainty[i] = 0.01f * static_cast<float>(i + id);
            const KeyFrame &older = map.keyFrame(previousId, false);
            map.addOdometryLink(previousId, id) =
                PoseLink(util::composePoses(util::invertPose(pose), older.pose), uncertainty);
        }
    }
    return map.keyFrame(id, false);
}

} // namespace slam::test

#endif
