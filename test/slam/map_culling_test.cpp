/*
 * Checks how a map is trimmed, merged and turned, on small synthetic maps whose key frame and
 * point ids are known in advance. The culling tests share one set of parameters and vary the key
 * frame limit, the point descriptors and the observation counts. The merging test builds its map
 * by hand, so that each observation's depth tells which record it came from. The realignment tests
 * copy positions before the call, because the map is changed in place, and compare the result with
 * the same rotation worked out directly.
 */
#include "slam/map_culling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test/slam/small_map.hpp"
#include "util/parameters.hpp"

namespace {

using slam_test::buildSmallMap;
using slam_test::SmallMapOptions;

// The lag of 3 and the minimum of two observations are the same throughout, so only the key frame
// limit differs between tests. A limit of 0 means no limit.
odometry::SlamParameters cullingParameters(std::uint32_t maxKeyFrames) {
    odometry::SlamParameters parameters;
    parameters.maxKeyFrames = maxKeyFrames;
    parameters.cullKeyFrameLag = 3;
    parameters.minMapPointObservations = 2;
    return parameters;
}

TEST(SlamMapCullingTest, CullMapNeedsKeyFramesBehindTheLag) {
    const odometry::SlamParameters parameters = cullingParameters(1);
    auto culling = slam::MapCulling::build(parameters);
    // Three key frames exceed the limit of 1, and each point has a single observation where two
    // are required. With a lag of 3 there is still no key frame far enough back, so neither kind
    // is removed.
    auto map = buildSmallMap({3, 4, 1});
    const std::size_t points = map->mapPointCount();
    EXPECT_FALSE(culling->cullMap(*map));
    EXPECT_EQ(map->keyFrameCount(), 3u);
    EXPECT_EQ(map->mapPointCount(), points);
}

TEST(SlamMapCullingTest, CullMapRemovesTheOldestKeyFrameOverTheLimit) {
    const odometry::SlamParameters parameters = cullingParameters(200);
    auto culling = slam::MapCulling::build(parameters);
    // One key frame over the limit of 200, so a single call has to remove exactly key frame 1.
    auto map = buildSmallMap({201, 2, 2, 32, false});
    EXPECT_TRUE(culling->cullMap(*map));
    EXPECT_EQ(map->keyFrameCount(), 200u);
    EXPECT_EQ(map->keyFrames().begin()->first, 2);
    // The new oldest key frame must lose its link to the removed one, or the pointer would dangle.
    EXPECT_EQ(map->keyFrame(2, false).previous, nullptr);
    // At exactly 200 the limit is met, so a repeated call changes nothing and reports false.
    EXPECT_FALSE(culling->cullMap(*map));
    EXPECT_EQ(map->keyFrameCount(), 200u);

    odometry::SlamParameters unlimited = cullingParameters(0);
    EXPECT_FALSE(slam::MapCulling::build(unlimited)->cullMap(*map));
}

TEST(SlamMapCullingTest, CullMapDropsRarelySeenDescribedPointsOfTheLaggedKeyFrame) {
    for (bool described : {true, false}) {
        const odometry::SlamParameters parameters = cullingParameters(0);
        auto map = buildSmallMap({6, 3, 2, described ? 32u : 0u});
        // Key frame 3 is the fourth newest; its own points are seen by 3 and 4.
        // Point 100 only by key frame 3.
        map->addMapPoint(100).position = Eigen::Vector3d(1, 0, 4);
        if (described) map->addDescriptor(100, slam_test::testDescriptor(100), 32);
        slam_test::observeFromPose(*map, 3, 100);
        const std::size_t points = map->mapPointCount();
        // The result tells about key frames, not points: it is false even in the round where point
        // 100 is dropped.
        EXPECT_FALSE(slam::MapCulling::build(parameters)->cullMap(*map));
        // One observation is below the minimum of 2, yet this path drops the point only when it
        // has a descriptor.
        EXPECT_EQ(map->hasMapPoint(100, false), !described);
        EXPECT_EQ(map->mapPointCount(), points - (described ? 1 : 0));
    }
}

TEST(SlamMapCullingTest, CullMapPointsDropsLonelyPointsWithoutDescriptors) {
    const odometry::SlamParameters parameters = cullingParameters(0);
    auto map = buildSmallMap({2, 3, 2, 0});
    for (int id : {100, 101}) {
        map->addMapPoint(id).position = Eigen::Vector3d(0.1 * id, 0, 4);
        slam_test::observeFromPose(*map, 2, id);
    }
    map->addDescriptor(101, slam_test::testDescriptor(101), 32);
    const std::size_t points = map->mapPointCount();
    // Called directly on key frame 2, without the lag that cullMap applies. Here a descriptor
    // protects a point: 100 and 101 both have one observation, and only 101 survives.
    slam::MapCulling::build(parameters)->cullMapPoints(*map, map->keyFrame(2, false));
    EXPECT_FALSE(map->hasMapPoint(100, false));
    EXPECT_TRUE(map->hasMapPoint(101, false));
    // Points 1..3 are seen by both key frames; 4..6 only by key frame 2.
    for (int id = 1; id <= 3; ++id) EXPECT_TRUE(map->hasMapPoint(id, false)) << id;
    for (int id = 4; id <= 6; ++id) EXPECT_FALSE(map->hasMapPoint(id, false)) << id;
    // The four removed are 100, 4, 5 and 6.
    EXPECT_EQ(map->mapPointCount(), points - 4);
}

TEST(SlamDeduplicatorTest, DroppedPointsHandTheirObservationsOver) {
    const odometry::SlamParameters parameters;
    auto deduplicator = slam::Deduplicator::build(parameters);
    auto map = slam::Map::build();
    for (int id = 1; id <= 4; ++id) map->addKeyFrame(id);
    for (int id : {5, 6, 9}) map->addMapPoint(id);
    // Each depth equals its key frame id, so a copied observation can be traced to its source.
    for (int keyFrameId : {1, 2, 3}) map->addObservation(keyFrameId, 9).depth = static_cast<float>(keyFrameId);
    map->addObservation(4, 5).depth = 40.0f;
    map->addObservation(1, 6).depth = 10.0f;
    // Key frame 1 already sees 5 and 6, with depths that differ from the 1.0 it holds for point 9.
    // This sets up the conflict where both points of a pair have an observation.
    map->addObservation(1, 5).depth = 11.0f;

    // Each pair is the kept point, then the dropped one. Point 9 is in both pairs, so its
    // observations must still be available for 6 after they were given to 5.
    deduplicator->deduplicate(*map, {{5, 9}, {6, 9}});

    EXPECT_FALSE(map->hasMapPoint(9, true));
    const auto observing = map->observingKeyFrames(5);
    EXPECT_EQ(std::vector<int>(observing.begin(), observing.end()), (std::vector<int>{1, 2, 3, 4}));
    // An existing observation wins over the one handed over: 11 stays and is not replaced by 1.
    EXPECT_EQ(map->observation(1, 5).depth, 11.0f);
    EXPECT_EQ(map->observation(2, 5).depth, 2.0f);
    // The copied record must carry the id of its new point, not 9.
    EXPECT_EQ(map->observation(2, 5).mapPointId, 5);
    EXPECT_EQ(map->observationCount(6), 3u);
    EXPECT_EQ(map->observation(1, 6).depth, 10.0f);
    EXPECT_EQ(map->observation(3, 6).depth, 3.0f);
    EXPECT_EQ(map->observedMapPoints(2), (std::vector<int>{5, 6}));

    // A point is not its own duplicate.
    deduplicator->deduplicate(*map, {{6, 6}});
    EXPECT_TRUE(map->hasMapPoint(6, false));
}

TEST(SlamRealignMapTest, TheNewestKeyFrameTakesItsOdometryOrientation) {
    auto map = buildSmallMap({4, 3, 2});
    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 0.5, 0).normalized()));
    map->keyFrame(4, false).vioPose.orientation = tilt;
    // Moving the oldest key frame off the origin makes a turn about the origin give other
    // positions than a turn about that key frame.
    map->keyFrame(1, false).pose.position = Eigen::Vector3d(2, 1, 0.5);
    const Eigen::Vector3d oldest = map->keyFrame(1, false).pose.position;
    const Eigen::Vector3d point = map->mapPoint(10, false).position;
    const Eigen::Vector3d keyFrame2 = map->keyFrame(2, false).pose.position;

    // The last argument is a threshold: the 0.2 radian tilt does not reach 20, so the map is left
    // alone, while 0 lets the turn happen.
    EXPECT_FALSE(slam::realignMap(*map, true, 20.0));
    ASSERT_TRUE(slam::realignMap(*map, true, 0.0));
    EXPECT_TRUE(map->keyFrame(4, false).pose.orientation.isApprox(tilt, 1e-12));
    EXPECT_TRUE(map->keyFrame(1, false).pose.position.isApprox(oldest, 1e-12));
    // Points and key frames turn about the oldest position.
    const Eigen::Vector3d turnedPoint = tilt * (point - oldest) + oldest;
    EXPECT_TRUE(map->mapPoint(10, false).position.isApprox(turnedPoint, 1e-12));
    EXPECT_TRUE(map->keyFrame(2, false).pose.position.isApprox(tilt * (keyFrame2 - oldest) + oldest, 1e-12));
    // Only the map poses turn. The odometry poses are the reference and stay as they were.
    EXPECT_TRUE(map->keyFrame(2, false).vioPose.orientation.isApprox(Eigen::Quaterniond::Identity()));
}

TEST(SlamRealignMapTest, AlignedAndEmptyMaps) {
    auto map = buildSmallMap({3, 2, 2});
    // With a threshold of 0 even an aligned map counts as realigned, though its orientation does
    // not change. With 1.0 the zero angle is too small and the result is false.
    EXPECT_TRUE(slam::realignMap(*map, true, 0.0));
    EXPECT_TRUE(map->keyFrame(3, false).pose.orientation.isApprox(Eigen::Quaterniond::Identity()));
    EXPECT_FALSE(slam::realignMap(*map, true, 1.0));
    auto empty = slam::Map::build();
    EXPECT_FALSE(slam::realignMap(*empty, true, 0.0));
    odometry::SlamParameters parameters;
    EXPECT_FALSE(slam::MapCulling::build(parameters)->cullMap(*empty));
}

} // namespace
