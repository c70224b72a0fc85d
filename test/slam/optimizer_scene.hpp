#ifndef VEXOLAN_TEST_SLAM_OPTIMIZER_SCENE_HPP
#define VEXOLAN_TEST_SLAM_OPTIMIZER_SCENE_HPP

#include <cstdint>
#include <memory>

#include "slam/map.hpp"

namespace slam_test {

// A map for the optimisers: key frames 1..keyFrames 0.1 m apart along x looking
// along +z, points in a box 4 to 8 m ahead, and exact observations through one
// normalized camera (camera 0, at the key frame). Every key frame carries its
// true pose as VIO pose with a VIO prior; consecutive key frames are chained
// with exact odometry links.
struct OptimizerSceneOptions {
    int keyFrames = 30;
    int points = 1000;
    // Key frames that see each point, chosen at random; 0: every key frame.
    int observersPerPoint = 0;
    bool descriptors = false;
    std::uint32_t seed = 7;
};

std::unique_ptr<slam::Map> buildOptimizerScene(const OptimizerSceneOptions &options);

// The true pose of a key frame of the scene.
util::Pose optimizerScenePose(int keyFrameId);

// Opens key frame `current` at its true pose, after the scene's last stored key
// frame: linked to it by the odometry (with the previous link's uncertainty)
// and observing every map point exactly.
slam::KeyFrame &openCurrentKeyFrame(slam::Map &map, int current);

// Moves the map poses of key frames from firstMoved on by translation metres and
// rotationDegrees about random axes, and every map point by pointOffset metres.
void perturbScene(slam::Map &map, int firstMoved, double translation, double rotationDegrees, double pointOffset,
    std::uint32_t seed);

} // namespace slam_test

#endif
