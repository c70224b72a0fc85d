/*
 * Follows a slice of the map through its whole use: a builder collects key frames, points and
 * cameras, build writes them to a MapSlice, copyMapSlice fills a scratch map from it, and
 * copyMapSliceBack returns the results to the live map. Entries are pairs of kind and id, where 0
 * is a map point, 1 a key frame and 2 a camera. Fixed entries limit what is copied and which
 * corrections spread. Points outside the slice are not in the scratch map, so copying back has to
 * move them along with their key frames.
 */
#include "slam/map_slice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "test/slam/small_map.hpp"

namespace {

using Entry = slam::MapSlice::Entry;
using slam::MapSlice;
using slam_test::buildSmallMap;

std::vector<Entry> mapPointEntries(const std::vector<Entry> &entries) {
    std::vector<Entry> result;
    for (const Entry &entry : entries) {
        if (entry.kind == MapSlice::kMapPoint) result.push_back(entry);
    }
    return result;
}

// Takes a copy to sort, for tests where the order of the points does not matter.
std::vector<int> sortedIds(std::vector<Entry> entries) {
    std::vector<int> ids;
    for (const Entry &entry : entries) ids.push_back(entry.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(SlamMapSliceTest, PruningWithoutLimitOnlyReorders) {
    auto map = buildSmallMap({3, 2, 2});
    MapSlice slice;
    auto builder = MapSlice::builder();
    // Points are added between key frames and the camera on purpose, to show that pruning moves
    // them behind the other entries.
    builder.reset(*map).addKeyFrame(1).addMapPoint(1).addMapPoint(2).addVariableCameras().addMapPoint(5).addKeyFrame(2);
    // A minimum of 0 drops no points. The key frames and the camera keep the order in which they
    // were added.
    builder.pruneMapPoints(0).build(slice);
    ASSERT_EQ(slice.entries.size(), 6u);
    EXPECT_EQ(std::vector<Entry>(slice.entries.begin(), slice.entries.begin() + 3),
        (std::vector<Entry>{{1, 1}, {2, 0}, {1, 2}}));
    EXPECT_EQ(sortedIds(mapPointEntries(slice.entries)), (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(builder.mapPointCount(), 3u);
    // No gauge key frame was chosen, which -1 marks.
    EXPECT_EQ(slice.gaugeKeyFrameId, -1);
}

TEST(SlamMapSliceTest, PruningCountsOnlyTheSlicesKeyFrames) {
    // Each point is seen by its creator and the next key frame.
    auto map = buildSmallMap({4, 2, 2});
    MapSlice slice;
    auto builder = MapSlice::builder();
    builder.reset(*map).addKeyFrame(2).addKeyFrame(3).addMapPointsOf(2).addMapPointsOf(3);
    // Points 1, 2 (key frames 1, 2), 3, 4 (2, 3) and 5, 6 (3, 4).
    EXPECT_EQ(builder.mapPointCount(), 6u);
    // Point 5 has a single observer inside the slice and would be pruned; being fixed protects it.
    builder.setFixed({MapSlice::kMapPoint, 5}, true);
    // Points 1 and 2 are seen in the slice by key frame 2 only, 5 and 6 by key frame 3 only, as
    // key frames 1 and 4 are outside. Points 3 and 4 have both, so with the fixed 5 three points
    // stay.
    builder.pruneMapPoints(2).build(slice);
    EXPECT_EQ(sortedIds(mapPointEntries(slice.entries)), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(builder.mapPointCount(), 3u);
    EXPECT_FALSE(builder.containsMapPoint(1));
    EXPECT_TRUE(builder.containsMapPoint(5));
}

TEST(SlamMapSliceTest, KeepingTheBestPointsPrefersHigherIdsOnTies) {
    auto map = buildSmallMap({2, 3, 1});
    // Indexed by point id, so the entry at 0 is unused. Points 3 and 4 tie at 3: keeping two takes
    // point 1 with its 5, then 4 as the higher id.
    const std::vector<float> scoreOf = {0, 5, 1, 3, 3, 2, 0.5f};
    const auto scorer = [&](int id, const MapSlice::Builder &) { return scoreOf[id]; };
    struct Case {
        std::size_t count;
        std::vector<int> kept;
    };
    // A count of 0 means no limit, and a count at or above the six points keeps them all.
    for (const Case &c : {Case{3, {1, 3, 4}}, Case{2, {1, 4}}, Case{0, {1, 2, 3, 4, 5, 6}},
             Case{6, {1, 2, 3, 4, 5, 6}}, Case{9, {1, 2, 3, 4, 5, 6}}}) {
        MapSlice slice;
        auto builder = MapSlice::builder();
        builder.reset(*map).addKeyFrames(false).addMapPoints({}).keepBestMapPoints(c.count, scorer).build(slice);
        EXPECT_EQ(sortedIds(mapPointEntries(slice.entries)), c.kept) << c.count;
        EXPECT_EQ(builder.mapPointCount(), c.kept.size());
        EXPECT_EQ(builder.keyFrameCount(), 2u);
    }
    auto builder = MapSlice::builder();
    builder.reset(*map).addMapPoints({});
    // Two of six points are to be kept, so the scorer is needed, and calling an empty
    // std::function throws.
    EXPECT_THROW(builder.keepBestMapPoints(2, nullptr), std::bad_function_call);
}

TEST(SlamMapSliceTest, FiltersSelectByObserversAndDescriptors) {
    auto map = buildSmallMap({3, 2, 2});
    // This point has one observer and no descriptors, which sets it apart from the generated ones.
    map->addMapPoint(50);
    map->addObservation(3, 50);
    // The filter holds, in order, whether to fix the points it adds, the least number of
    // observers, and a descriptor choice: 0 takes any point, 1 those with descriptors, 2 those
    // without.
    const auto idsWith = [&](const MapSlice::MapPointFilter &filter) {
        MapSlice slice;
        auto builder = MapSlice::builder();
        builder.reset(*map).addMapPoints(filter).build(slice);
        return std::make_pair(sortedIds(slice.entries), slice.fixed.size());
    };
    // Points 5 and 6 have only their creator, as no fourth key frame follows, so a minimum of 2
    // leaves them out.
    EXPECT_EQ(idsWith({false, 2, 0}).first, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(idsWith({true, 0, 2}), std::make_pair(std::vector<int>{50}, std::size_t(1)));
    EXPECT_EQ(idsWith({false, 1, 1}).first, (std::vector<int>{1, 2, 3, 4, 5, 6}));

    MapSlice slice;
    auto builder = MapSlice::builder();
    builder.reset(*map).addMapPoint(5).addFilteredMapPointsOf(3, {true, 0, 0}).build(slice);
    // Key frame 3 sees 3, 4, 5, 6 and 50; 5 was added before, unfiltered.
    EXPECT_EQ(sortedIds(slice.entries), (std::vector<int>{3, 4, 5, 6, 50}));
    // A point already in the slice keeps the state it was added with, even when a later filter
    // fixes what it adds.
    EXPECT_FALSE(slice.fixed.contains({MapSlice::kMapPoint, 5}));
    EXPECT_TRUE(slice.fixed.contains({MapSlice::kMapPoint, 3}));
    EXPECT_TRUE(slice.fixed.contains({MapSlice::kMapPoint, 50}));
}

TEST(SlamMapSliceTest, WholeMapListsStoredEntriesCamerasFirst) {
    auto map = buildSmallMap({2, 1, 1});
    // The open key frame and the pending point must not appear in the list, which covers stored
    // records only.
    map->beginKeyFrame(3);
    map->addPendingMapPoint(70);
    MapSlice given;
    given.fixed.insert({MapSlice::kKeyFrame, 1});
    MapSlice slice;
    // The given slice has no entries, so the whole map is listed and just the fixed set is taken
    // over.
    slice.wholeMap(*map, &given);
    EXPECT_EQ(slice.entries, (std::vector<Entry>{{2, 0}, {1, 1}, {1, 2}, {0, 1}, {0, 2}}));
    EXPECT_TRUE(slice.fixed.contains({MapSlice::kKeyFrame, 1}));

    given.entries = {{1, 2}};
    given.gaugeKeyFrameId = 2;
    // Now that the given slice has entries, they replace the listing, and its gauge key frame
    // comes along.
    slice.wholeMap(*map, &given);
    EXPECT_EQ(slice.entries, given.entries);
    EXPECT_EQ(slice.gaugeKeyFrameId, 2);
}

// Key frames 1..4 of a small map with a landmark, priors and closures; the
// slice holds key frames 2 (fixed), 3 and 4, the points of 3 and camera 0.
class SliceCopy : public ::testing::Test {
protected:
    void SetUp() override {
        map->addLandmark(30).pose.position = Eigen::Vector3d(1, 2, 3);
        map->addLandmarkObservation(2, 30).cameraId = 0;
        map->addLandmarkObservation(3, 30).cameraId = 0;
        map->addPosePrior(2).kind = 1;
        map->addLoopClosure(4, 2).weight = 0.25;
        // Key frame 1 is outside the slice, so this closure must not be copied.
        map->addLoopClosure(4, 1);
        map->addLoopClosure(3, 2);
        builder.reset(*map).addVariableCameras().addFixedKeyFrame(2).addKeyFrame(3).addKeyFrame(4).addMapPointsOf(3);
        // Points 7, 8, 9 are key frame 3's own; fix point 5 (key frame 2's).
        builder.setFixed({MapSlice::kMapPoint, 5}, true);
        builder.build(slice);
        // Each test starts with the scratch map already filled and changes it in place of an
        // optimiser.
        slam::copyMapSlice(slice, *map, *scratch);
    }

    std::unique_ptr<slam::Map> map = buildSmallMap({4, 3, 2});
    std::unique_ptr<slam::Map> scratch = slam::Map::build();
    MapSlice::Builder builder = MapSlice::builder();
    MapSlice slice;
};

TEST_F(SliceCopy, CopyKeepsOnlyTheSlicesPart) {
    EXPECT_EQ(scratch->keyFrameCount(), 3u);
    // Its previous key frame, 1, is not in the slice. The next check makes sure that links lead to
    // records of the scratch map and not of the live one.
    EXPECT_EQ(scratch->keyFrame(2, false).previous, nullptr);
    EXPECT_EQ(scratch->keyFrame(3, false).previous, &scratch->keyFrame(2, false));
    EXPECT_FALSE(scratch->hasOdometryLink(1, 2));
    EXPECT_EQ(scratch->odometryLink(2, 3).kind, 1);
    // Key frame 3 sees points 4..9.
    EXPECT_EQ(scratch->mapPointCount(), 6u);
    EXPECT_TRUE(scratch->hasDescriptors(7));
    EXPECT_EQ(scratch->camera(0).model->type(), 0);
    // Fixed key frame 2 with fixed point 5: not copied; with variable point 6: copied.
    EXPECT_FALSE(scratch->hasObservation(2, 5));
    EXPECT_TRUE(scratch->hasObservation(2, 6));
    EXPECT_TRUE(scratch->hasObservation(3, 5));
    EXPECT_EQ(scratch->observation(3, 7).depth, map->observation(3, 7).depth);
    // The fixed key frame keeps its priors but not its landmark observations.
    EXPECT_EQ(scratch->posePriors(2).size(), 1u);
    EXPECT_FALSE(scratch->hasLandmarkObservation(2, 30));
    EXPECT_TRUE(scratch->hasLandmarkObservation(3, 30));
    EXPECT_EQ(scratch->landmark(30).pose.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(scratch->hasLoopClosure(4, 2));
    EXPECT_FALSE(scratch->hasLoopClosure(4, 1));
    EXPECT_TRUE(scratch->hasLoopClosure(3, 2));
    slam::MapSlice fixedPair = slice;
    // With both ends fixed a closure could change nothing, so it is left out. The second copy goes
    // into a map that already holds this closure, so it also shows that old content is cleared.
    fixedPair.fixed.insert({MapSlice::kKeyFrame, 3});
    slam::copyMapSlice(fixedPair, *map, *scratch);
    EXPECT_FALSE(scratch->hasLoopClosure(3, 2));
}

TEST_F(SliceCopy, SmallCorrectionsStayWithTheKeyFrame) {
    struct Case {
        double shift;
        bool carried;
    };
    for (const Case c : {Case{0.005, false}, Case{0.02, true}}) {
        map = buildSmallMap({4, 3, 2});
        // The framework ran SetUp once; calling it again fills the slice and the scratch map from
        // the new map.
        SetUp();
        const Eigen::Vector3d outside = map->mapPoint(10, false).position;
        // Only the position changes, so the correction is a pure shift and a point carried along
        // moves by exactly that amount.
        scratch->keyFrame(4, false).pose.position.x() += c.shift;
        scratch->mapPoint(8, false).position.y() += 1.0;
        slam::MapSliceCopyBack copyBack;
        copyBack.from = scratch.get();
        copyBack.to = map.get();
        // The two shifts lie on either side of this limit: 0.005 is below it and 0.02 above.
        copyBack.minTranslation = 0.01f;
        copyBack.minRotationDegrees = 1.0f;
        slam::copyMapSliceBack(slice, copyBack);
        // The pose itself comes back in both cases, here as 1.505 and 1.52; the limit only decides
        // whether points outside the slice follow.
        EXPECT_DOUBLE_EQ(map->keyFrame(4, false).pose.position.x(), 1.5 + c.shift);
        EXPECT_DOUBLE_EQ(map->mapPoint(8, false).position.y(), scratch->mapPoint(8, false).position.y());
        // Point 10 is key frame 4's own, outside the slice.
        const Eigen::Vector3d expected = outside + (c.carried ? Eigen::Vector3d(c.shift, 0, 0) : Eigen::Vector3d::Zero());
        EXPECT_TRUE(map->mapPoint(10, false).position.isApprox(expected, 1e-12)) << c.shift;
        EXPECT_EQ(copyBack.correctedKeyFrames, c.carried ? 1 : 0);
        // The three are points 10 to 12, which only key frame 4 observes.
        EXPECT_EQ(copyBack.movedMapPoints, c.carried ? 3 : 0);
    }
}

TEST_F(SliceCopy, WithoutThresholdsFixedKeyFramesShieldTheirPoints) {
    // Fixed key frame 2 visits its points outside the slice (1..3) without moving
    // them, so key frame 3's correction, which would move point 1, leaves it too.
    scratch->keyFrame(2, false).pose.position.z() += 0.5;
    scratch->keyFrame(3, false).pose.position.z() += 0.5;
    // Added to the live map after the copy, so that key frames 2 and 3 both observe point 1.
    slam_test::observeFromPose(*map, 3, 1);
    const Eigen::Vector3d point1 = map->mapPoint(1, false).position;
    slam::MapSliceCopyBack copyBack;
    copyBack.from = scratch.get();
    copyBack.to = map.get();
    slam::copyMapSliceBack(slice, copyBack);
    EXPECT_EQ(map->mapPoint(1, false).position, point1);
    EXPECT_TRUE(copyBack.visitedMapPoints.count(1));
    // Key frames 3 and 4 count; the fixed key frame 2 does not, although its pose is copied back
    // as well.
    EXPECT_EQ(copyBack.correctedKeyFrames, 2);
    // Key frame 4's own points (10..12) moved by its correction, the identity.
    EXPECT_EQ(copyBack.movedMapPoints, 3);
    EXPECT_DOUBLE_EQ(map->keyFrame(2, false).pose.position.z(), 0.5);
    EXPECT_DOUBLE_EQ(map->keyFrame(3, false).pose.position.z(), 0.5);
}

// Only weights of closures that the live map already has are clamped to 0..1. The closure between
// 4 and 3 exists in the scratch map alone and is added as it stands, with 2.5.
TEST_F(SliceCopy, LoopClosureWeightsComeBackClamped) {
    scratch->loopClosure(4, 2).weight = 1.7;
    scratch->loopClosure(3, 2).weight = -0.3;
    scratch->addLoopClosure(4, 3).weight = 2.5;
    slam::MapSliceCopyBack copyBack;
    copyBack.from = scratch.get();
    copyBack.to = map.get();
    slam::copyMapSliceBack(slice, copyBack);
    EXPECT_EQ(map->loopClosure(4, 2).weight, 1.0);
    EXPECT_EQ(map->loopClosure(3, 2).weight, 0.0);
    ASSERT_TRUE(map->hasLoopClosure(4, 3));
    EXPECT_EQ(map->loopClosure(4, 3).weight, 2.5);
}

TEST_F(SliceCopy, PointsCanBePlacedAgainFromTheirDepth) {
    // Bundle adjustment on the live map: every observed point outside the slice
    // is placed again along its first key point's ray at its depth.
    map->mapPoint(10, false).position += Eigen::Vector3d(0.3, 0.3, 0.3);
    const slam::MapPointObservation &observation = map->observation(4, 10);
    Eigen::Vector3d expected;
    // The expected place is worked out before the copy; without a usable depth there would be
    // nothing to compare.
    ASSERT_TRUE(observation.positionFromDepth(map->keyFrame(4, false).pose, *map, expected));
    slam::MapSliceCopyBack copyBack;
    // Source and target are the same map, so no key frame has a correction to pass on and the new
    // position comes from the depth alone.
    copyBack.from = map.get();
    copyBack.to = map.get();
    copyBack.movePointsRigidly = false;
    slam::copyMapSliceBack(slice, copyBack);
    EXPECT_TRUE(map->mapPoint(10, false).position.isApprox(expected, 1e-12));
}

} // namespace
