/*
 * Exercises the SLAM map container: key frames, map points, observations, descriptors, odometry
 * links, loop closures, pose priors and landmarks are added, merged, committed or removed, and the
 * map is read back to see which dependent entries went with them. Most tests start from a small
 * prepared map or from the SharedPointMap fixture. Stored entries and the open key frame with its
 * pending points are told apart by a boolean argument on the lookups, so several checks ask the
 * same question with both values. Failures are pinned to the exception text, or to the fatal
 * message in the death tests. The last two tests place a point from an observation's depth.
 */
#include "slam/map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "slam/map_culling.hpp"
#include "test/slam/small_map.hpp"
#include "util/parameters.hpp"

namespace {

using slam_test::buildSmallMap;
using slam_test::observeFromPose;
using slam_test::SmallMapOptions;

// Expects the call to throw std::out_of_range with exactly this message.
template <class F>
void expectOutOfRange(F &&call, const std::string &message) {
    try {
        call();
        // Reached only when the call returned normally. ADD_FAILURE records the failure without
        // leaving the test, so later checks still run. An exception of another type is not caught
        // here and ends the test body.
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const std::out_of_range &e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Two stored key frames 1 and 2 and point 7 seen by both, with one descriptor.
class SharedPointMap : public ::testing::Test {
protected:
    // Key frames 1 and 2 have to exist before setPreviousKeyFrame links them, because that call
    // throws for an absent id. GoogleTest runs SetUp before each test body on a new fixture
    // object, so changes made by one test do not reach the next.
    void SetUp() override {
        map->addCamera(0).model = slam::Camera::Model::build(0, nullptr, 0);
        map->addKeyFrame(1).pose = slam_test::smallMapPose(1);
        map->addKeyFrame(2).pose = slam_test::smallMapPose(2);
        map->setPreviousKeyFrame(2, 1);
        map->addMapPoint(7).position = Eigen::Vector3d(0.2, 0.1, 4.0);
        map->addDescriptor(7, slam_test::testDescriptor(7), 32);
        observeFromPose(*map, 1, 7);
        observeFromPose(*map, 2, 7);
    }

    std::unique_ptr<slam::Map> map = slam::Map::build();
};

// Point 7 starts with two observers. Taking away the first leaves the point, its descriptors and a
// count of 1; taking away the second erases the point itself. After that the per-point lookups
// throw instead of returning something empty, while hasObservation just answers false.
TEST_F(SharedPointMap, TheLastObservationRemovedTakesThePointAndItsDescriptors) {
    map->removeObservation(1, 7);
    ASSERT_TRUE(map->hasMapPoint(7, false));
    EXPECT_EQ(map->observationCount(7), 1u);
    EXPECT_TRUE(map->observedMapPoints(1).empty());
    EXPECT_TRUE(map->hasDescriptors(7));

    map->removeObservation(2, 7);
    EXPECT_FALSE(map->hasMapPoint(7, true));
    EXPECT_EQ(map->mapPointCount(), 0u);
    expectOutOfRange([&] { map->hasDescriptors(7); }, "invalid unordered_map<K, T> key");
    expectOutOfRange([&] { map->observers(7); }, "invalid unordered_map<K, T> key");
    EXPECT_FALSE(map->hasObservation(2, 7));
}

TEST_F(SharedPointMap, RepeatedObservationKeepsDepthAndIsListedTwice) {
    map->observation(1, 7).fixedDepth = true;
    // Copied out by value, because the second add may hand back the very same object, and a
    // reference would then compare the depth with itself.
    const float depth = map->observation(1, 7).depth;
    slam::MapPointObservation &again = map->addObservation(1, 7);
    EXPECT_EQ(again.depth, depth);
    EXPECT_TRUE(again.fixedDepth);
    EXPECT_TRUE(again.keyPoints.empty());
    // The key frame's own list grows by one entry for each add, while the count for point 7 stays
    // at 2, one for each observing key frame. The length of this list is therefore not a number of
    // distinct points.
    EXPECT_EQ(map->observedMapPoints(1), (std::vector<int>{7, 7}));
    EXPECT_EQ(map->observationCount(7), 2u);
    int viewed = 0;
    for (const slam::MapPointObservation &observation : map->observations(1)) {
        // Comparing addresses shows that both list entries lead to one shared observation, so a
        // change made through one of them is seen through the other.
        EXPECT_EQ(&observation, &again);
        ++viewed;
    }
    EXPECT_EQ(viewed, 2);
    // A single removal takes out both entries of the repeated observation. The point stays because
    // key frame 2 still observes it.
    map->removeObservation(1, 7);
    EXPECT_TRUE(map->observedMapPoints(1).empty());
    EXPECT_TRUE(map->hasMapPoint(7, false));
}

TEST_F(SharedPointMap, AbsentEntriesThrowAndChangeNothing) {
    const std::string mapKey = "invalid map<K, T> key";
    expectOutOfRange([&] { map->keyFrame(9, true); }, mapKey);
    expectOutOfRange([&] { map->removeKeyFrame(9, true); }, mapKey);
    expectOutOfRange([&] { map->setPreviousKeyFrame(9, 1); }, mapKey);
    // Key frame 2 exists here and only the wanted predecessor is absent. The check of its previous
    // pointer at the end shows that the failed call left the old link in place.
    expectOutOfRange([&] { map->setPreviousKeyFrame(2, 9); }, mapKey);
    expectOutOfRange([&] { map->mapPoint(9, true); }, mapKey);
    expectOutOfRange([&] { map->landmark(9); }, mapKey);
    expectOutOfRange([&] { map->camera(9); }, mapKey);
    expectOutOfRange([&] { map->odometryLink(1, 2); }, mapKey);
    // The text depends on the call and not on the kind of entry: mapPoint(9, true) reports the map
    // text above, while removeMapPoint(9, true) reports this one.
    const std::string hashKey = "invalid unordered_map<K, T> key";
    expectOutOfRange([&] { map->observation(1, 9); }, hashKey);
    expectOutOfRange([&] { map->observations(9); }, hashKey);
    expectOutOfRange([&] { map->observationCount(9); }, hashKey);
    expectOutOfRange([&] { map->removeMapPoint(9, true); }, hashKey);
    // The find functions are the way to ask for an entry that may be absent: they return null
    // where the plain lookups throw.
    EXPECT_EQ(map->findKeyFrame(9, true), nullptr);
    EXPECT_EQ(map->findObservation(1, 9), nullptr);
    EXPECT_EQ(map->keyFrameCount(), 2u);
    EXPECT_EQ(map->keyFrame(2, false).previous, &map->keyFrame(1, false));
    EXPECT_EQ(map->observationCount(7), 2u);
}

TEST(SlamMapTest, RemovingAKeyFrameRepointsItsSuccessorOverOneLink) {
    struct Case {
        bool linkBefore;
        bool linkAfter;
    };
    // The cases are a link only before key frame 2, only after it, and none. Links on both sides
    // are fatal and have their own death test below.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
        auto map = buildSmallMap({4, 5, 2, 32, false});
        if (c.linkBefore) map->addOdometryLink(1, 2) = slam::PoseLink(util::Pose(), {});
        if (c.linkAfter) map->addOdometryLink(2, 3) = slam::PoseLink(util::Pose(), {});
        map->removeKeyFrame(2, false);
        EXPECT_EQ(map->findKeyFrame(2, true), nullptr);
        // The successor holds a plain pointer to its predecessor, so after the removal it must
        // lead to key frame 1; left alone it would still refer to the erased key frame 2.
        EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(1, false));
        // Neither link survives, and no check expects a joined link from 1 to 3.
        EXPECT_FALSE(map->hasOdometryLink(1, 2));
        EXPECT_FALSE(map->hasOdometryLink(2, 3));
        EXPECT_EQ(map->keyFrameCount(), 3u);
    }
}

TEST(SlamMapDeathTest, RemovingAKeyFrameLinkedOnBothSidesIsFatal) {
    auto map = buildSmallMap({4, 5, 2, 32, true});
    // EXPECT_DEATH runs the removal in a child process and matches what that process writes to
    // stderr, so the map in this process is not changed.
    EXPECT_DEATH(map->removeKeyFrame(2, false), "Vexolan ERROR: x:347");
}

TEST(SlamMapTest, RemovedKeyFrameLeavesNothingBehind) {
    auto map = buildSmallMap({5, 6, 3, 32, false});
    const int removed = 3;
    // Key frame 3 is the first id of one closure and the second id of another, so the removal has
    // to clean up both directions. The closure from 5 to 1 does not involve it and must stay.
    map->addLoopClosure(removed, 1);
    map->addLoopClosure(5, removed);
    map->addLoopClosure(5, 1);
    map->addPosePrior(removed).kind = 1;
    map->addLandmark(40);
    map->addLandmark(41);
    // Landmark 40 is observed by the removed key frame alone and must go with it. Landmark 41 is
    // also observed by key frame 4, so it stays with a count of 1.
    map->addLandmarkObservation(removed, 40);
    map->addLandmarkObservation(removed, 41);
    map->addLandmarkObservation(4, 41);
    // Taken as a copy before the removal, since the same call throws for key frame 3 afterwards.
    const std::vector<int> seen = map->observedMapPoints(removed);
    const std::size_t points = map->mapPointCount();

    map->removeKeyFrame(removed, true);

    std::size_t exclusive = 0;
    for (int id : seen) {
        EXPECT_FALSE(map->hasObservation(removed, id));
        // Existence is tested first because observers() throws for a point that is gone. Points
        // that are gone are counted, and those still stored must no longer name key frame 3 as an
        // observer.
        if (!map->hasMapPoint(id, false)) {
            ++exclusive;
            continue;
        }
        EXPECT_FALSE(map->observers(id).contains(removed));
    }
    // Points of key frame 3 seen by nobody else: none with three observers per point,
    // except those the last key frames create; the map lost exactly the unobserved ones.
    EXPECT_EQ(map->mapPointCount(), points - exclusive);
    expectOutOfRange([&] { map->observedMapPoints(removed); }, "invalid unordered_map<K, T> key");
    expectOutOfRange([&] { map->observedLandmarks(removed); }, "invalid unordered_map<K, T> key");
    // Loop closures and pose priors give an empty range for an id that is gone, unlike the two
    // observation lists above, which throw.
    EXPECT_TRUE(map->loopClosures(removed).empty());
    EXPECT_FALSE(map->hasLoopClosure(5, removed));
    EXPECT_TRUE(map->hasLoopClosure(5, 1));
    EXPECT_TRUE(map->posePriors(removed).empty());
    EXPECT_FALSE(map->hasLandmark(40));
    ASSERT_TRUE(map->hasLandmark(41));
    EXPECT_EQ(map->landmarkObservationCount(41), 1u);
    EXPECT_FALSE(map->hasLandmarkObservation(removed, 41));
    EXPECT_EQ(map->keyFrame(4, false).previous, &map->keyFrame(2, false));
}

TEST(SlamMapTest, CommitKeepsExactlyTheObservedPendingPoints) {
    auto map = buildSmallMap({2, 3, 2});
    slam::KeyFrame &current = map->beginKeyFrame(3);
    current.pose = slam_test::smallMapPose(3);
    map->setPreviousKeyFrame(3, 2);
    map->addPendingMapPoint(100).position = Eigen::Vector3d(1, 0, 5);
    map->addPendingMapPoint(101).position = Eigen::Vector3d(1, 1, 5);
    map->addDescriptor(101, slam_test::testDescriptor(101), 32);
    // Only point 100 gets an observation. Point 101 has a descriptor, but that does not count as
    // being observed, so the commit drops it.
    observeFromPose(*map, 3, 100);
    EXPECT_TRUE(map->hasMapPoint(101, true));
    EXPECT_FALSE(map->hasMapPoint(101, false));
    // The open key frame is not counted until it is committed, so the count is still 2.
    EXPECT_EQ(map->keyFrameCount(), 2u);

    const slam::KeyFrame &stored = map->commitCurrentKeyFrame();
    EXPECT_EQ(map->currentKeyFrame(), nullptr);
    // The returned reference is the stored key frame itself and not a copy, so changes made
    // through it would reach the map.
    EXPECT_EQ(&map->keyFrame(3, false), &stored);
    EXPECT_EQ(stored.previous, &map->keyFrame(2, false));
    EXPECT_TRUE(map->hasMapPoint(100, false));
    EXPECT_EQ(map->mapPoint(100, false).position, Eigen::Vector3d(1, 0, 5));
    EXPECT_FALSE(map->hasMapPoint(101, true));
    EXPECT_EQ(map->observedMapPoints(3), std::vector<int>{100});
}

TEST(SlamMapTest, PendingPointsAreVisibleOnlyWhileAKeyFrameIsOpen) {
    auto map = slam::Map::build();
    map->beginKeyFrame(1);
    map->addPendingMapPoint(5);
    EXPECT_TRUE(map->hasMapPoint(5, true));
    EXPECT_FALSE(map->hasMapPoint(5, false));
    // With true the lookup reaches the open key frame and gives the same object as
    // currentKeyFrame().
    EXPECT_EQ(&map->keyFrame(1, true), map->currentKeyFrame());
    expectOutOfRange([&] { map->keyFrame(1, false); }, "invalid map<K, T> key");
    // Without includeCurrent the removal looks for a stored key frame only.
    expectOutOfRange([&] { map->removeKeyFrame(1, false); }, "invalid map<K, T> key");
    // The refused removal must leave the key frame open, or the discard below would have nothing
    // to work on.
    ASSERT_NE(map->currentKeyFrame(), nullptr);
    map->discardCurrentKeyFrame();
    EXPECT_FALSE(map->hasMapPoint(5, true));
    EXPECT_EQ(map->currentKeyFrame(), nullptr);
}

TEST(SlamMapTest, DiscardRemovesTheCurrentKeyFrameAndItsExclusivePoints) {
    // removeKeyFrame with true on the open key frame has to leave the map in the same state as
    // discardCurrentKeyFrame, so both ways go through the same checks.
    for (bool throughRemoval : {false, true}) {
        auto map = buildSmallMap({3, 4, 3});
        const std::size_t points = map->mapPointCount();
        map->beginKeyFrame(4).pose = slam_test::smallMapPose(4);
        map->setPreviousKeyFrame(4, 3);
        map->addOdometryLink(3, 4) = slam::PoseLink(util::Pose(), {});
        map->addPendingMapPoint(50).position = Eigen::Vector3d(1.5, 0, 4);
        // Point 50 is seen by the open key frame alone and must vanish with it. Point 1 already
        // has three stored observers, so it only loses the fourth and returns to 3.
        observeFromPose(*map, 4, 50);
        observeFromPose(*map, 4, 1);
        map->addLoopClosure(4, 1);
        map->addLoopClosure(2, 4);
        map->addPosePrior(4);
        if (throughRemoval) {
            map->removeKeyFrame(4, true);
        } else {
            map->discardCurrentKeyFrame();
        }
        EXPECT_EQ(map->currentKeyFrame(), nullptr);
        EXPECT_FALSE(map->hasMapPoint(50, true));
        EXPECT_EQ(map->mapPointCount(), points);
        EXPECT_EQ(map->observationCount(1), 3u);
        // Only the link that ends at the discarded key frame goes; the one between key frames 2
        // and 3 came with the small map and stays.
        EXPECT_FALSE(map->hasOdometryLink(3, 4));
        EXPECT_TRUE(map->hasOdometryLink(2, 3));
        EXPECT_TRUE(map->loopClosures(4).empty());
        EXPECT_FALSE(map->hasLoopClosure(2, 4));
        EXPECT_TRUE(map->posePriors(4).empty());
    }
}

// Relocalisation merges a stored point into a pending one; discarding the key
// frame must not leave the stored key frames observing a point that is gone.
TEST(SlamMapTest, DiscardKeepsAPendingPointThatStoredKeyFramesObserve) {
    auto map = buildSmallMap({3, 4, 2});
    map->beginKeyFrame(4).pose = slam_test::smallMapPose(4);
    map->setPreviousKeyFrame(4, 3);
    map->addPendingMapPoint(60).position = Eigen::Vector3d(1.0, 0.2, 4);
    map->addDescriptor(60, slam_test::testDescriptor(60), 32);
    observeFromPose(*map, 4, 60);
    // The merge: the stored observers of point 1 move to point 60, then 1 goes.
    const odometry::SlamParameters parameters;
    // The surviving point comes first in the pair: {60, 1} moves the observers of stored point 1
    // to pending point 60 and removes point 1.
    slam::Deduplicator::build(parameters)->deduplicate(*map, {{60, 1}});
    EXPECT_FALSE(map->hasMapPoint(1, true));
    // The two stored observers taken over from point 1 and key frame 4 make three. The discard
    // takes away key frame 4, which leaves the 2 checked at the end.
    EXPECT_EQ(map->observationCount(60), 3u);

    map->discardCurrentKeyFrame();

    // Checks the rule that an observation held by a stored key frame refers to a stored point.
    for (const auto &entry : map->keyFrames()) {
        for (const slam::MapPointObservation &observation : map->observations(entry.first)) {
            EXPECT_TRUE(map->hasMapPoint(observation.mapPointId, false)) << observation.mapPointId;
        }
    }
    // Asking with false shows that point 60, which began as pending, is now a stored point. Its
    // position and descriptors have to come along with it.
    ASSERT_TRUE(map->hasMapPoint(60, false));
    EXPECT_EQ(map->mapPoint(60, false).position, Eigen::Vector3d(1.0, 0.2, 4));
    EXPECT_TRUE(map->hasDescriptors(60));
    EXPECT_EQ(map->observationCount(60), 2u);
}

TEST(SlamMapTest, HasNaNLooksAtPointsAndMapPosesOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        void (*poison)(slam::Map &, double);
        bool expected;
    };
    // A NaN in either vioPose must go unnoticed, while one in a map pose or a point position,
    // stored or still open, must be found.
    const std::vector<Case> cases = {
        {"none", [](slam::Map &, double) {}, false},
        {"stored point", [](slam::Map &map, double v) { map.mapPoint(1, false).position.y() = v; }, true},
        {"pending point", [](slam::Map &map, double v) { map.mapPoint(90, true).position.z() = v; }, true},
        {"key frame", [](slam::Map &map, double v) { map.keyFrame(2, false).pose.orientation.w() = v; }, true},
        {"current key frame", [](slam::Map &map, double v) { map.currentKeyFrame()->pose.position.x() = v; }, true},
        {"vio pose", [](slam::Map &map, double v) { map.keyFrame(2, false).vioPose.position.x() = v; }, false},
        {"current vio pose", [](slam::Map &map, double v) { map.currentKeyFrame()->vioPose.position.x() = v; }, false},
    };
    for (const Case &c : cases) {
        // Each row gets its own map, because a NaN left by one row would decide the next. Key
        // frame 3 and point 90 are added for every row, so the row "none" also shows that newly
        // added entries hold no NaN.
        auto map = buildSmallMap({2, 2, 2});
        map->beginKeyFrame(3);
        map->addPendingMapPoint(90);
        c.poison(*map, nan);
        EXPECT_EQ(map->hasNaN(), c.expected) << c.name;
    }
}

TEST(SlamMapTest, DescriptorsAreOwnedCopiesOfOneLength) {
    auto map = slam::Map::build();
    map->addMapPoint(1);
    map->addMapPoint(2);
    std::vector<std::uint8_t> external(64, 0xab);
    slam::StereoTrackDescriptorStore::DescriptorObservationView view;
    view.bytes = external.data();
    view.logDistance = 1.5f;
    map->addDescriptor(1, view, 32);
    // Overwriting the caller's buffer after the add shows that the map holds its own bytes: the
    // stored descriptor must still begin with 0xab.
    external[0] = 0;
    ASSERT_TRUE(map->hasDescriptors(1));
    EXPECT_EQ(map->descriptorSize(), 32u);
    const slam::DescriptorObservation &stored = *map->descriptors(1).begin();
    EXPECT_EQ(stored.getDescriptor()[0], 0xab);
    // A dynamic_cast to a reference throws std::bad_cast when the type does not fit, so this line
    // also checks that the stored object derives from DescriptorObservationBase.
    EXPECT_EQ(dynamic_cast<const slam::DescriptorObservationBase &>(stored).logDistance, 1.5f);

    // A 64-byte descriptor switches the whole map to the 64-byte lists.
    map->addDescriptor(2, slam_test::testDescriptor(2), 64);
    EXPECT_EQ(map->descriptorSize(), 64u);
    EXPECT_TRUE(map->hasDescriptors(2));
    // Point 1 got both lists while the length was unset; its 64-byte one is empty.
    EXPECT_FALSE(map->hasDescriptors(1));
    EXPECT_EQ(map->descriptors(2).size(), 1u);

    auto target = slam::Map::build();
    target->addMapPoint(2);
    // The target has had no descriptor added, so the length of 64 it reports comes from the copy
    // alone.
    map->copyDescriptors(2, *target);
    EXPECT_EQ(target->descriptorSize(), 64u);
    // Byte 63 is the last of 64, so it would be wrong if only the first 32 bytes had been copied.
    EXPECT_EQ(target->descriptors(2).begin()->getDescriptor()[63], slam_test::testDescriptor(2).descriptor[63]);

    map->clear();
    // clear() empties the map but keeps the descriptor length that was settled earlier.
    EXPECT_EQ(map->descriptorSize(), 64u);
    EXPECT_EQ(map->mapPointCount(), 0u);
    EXPECT_FALSE(map->gaugeFixed());
}

TEST(SlamMapTest, SmallQueriesFollowTheirOrders) {
    auto map = slam::Map::build();
    // The ids go in as 5, 2, 9 and the observers as 9, 2, 5, so neither expected order, 2, 5, 9 or
    // 9, 5, 2, can come from insertion order or its reverse.
    for (int id : {5, 2, 9}) map->addKeyFrame(id);
    map->addMapPoint(1);
    for (int id : {9, 2, 5}) map->addObservation(id, 1);
    const auto observing = map->observingKeyFrames(1);
    EXPECT_EQ(std::vector<int>(observing.begin(), observing.end()), (std::vector<int>{2, 5, 9}));
    std::vector<int> newestFirst;
    for (const auto &entry : map->keyFramesNewestFirst()) newestFirst.push_back(entry.first);
    EXPECT_EQ(newestFirst, (std::vector<int>{9, 5, 2}));

    EXPECT_TRUE(map->posePriors(2).empty());
    EXPECT_EQ(map->findPosePrior(2, 1), nullptr);
    // Each call appends another prior. The first keeps kind 0 and has time 1, and the next two
    // both have kind 1.
    map->addPosePrior(2).time = 1;
    map->addPosePrior(2).kind = 1;
    map->addPosePrior(2).kind = 1;
    ASSERT_NE(map->findPosePrior(2, 1), nullptr);
    // With two priors of kind 1 the search must return the earlier one, which is the second entry
    // of the list.
    EXPECT_EQ(map->findPosePrior(2, 1), &*std::next(map->posePriors(2).begin()));
    EXPECT_EQ(map->findPosePrior(2, 0)->time, 1.0);

    EXPECT_TRUE(map->loopClosures(2).empty());
    // Asking for an absent pair creates a default closure, which is why 5 appears beside 9 in the
    // list below. Use hasLoopClosure to ask without adding.
    EXPECT_EQ(map->loopClosure(2, 5).keyFrameA, 0);
    map->addLoopClosure(2, 9).weight = 0.5;
    std::vector<int> closed;
    for (const auto &entry : map->loopClosures(2)) closed.push_back(entry.first);
    EXPECT_EQ(closed, (std::vector<int>{5, 9}));
    // A closure is kept under its ordered pair of ids, so the one from 2 to 9 is not found as 9 to
    // 2.
    EXPECT_FALSE(map->hasLoopClosure(9, 2));

    EXPECT_EQ(map->addOdometryLink(2, 5).kind, 0);
    EXPECT_NE(map->findOdometryLink(2, 5), nullptr);
    map->removeOdometryLink(2, 5);
    // Removing a link that is already gone is allowed and does nothing.
    map->removeOdometryLink(2, 5);
    EXPECT_FALSE(map->hasOdometryLink(2, 5));
}

TEST(SlamMapTest, PositionFromDepthPlacesThePointThroughTheCamera) {
    auto map = slam::Map::build();
    slam::Camera &camera = map->addCamera(1);
    camera.model = slam::Camera::Model::build(1, std::vector<double>{100, 100, 50, 50}.data(), 4);
    // The camera sits 0.1 m along x of the key frame, turned 90 degrees about z.
    const util::Pose cameraToKeyFrame(Eigen::Vector3d(0.1, 0, 0),
        Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    // Camera::pose maps from the key frame into the camera, so the pose described above has to be
    // inverted before it is stored.
    camera.pose = util::invertPose(cameraToKeyFrame);
    const util::Pose keyFramePose(Eigen::Vector3d(1, 2, 3),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())));

    slam::MapPointObservation observation;
    observation.depth = 2.0f;
    observation.keyPoints.push_back({1, 150.0f, 50.0f});
    Eigen::Vector3d out(9, 9, 9);
    ASSERT_TRUE(observation.positionFromDepth(keyFramePose, *map, out));
    // The key point gives the ray ((150 - 50) / 100, (50 - 50) / 100, 1) = (1, 0, 1). Depth is the
    // distance along the normalised ray and not the z value, so a depth of 2 gives about (1.414,
    // 0, 1.414).
    const Eigen::Vector3d inCamera = 2.0 * Eigen::Vector3d(1, 0, 1).normalized();
    // The point goes from camera to key frame to world. The quarter turn about z and the shift of
    // 0.1 make it about (0.1, 1.414, 1.414) in the key frame, before the key frame pose is
    // applied.
    const Eigen::Vector3d expected = keyFramePose.transformPoint(cameraToKeyFrame.transformPoint(inCamera));
    EXPECT_TRUE(out.isApprox(expected, 1e-6));

    observation.depth = -1.0f;
    // The value (9, 9, 9) is a marker: a failed call must return false and leave the output
    // argument as it was.
    out = Eigen::Vector3d(9, 9, 9);
    EXPECT_FALSE(observation.positionFromDepth(keyFramePose, *map, out));
    EXPECT_EQ(out, Eigen::Vector3d(9, 9, 9));
    // Sets the focal length to zero, so the pixel no longer gives a ray. The depth is made
    // positive again below, so the failure comes from the camera and not from the depth.
    camera.model->parameters()[0] = 0;
    observation.depth = 1.0f;
    EXPECT_FALSE(observation.positionFromDepth(keyFramePose, *map, out));
    EXPECT_EQ(out, Eigen::Vector3d(9, 9, 9));
}

TEST(SlamMapDeathTest, PositionFromDepthNeedsAKeyPoint) {
    auto map = slam::Map::build();
    slam::MapPointObservation observation;
    observation.depth = 1.0f;
    Eigen::Vector3d out;
    // An observation with a positive depth but no key points ends the process, whereas a negative
    // depth only makes the call return false.
    EXPECT_DEATH(observation.positionFromDepth(util::Pose(), *map, out), "Vexolan ERROR: x:17");
}

} // namespace
