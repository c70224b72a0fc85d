#include "slam/local_map_tracking.hpp"

#include <gtest/gtest.h>

#include <map>

#include "slam/pose_optimizer.hpp"
#include "test/slam/optimizer_scene.hpp"
#include "test/slam/small_map.hpp"
#include "util/parameters.hpp"

namespace {

constexpr int CURRENT = 6;
constexpr int POINTS = 30;
// Points only the current key frame sees: one with a measured depth, one without.
constexpr int WITH_DEPTH = 1001;
constexpr int WITHOUT_DEPTH = 1002;

// Five stored key frames seeing 30 points with descriptors, and the open
// current key frame 6 observing them all, linked to key frame 5 and moved off
// its true pose. It also sees two pending points, created 0.3 m off.
struct TrackingScene {
    TrackingScene() {
        slam_test::OptimizerSceneOptions options;
        options.keyFrames = CURRENT - 1;
        options.points = POINTS;
        options.descriptors = true;
        map = slam_test::buildOptimizerScene(options);
        slam::KeyFrame &kf = slam_test::openCurrentKeyFrame(*map, CURRENT);
        for (int id : {WITH_DEPTH, WITHOUT_DEPTH}) {
            truth[id] = kf.pose.transformPoint(Eigen::Vector3d(0.1 * (id - 1000), -0.2, 2.5));
            map->addPendingMapPoint(id).position = truth[id];
            slam_test::observeFromPose(*map, CURRENT, id);
            map->mapPoint(id, true).position += Eigen::Vector3d(0.3, 0, 0);
        }
        map->observation(CURRENT, WITHOUT_DEPTH).depth = -1;
        kf.pose.position += Eigen::Vector3d(0.02, -0.01, 0.015);
    }

    slam::KeyFrame &current() { return *map->currentKeyFrame(); }

    std::unique_ptr<slam::Map> map;
    std::map<int, Eigen::Vector3d> truth;
};

}  // namespace

TEST(LocalMapTrackingTest, CountsSharedPointsAndReplacesOwnPointsFromDepth) {
    const struct {
        std::size_t minimum;
        bool tracks;
    } cases[] = {{POINTS, true}, {POINTS + 1, false}};
    const odometry::Parameters parameters;
    for (const auto &c : cases) {
        TrackingScene scene;
        auto optimizer = slam::PoseOptimizer::build(parameters);
        EXPECT_EQ(slam::localMapTracking(*scene.map, *optimizer, scene.current(), c.minimum), c.tracks) << c.minimum;
        // The refined pose puts the measured point back where it was seen.
        EXPECT_LT((scene.map->mapPoint(WITH_DEPTH, true).position - scene.truth[WITH_DEPTH]).norm(), 2e-3);
        EXPECT_EQ(scene.map->mapPoint(WITHOUT_DEPTH, true).position,
            scene.truth[WITHOUT_DEPTH] + Eigen::Vector3d(0.3, 0, 0));
    }
}

TEST(LocalMapTrackingTest, FailedPoseOptimisationFailsWithoutMovingPoints) {
    TrackingScene scene;
    odometry::Parameters parameters;
    parameters.slam.minMapPointsForOptimization = POINTS + 1;
    auto optimizer = slam::PoseOptimizer::build(parameters);
    EXPECT_FALSE(slam::localMapTracking(*scene.map, *optimizer, scene.current(), 1));
    EXPECT_EQ(scene.map->mapPoint(WITH_DEPTH, true).position, scene.truth[WITH_DEPTH] + Eigen::Vector3d(0.3, 0, 0));
}
