/*
 * Runs the pose optimizer on a synthetic map whose true poses are known, and measures how far the
 * current key frame ends up from the truth. Each test builds a fresh scene with a displaced
 * current pose, builds an optimizer from parameters and calls optimizePose, which changes the map
 * in place. The cases cover too few points, corrupted observations, a solve against the link alone
 * and a prior that brings in the stored key frames. A last test checks that the visualisation does
 * not share pixels with its input.
 */
#include "slam/pose_optimizer.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test/slam/optimizer_scene.hpp"
#include "test/slam/small_map.hpp"
#include "util/parameters.hpp"

namespace {

constexpr int CURRENT = 6;

// Five stored key frames that see every point, and the open current key frame 6
// observing them all exactly, linked to key frame 5 and then moved off its true pose.
struct PoseScene {
    explicit PoseScene(int points) {
        slam_test::OptimizerSceneOptions options;
        options.keyFrames = CURRENT - 1;
        options.points = points;
        options.descriptors = true;
        map = slam_test::buildOptimizerScene(options);
        slam::KeyFrame &kf = slam_test::openCurrentKeyFrame(*map, CURRENT);
        // The displacement comes after the scene and its link are built, so those still describe
        // the true pose. It is about 0.027 m and 0.005 rad, so an error below 1e-3 shows that the
        // solve really moved the pose.
        kf.pose.position += Eigen::Vector3d(0.02, -0.01, 0.015);
        kf.pose.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.005, Eigen::Vector3d(1, 2, 3).normalized())) *
                              kf.pose.orientation;
    }

    slam::KeyFrame &current() { return *map->currentKeyFrame(); }

    // Measures position only; an error in orientation does not show here.
    double errorMetres() { return (current().pose.position - slam_test::optimizerScenePose(CURRENT).position).norm(); }

    std::unique_ptr<slam::Map> map;
};

TEST(PoseOptimizerTest, NeedsEnoughMapPoints) {
    struct Case {
        int points;
        bool succeeds;
    };
    const odometry::Parameters parameters;
    // Ten points are the smallest number that succeeds, so 9 and 10 test both sides of the limit.
    for (const Case c : {Case{9, false}, Case{10, true}, Case{30, true}}) {
        PoseScene scene(c.points);
        const util::Pose start = scene.current().pose;
        auto optimizer = slam::PoseOptimizer::build(parameters);
        EXPECT_EQ(optimizer->optimizePose(*scene.map, scene.current(), false), c.succeeds) << c.points;
        if (c.succeeds) {
            EXPECT_LT(scene.errorMetres(), 1e-3) << c.points;
        } else {
            // A refused solve must leave the pose exactly as it was, hence the comparison without
            // tolerance against the copy taken before.
            EXPECT_EQ(scene.current().pose.position, start.position);
            EXPECT_EQ(scene.current().pose.orientation.coeffs(), start.orientation.coeffs());
        }
    }
}

TEST(PoseOptimizerTest, RejectedObservationsGoAndAreRemembered) {
    const odometry::Parameters parameters;
    PoseScene scene(100);
    const std::set<int> corrupted = {4, 11, 25};
    // Shifts one image coordinate of three observations, while the map points themselves stay
    // correct.
    for (int id : corrupted) scene.map->observation(CURRENT, id).keyPoints[0].y += 0.05f;
    auto optimizer = slam::PoseOptimizer::build(parameters);
    ASSERT_TRUE(optimizer->optimizePose(*scene.map, scene.current(), false));
    // The robust loss bounds, but does not remove, the outliers' pull on this solve.
    EXPECT_LT(scene.errorMetres(), 1e-2);
    for (const auto &entry : scene.map->mapPoints()) {
        const bool bad = corrupted.count(entry.first) > 0;
        EXPECT_EQ(optimizer->isOutlier(entry.first), bad) << entry.first;
        // A rejected observation is removed from the map, and the optimizer separately remembers
        // its point as an outlier. Being an outlier does not flag the point.
        EXPECT_EQ(scene.map->hasObservation(CURRENT, entry.first), !bad) << entry.first;
        EXPECT_FALSE(optimizer->isMapPointFlagged(entry.first));
    }

    // Against the link alone the outliers of the last full optimisation stay.
    scene.current().pose.position.x() += 0.01;
    // With the last argument true the points take no part, so the link alone must undo the 0.01
    // shift. The bound is tighter than before because no corrupted observation pulls on this
    // solve.
    EXPECT_TRUE(optimizer->optimizePose(*scene.map, scene.current(), true));
    for (int id : corrupted) EXPECT_TRUE(optimizer->isOutlier(id));
    EXPECT_LT(scene.errorMetres(), 1e-3);
}

TEST(PoseOptimizerTest, AnAbsolutePriorReoptimisesEveryKeyFrame) {
    odometry::Parameters parameters;
    // Both switches are set before build, which receives the parameters.
    parameters.slam.useAbsolutePosePrior = true;
    parameters.slam.useVioAbsolutePrior = false;
    PoseScene scene(12);
    slam::PosePrior &prior = scene.map->addPosePrior(CURRENT);
    prior.kind = 1;
    const util::Pose truth = slam_test::optimizerScenePose(CURRENT);
    prior.position = truth.position;
    // A variance of 1e-6 is a standard deviation of 1 mm, so the prior holds the current key frame
    // firmly at its true position.
    prior.positionCovariance = 1e-6 * Eigen::Matrix3d::Identity();
    prior.hasOrientation = true;
    prior.orientation = truth.orientation.coeffs();
    prior.orientationCovariance = 1e-6 * Eigen::Matrix3d::Identity();
    // One stored key frame off its place as well: the chain of links brings it back.
    scene.map->keyFrame(3, false).pose.position.y() += 0.05;

    auto optimizer = slam::PoseOptimizer::build(parameters);
    ASSERT_TRUE(optimizer->optimizePose(*scene.map, scene.current(), false));
    EXPECT_LT(scene.errorMetres(), 1e-3);
    // The prior belongs to the current key frame, so key frame 3 can lose its 0.05 offset only if
    // it is optimised too.
    EXPECT_NEAR(scene.map->keyFrame(3, false).pose.position.y(), slam_test::optimizerScenePose(3).position.y(), 1e-3);
    // No point was part of the window: none was judged.
    for (const auto &entry : scene.map->mapPoints()) EXPECT_FALSE(optimizer->isOutlier(entry.first));
}

TEST(PoseOptimizerTest, VisualizeReturnsACopy) {
    const odometry::Parameters parameters;
    auto optimizer = slam::PoseOptimizer::build(parameters);
    cv::Mat image(4, 4, CV_8UC1, cv::Scalar(7));
    cv::Mat shown = optimizer->visualize(image);
    // Copying a cv::Mat shares its pixels, so returning the input itself would let this write
    // reach image. The value 7 must survive.
    shown.setTo(1);
    EXPECT_EQ(image.at<unsigned char>(0, 0), 7);
}

} // namespace
