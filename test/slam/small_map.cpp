/*
 * Builds a reproducible map in two passes: first the key frames with their poses, links and
 * points, then the observations, computed from the stored geometry. Key-frame poses and odometry
 * links come from the same pose function, so they agree without error.
 */
#include "test/slam/small_map.hpp"

#include <random>

namespace slam_test {

// Ids start at 1, which sits at the origin; key frame 4 is at x = 1.5.
util::Pose smallMapPose(int keyFrameId) {
    return util::Pose(Eigen::Vector3d(0.5 * (keyFrameId - 1), 0.0, 0.0), Eigen::Quaterniond::Identity());
}

slam::DescriptorObservationImpl<64> testDescriptor(std::uint32_t seed) {
    std::mt19937 random(seed);
    slam::DescriptorObservationImpl<64> descriptor;
    // The cast keeps the low 8 bits of each draw.
    for (auto &byte : descriptor.descriptor) byte = static_cast<std::uint8_t>(random());
    descriptor.viewingDirection = {0.0f, 0.0f, 1.0f};
    descriptor.logDistance = 0.5f;
    return descriptor;
}

slam::MapPointObservation &observeFromPose(slam::Map &map, int keyFrameId, int mapPointId) {
    const slam::KeyFrame &keyFrame = map.keyFrame(keyFrameId, true);
    // The point must lie in front of the camera, as the key point divides by z. From key frame 2
    // at x = 0.5, a point at (1.0, 0.4, 4) becomes (0.5, 0.4, 4): key point (0.125, 0.1), and
    // depth 4.051, the distance along the ray rather than z.
    const Eigen::Vector3d inCamera = util::invertPose(keyFrame.pose).transformPoint(map.mapPoint(mapPointId, true).position);
    slam::MapPointObservation &observation = map.addObservation(keyFrameId, mapPointId);
    observation.depth = static_cast<float>(inCamera.norm());
    observation.keyPoints.push_back({0, static_cast<float>(inCamera.x() / inCamera.z()),
        static_cast<float>(inCamera.y() / inCamera.z())});
    return observation;
}

std::unique_ptr<slam::Map> buildSmallMap(const SmallMapOptions &options) {
    std::mt19937 random(options.seed);
    std::uniform_real_distribution<double> lateral(-1.0, 1.0);
    std::uniform_real_distribution<double> depth(3.0, 6.0);
    auto map = slam::Map::build();
    slam::Camera &camera = map->addCamera(0);
    camera.model = slam::Camera::Model::build(0, nullptr, 0);

    int nextPointId = 1;
    for (int id = 1; id <= options.keyFrames; ++id) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.frameNumber = 10 * id;
        keyFrame.time = 0.1 * id;
        keyFrame.pose = smallMapPose(id);
        keyFrame.vioPose = keyFrame.pose;
        keyFrame.vioPrior = true;
        if (id > 1) {
            map->setPreviousKeyFrame(id, id - 1);
            if (options.odometryLinks) {
                // The previous key frame's pose seen from this one: a shift of -0.5 along x for
                // every link.
                const util::Pose relative =
                    util::composePoses(util::invertPose(smallMapPose(id)), smallMapPose(id - 1));
                slam::PoseLink::Uncertainty uncertainty = {};
                for (int i = 0; i < 3; ++i) {
                    // Fills the diagonals of two 3x3 blocks, entries 0, 4, 8 and 9, 13, 17; the
                    // rest stay zero.
                    uncertainty[4 * i] = 1e-4f;
                    uncertainty[9 + 4 * i] = 1e-3f;
                }
                map->addOdometryLink(id - 1, id) = slam::PoseLink(relative, uncertainty);
            }
        }
        for (int j = 0; j < options.pointsPerKeyFrame; ++j) {
            const int pointId = nextPointId++;
            slam::MapPoint &point = map->addMapPoint(pointId);
            point.position = keyFrame.pose.position + Eigen::Vector3d(lateral(random), lateral(random), depth(random));
            if (options.descriptorLength != 0) {
                // Seeding by point id leaves the position generator untouched, so changing
                // descriptorLength does not move the points.
                map->addDescriptor(pointId, testDescriptor(static_cast<std::uint32_t>(pointId)), options.descriptorLength);
            }
        }
    }
    // Observations after all key frames exist, so later key frames can see earlier points.
    nextPointId = 1;
    // Repeats the numbering of the first pass to find each point's creator: with 12 points per key
    // frame, key frame 2 owns 13 to 24.
    for (int id = 1; id <= options.keyFrames; ++id) {
        for (int j = 0; j < options.pointsPerKeyFrame; ++j) {
            const int pointId = nextPointId++;
            // Points made near the end of the path get fewer observers: with 6 key frames and 3
            // observers, those of key frame 5 are seen by 5 and 6 only.
            for (int k = id; k < id + options.observersPerPoint && k <= options.keyFrames; ++k) {
                observeFromPose(*map, k, pointId);
            }
        }
    }
    return map;
}

} // namespace slam_test
