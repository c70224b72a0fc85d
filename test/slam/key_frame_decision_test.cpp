/*
 * Checks which key frames are kept, how one is taken out of the map, and how a link's uncertainty
 * is scaled for reuse. The tests start from a small map, set up key frame 3 or its links, and call
 * one function directly. In the decision cases key frame 3 stands beside the older key frame 2, so
 * a single change can tip the result. The removal tests follow the chain 2, 3, 4 and look at what
 * connects 2 and 4 once 3 is gone.
 */
#include "slam/key_frame_decision.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "slam/local_map_tracking.hpp"
#include "test/slam/small_map.hpp"
#include "util/parameters.hpp"

namespace {

// Key frame 3 placed relative to key frame 2: shifted along x, turned about y.
void placeNextTo2(slam::Map &map, double distanceMetres, double angleDegrees) {
    const slam::KeyFrame &two = map.keyFrame(2, false);
    slam::KeyFrame &three = map.keyFrame(3, false);
    // The shift is added in map axes, while the turn below multiplies on the right and so acts
    // about key frame 2's own y axis. Both start from key frame 2's pose, so whatever pose key
    // frame 3 had before is overwritten.
    three.pose.position = two.pose.position + Eigen::Vector3d(distanceMetres, 0, 0);
    three.pose.orientation =
        two.pose.orientation * Eigen::Quaterniond(Eigen::AngleAxisd(angleDegrees * M_PI / 180.0, Eigen::Vector3d::UnitY()));
}

}  // namespace

TEST(KeyFrameDecisionTest, KeepsWhatAddsAViewOrAConstraint) {
    // The first row is the baseline, 0.1 m and 10 degrees, which is dropped. The other rows change
    // the distance, the angle or the map content, so a failure points at one rule. The default
    // limits must lie between 0.1 and 0.2 m and between 10 and 40 degrees for the table to hold.
    const struct {
        const char *name;
        double distance, angle;
        std::function<void(slam::Map &)> extra;
        bool notTracking;
        bool keep;
    } cases[] = {
        {"close and alike", 0.1, 10, {}, false, false},
        {"farther than the distance", 0.2, 10, {}, false, true},
        {"turned past the angle", 0.1, 40, {}, false, true},
        {"closes a loop", 0.1, 10, [](slam::Map &m) { m.addLoopClosure(3, 1); }, false, true},
        {"first pose prior", 0.1, 10, [](slam::Map &m) { m.addPosePrior(3).kind = 1; }, false, true},
        {"pose prior after one", 0.1, 10,
            [](slam::Map &m) {
                m.addPosePrior(3).kind = 1;
                // With a prior on key frame 2 as well, the one on key frame 3 is no longer the
                // first, and it stops being a reason to keep it.
                m.addPosePrior(2).kind = 1;
            },
            false, false},
        {"landmark while not tracking", 0.1, 10,
            [](slam::Map &m) {
                m.addLandmark(4);
                m.addLandmarkObservation(3, 4);
            },
            true, true},
        {"landmark while tracking", 0.1, 10,
            [](slam::Map &m) {
                m.addLandmark(4);
                m.addLandmarkObservation(3, 4);
            },
            false, false},
    };
    const odometry::SlamParameters parameters;
    for (const auto &c : cases) {
        // A fresh map per row keeps the priors, landmarks and loop closures of one case out of the
        // next.
        std::unique_ptr<slam::Map> map = slam_test::buildSmallMap();
        placeNextTo2(*map, c.distance, c.angle);
        // Rows with {} hold an empty std::function, and calling that would throw.
        if (c.extra) c.extra(*map);
        EXPECT_EQ(slam::keyFrameDecision(*map, map->keyFrame(3, false), c.notTracking, parameters), c.keep) << c.name;
    }
}

TEST(KeyFrameDecisionTest, OnlyOlderKeyFramesMakeOneRedundant) {
    std::unique_ptr<slam::Map> map = slam_test::buildSmallMap();
    placeNextTo2(*map, 0.1, 10);
    // Key frame 2 has key frame 3 next to it, but 3 is newer.
    EXPECT_TRUE(slam::keyFrameDecision(*map, map->keyFrame(2, false), false, odometry::SlamParameters()));
}

TEST(KeyFrameRemovalTest, LinksAroundTheRemovedKeyFrameAreJoined) {
    std::unique_ptr<slam::Map> map = slam_test::buildSmallMap();
    slam::PoseLink::Uncertainty first{}, second{};
    // Two different values show that the uncertainties are added: 0.25 + 0.5 = 0.75, which neither
    // link has by itself.
    first.fill(0.25f);
    second.fill(0.5f);
    map->odometryLink(2, 3).uncertainty = first;
    map->odometryLink(3, 4).uncertainty = second;
    // Worked out before the removal, because both links are erased by it. The later link goes on
    // the left, which takes 2 to 3 and then 3 to 4.
    const util::Pose expected =
        util::composePoses(map->odometryLink(3, 4).relativePose, map->odometryLink(2, 3).relativePose);

    slam::removeKeyFrame(*map, 4, map->keyFrame(3, false));

    EXPECT_EQ(map->findKeyFrame(3, false), nullptr);
    // ASSERT stops the test here on null, since the next line dereferences the pointer.
    ASSERT_NE(map->keyFrame(4, false).previous, nullptr);
    EXPECT_EQ(map->keyFrame(4, false).previous->id, 2);
    EXPECT_FALSE(map->hasOdometryLink(2, 3));
    EXPECT_FALSE(map->hasOdometryLink(3, 4));
    ASSERT_TRUE(map->hasOdometryLink(2, 4));
    const slam::PoseLink &joined = map->odometryLink(2, 4);
    EXPECT_EQ(joined.kind, 1);
    for (float value : joined.uncertainty) EXPECT_FLOAT_EQ(value, 0.75f);
    EXPECT_TRUE(joined.relativePose.position.isApprox(expected.position, 1e-12));
    EXPECT_NEAR(joined.relativePose.orientation.angularDistance(expected.orientation), 0.0, 1e-12);
    // The link agrees with the poses it joins: inverse(later) x earlier.
    const util::Pose fromPoses = util::composePoses(
        util::invertPose(map->keyFrame(4, false).pose), map->keyFrame(2, false).pose);
    EXPECT_TRUE(joined.relativePose.position.isApprox(fromPoses.position, 1e-9));
}

TEST(KeyFrameRemovalTest, WithoutBothLinksTheKeyFrameAloneGoes) {
    slam_test::SmallMapOptions options;
    // With no links there is nothing to compose, so no link from 2 to 4 may appear, yet key frame
    // 4 must still be chained to 2.
    options.odometryLinks = false;
    std::unique_ptr<slam::Map> map = slam_test::buildSmallMap(options);
    slam::removeKeyFrame(*map, 4, map->keyFrame(3, false));
    EXPECT_EQ(map->findKeyFrame(3, false), nullptr);
    EXPECT_FALSE(map->hasOdometryLink(2, 4));
    EXPECT_EQ(map->keyFrame(4, false).previous->id, 2);
}

TEST(ScaledOdometryUncertaintyTest, ScalesTheLinkOrFallsBackToAWeakOne) {
    std::unique_ptr<slam::Map> map = slam_test::buildSmallMap();
    slam::PoseLink::Uncertainty link{};
    // Distinct entries would expose elements that were swapped or scaled from the wrong place.
    for (std::size_t i = 0; i < link.size(); ++i) link[i] = 0.01f * static_cast<float>(i);
    map->odometryLink(2, 3).uncertainty = link;
    const slam::PoseLink::Uncertainty scaled = slam::scaledOdometryUncertainty(*map, map->keyFrame(3, false), 3.0f);
    for (std::size_t i = 0; i < link.size(); ++i) EXPECT_FLOAT_EQ(scaled[i], 3.0f * link[i]);

    // The first key frame has no link: unit variances on the diagonals, scaled.
    const slam::PoseLink::Uncertainty fallback =
        slam::scaledOdometryUncertainty(*map, map->keyFrame(1, false), 3.0f);
    for (std::size_t i = 0; i < fallback.size(); ++i) {
        // The array holds 3x3 blocks of nine values, with diagonals at offsets 0, 4 and 8. Index
        // 13, for example, gives 13 % 9 = 4 and is on the second block's diagonal.
        const bool diagonal = i % 9 == 0 || i % 9 == 4 || i % 9 == 8;
        EXPECT_FLOAT_EQ(fallback[i], diagonal ? 3.0f : 0.0f) << i;
    }
}
