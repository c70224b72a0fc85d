#ifndef VEXOLAN_TEST_SLAM_SMALL_MAP_HPP
#define VEXOLAN_TEST_SLAM_SMALL_MAP_HPP

#include <cstddef>
#include <cstdint>
#include <memory>

#include "slam/map.hpp"

namespace slam_test {

// A small consistent map for SLAM tests: key frames 1..keyFrames on a straight
// path along x (0.5 m apart, looking along +z, times 0.1 s apart), chained by
// previous pointers and odometry links; each key frame creates its own map
// points in front of it, which the following key frames see too. Camera 0 is a
// bare normalized model at the key frame's origin; observations carry the
// normalized key point and the depth; every point has one descriptor.
struct SmallMapOptions {
    int keyFrames = 6;
    // Points first seen by each key frame.
    int pointsPerKeyFrame = 12;
    // Key frames that see each point, counting the one that creates it.
    int observersPerPoint = 3;
    // 0 for no descriptors, else 32 or 64.
    std::size_t descriptorLength = 32;
    bool odometryLinks = true;
    std::uint32_t seed = 1;
};

std::unique_ptr<slam::Map> buildSmallMap(const SmallMapOptions &options = {});

// The map pose of key frame id (1-based) on the small map's path.
util::Pose smallMapPose(int keyFrameId);

// A descriptor whose bytes follow from the seed.
slam::DescriptorObservationImpl<64> testDescriptor(std::uint32_t seed);

// Adds the key frame's observation of the map point, with the depth and the
// normalized key point of the geometry; key frame and point may be current or pending.
slam::MapPointObservation &observeFromPose(slam::Map &map, int keyFrameId, int mapPointId);

} // namespace slam_test

#endif
