#include "slam/bundle_adjuster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "test/slam/optimizer_scene.hpp"
#include "util/parameters.hpp"

namespace {

using slam::BundleAdjuster;

odometry::Parameters enabled() {
    odometry::Parameters parameters;
    parameters.slam.bundleAdjustment = true;
    return parameters;
}

std::unique_ptr<slam::Map> scene(int keyFrames, int points = 60) {
    slam_test::OptimizerSceneOptions options;
    options.keyFrames = keyFrames;
    options.points = points;
    return slam_test::buildOptimizerScene(options);
}

// The key frames of the last window as "v" (variable), "f" (fixed) or "-" (absent), by id.
std::string windowRoles(const BundleAdjuster &adjuster, const slam::Map &map) {
    std::string roles;
    for (const auto &entry : map.keyFrames()) {
        const int id = entry.first;
        roles += !adjuster.hasKeyFrameInLastWindow(id) ? '-' : adjuster.isKeyFrameFixedInLastWindow(id) ? 'f' : 'v';
    }
    return roles;
}

double rotationDegrees(const util::Pose &a, const util::Pose &b) {
    return a.orientation.angularDistance(b.orientation) * 180 / M_PI;
}

TEST(BundleAdjusterTest, DisabledLocalAdjustmentLeavesTheMapAlone) {
    auto map = scene(12);
    slam_test::perturbScene(*map, 2, 0.03, 0.5, 0.05, 3);
    auto reference = scene(12);
    slam_test::perturbScene(*reference, 2, 0.03, 0.5, 0.05, 3);
    const odometry::Parameters parameters;
    auto adjuster = BundleAdjuster::build(parameters);
    EXPECT_EQ(adjuster->localBundleAdjustment(*map, 12, {}), BundleAdjuster::UNCHANGED);
    EXPECT_EQ(windowRoles(*adjuster, *map), "------------");
    for (const auto &entry : map->keyFrames()) {
        EXPECT_EQ(entry.second.pose.position, reference->keyFrame(entry.first, false).pose.position);
    }
    for (const auto &entry : map->mapPoints()) {
        EXPECT_EQ(entry.second.position, reference->mapPoint(entry.first, false).position);
    }
}

TEST(BundleAdjusterTest, LocalWindows) {
    struct Case {
        int keyFrames;
        int keyFrameId;
        int localKeyFrames;
        int maxFixed;
        std::string roles;
    };
    const Case cases[] = {
        // Small maps are adjusted whole, with the first key frame holding the gauge.
        {8, 8, 8, 20, "fvvvvvvv"},
        // The eight newest vary, the next is the boundary, the other covisible ones are fixed.
        {12, 0, 8, 20, "ffffvvvvvvvv"},
        // The walk also stops below keyFrameId once a key frame varies...
        {12, 11, 8, 20, "ffffffffffvv"},
        // ...but the newest always varies.
        {12, 100, 8, 20, "fffffffffffv"},
        // Boundary 10, then the candidate nearest the newest (9), then the one farthest from the window (1).
        {12, 0, 2, 3, "f-------ffvv"},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters = enabled();
        parameters.slam.localBaMinKeyFrames = c.localKeyFrames;
        parameters.slam.localBaMaxKeyFrames = c.maxFixed;
        auto map = scene(c.keyFrames);
        auto adjuster = BundleAdjuster::build(parameters);
        EXPECT_NE(adjuster->localBundleAdjustment(*map, c.keyFrameId, {}), BundleAdjuster::FAILED);
        EXPECT_EQ(windowRoles(*adjuster, *map), c.roles) << c.keyFrames << " " << c.keyFrameId;
    }
}

TEST(BundleAdjusterTest, OtherWindows) {
    auto map = scene(8);
    const odometry::Parameters parameters = enabled();
    auto adjuster = BundleAdjuster::build(parameters);
    EXPECT_NE(adjuster->postLoopClosureBundleAdjustment(*map, 4), BundleAdjuster::FAILED);
    EXPECT_EQ(windowRoles(*adjuster, *map), "---fvvvv");
    EXPECT_NE(adjuster->vioBundleAdjustment(*map, {1, 2}, {}), BundleAdjuster::FAILED);
    EXPECT_EQ(windowRoles(*adjuster, *map), "ffvvvvvv");
    // An empty list is the global adjustment.
    EXPECT_NE(adjuster->vioBundleAdjustment(*map, {}, {}), BundleAdjuster::FAILED);
    EXPECT_EQ(windowRoles(*adjuster, *map), "fvvvvvvv");

    // The window alone changes nothing; without first-key-frame fixing nothing is fixed.
    slam_test::perturbScene(*map, 1, 0.03, 0.5, 0.05, 4);
    const Eigen::Vector3d before = map->keyFrame(3, false).pose.position;
    adjuster->disableFirstKeyFrameFixing();
    const slam::MapSlice &window = adjuster->globalBundleAdjustmentWindow(*map);
    for (const slam::MapSlice::Entry &entry : window.fixed) EXPECT_EQ(entry.kind, slam::MapSlice::kCamera);
    EXPECT_EQ(window.gaugeKeyFrameId, -1);
    EXPECT_EQ(windowRoles(*adjuster, *map), "vvvvvvvv");
    EXPECT_EQ(map->keyFrame(3, false).pose.position, before);
}

TEST(BundleAdjusterTest, CleaningDeletesPointsBehindACameraAndRefreshesDepths) {
    auto map = scene(6, 30);
    // A second camera at the key frame looking backwards; point 7 is seen in both
    // cameras by key frame 3, consistently but from behind the second one.
    slam::Camera &back = map->addCamera(1);
    back.model = slam::Camera::Model::build(0, nullptr, 0);
    back.pose.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()));
    const slam::KeyFrame &kf = map->keyFrame(3, false);
    const Eigen::Vector3d inBack = util::composePoses(back.pose, util::invertPose(kf.pose))
                                       .transformPoint(map->mapPoint(7, false).position);
    ASSERT_LT(inBack.z(), 0);
    map->observation(3, 7).keyPoints.push_back({1, float(inBack.x() / inBack.z()), float(inBack.y() / inBack.z())});
    // An unknown depth follows from the geometry; a measured one stays.
    map->observation(4, 9).depth = -1;
    map->observation(4, 10).depth = 99;
    map->observation(4, 10).fixedDepth = true;

    const odometry::Parameters parameters = enabled();
    auto adjuster = BundleAdjuster::build(parameters);
    EXPECT_NE(adjuster->globalBundleAdjustment(*map), BundleAdjuster::FAILED);
    EXPECT_FALSE(map->hasMapPoint(7, false));
    EXPECT_EQ(map->mapPointCount(), 29u);
    const Eigen::Vector3d point9 = map->mapPoint(9, false).position;
    const double distance = util::invertPose(map->keyFrame(4, false).pose).transformPoint(point9).norm();
    EXPECT_NEAR(map->observation(4, 9).depth, distance, 1e-4);
    EXPECT_EQ(map->observation(4, 10).depth, 99);
}

TEST(BundleAdjusterTest, GlobalAdjustmentRecoversTheTruth) {
    auto map = scene(30, 1000);
    slam_test::perturbScene(*map, 2, 0.03, 0.5, 0.05, 5);
    const odometry::Parameters parameters = enabled();
    auto adjuster = BundleAdjuster::build(parameters);
    EXPECT_EQ(adjuster->globalBundleAdjustment(*map), BundleAdjuster::OPTIMIZED);
    for (const auto &entry : map->keyFrames()) {
        const util::Pose truth = slam_test::optimizerScenePose(entry.first);
        EXPECT_LT((entry.second.pose.position - truth.position).norm(), 1e-3) << entry.first;
        EXPECT_LT(rotationDegrees(entry.second.pose, truth), 0.01) << entry.first;
    }
    EXPECT_EQ(map->mapPointCount(), 1000u);
}

// After a loop closure the odometry's poses, which the VIO priors hold the key
// frames to, carry the drift the loop removed: the adjustment that follows the
// loop must find the poses its points and links agree on, and keep the priors
// for later adjustments.
TEST(BundleAdjusterTest, AdjustmentAfterALoopLeavesOutTheDriftedOdometryPriors) {
    auto map = scene(12, 1000);
    for (int id = 5; id <= 12; ++id) {
        slam::KeyFrame &keyFrame = map->keyFrame(id, false);
        keyFrame.vioPose.position += Eigen::Vector3d(0.01 * (id - 4), 0.005 * (id - 4), 0);
        // A turn about the vertical: the odometry's tilt stays true, as gravity keeps it.
        keyFrame.vioPose.orientation =
            Eigen::Quaterniond(Eigen::AngleAxisd(0.002 * (id - 4), Eigen::Vector3d::UnitZ())) * keyFrame.vioPose.orientation;
    }
    slam_test::perturbScene(*map, 5, 0.01, 0.2, 0.01, 6);
    const odometry::Parameters parameters;
    auto adjuster = BundleAdjuster::build(parameters);
    EXPECT_EQ(adjuster->postLoopClosureBundleAdjustment(*map, 4), BundleAdjuster::OPTIMIZED);
    EXPECT_EQ(windowRoles(*adjuster, *map), "---fvvvvvvvv");
    for (const auto &entry : map->keyFrames()) {
        EXPECT_TRUE(entry.second.vioPrior) << entry.first;
        if (entry.first < 5) continue;
        const util::Pose truth = slam_test::optimizerScenePose(entry.first);
        EXPECT_LT((entry.second.pose.position - truth.position).norm(), 1e-3) << entry.first;
        EXPECT_LT(rotationDegrees(entry.second.pose, truth), 0.01) << entry.first;
    }
}

} // namespace
