/*
 * Checks the map queries on a map of four key frames whose shared points can be counted by hand,
 * and the consistency check on small generated maps. Two of the queries report ids through a
 * callback; the helpers collect them in the order they arrive, so the tests pin order and repeats
 * as well as content. The consistency check returns nothing for a sound map and ends the process
 * with a message for a broken one, which is why its failures are death tests.
 */
#include "slam/map_search.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test/slam/small_map.hpp"

namespace {

// Returns the ids in the order of the callbacks, without sorting or removing repeats.
std::vector<int> covisible(slam::MapSearch &search, const slam::Map &map, int keyFrameId, int minShared) {
    std::vector<int> ids;
    search.findCovisibleKeyFrames(map, map.keyFrame(keyFrameId, true), [&](int id) { ids.push_back(id); }, minShared);
    return ids;
}

// With own set to false, points that the key frame observes itself are left out.
std::vector<int> secondNeighbours(slam::MapSearch &search, const slam::Map &map, int keyFrameId, bool own, int minShared) {
    std::vector<int> ids;
    search.findSecondNeighborMapPoints(map, map.keyFrame(keyFrameId, true), [&](int id) { ids.push_back(id); }, own,
        minShared);
    return ids;
}

// Key frames 1..4: 1 and 2 share points 1 and 2, 2 and 3 share point 3, 4 sees point 4 alone.
class CovisibilityMap : public ::testing::Test {
protected:
    void SetUp() override {
        for (int id = 1; id <= 4; ++id) map->addKeyFrame(id).time = id;
        for (int id = 1; id <= 5; ++id) map->addMapPoint(id);
        // Pairs are key frame, then point. Key frame 2 gets its points as 2, 1, 3, so that a
        // result in observation order differs from a sorted one. Point 5 is seen by key frame 3
        // alone.
        const std::vector<std::pair<int, int>> seen = {{1, 1}, {1, 2}, {2, 2}, {2, 1}, {2, 3}, {3, 3}, {3, 5}, {4, 4}};
        for (const auto &pair : seen) map->addObservation(pair.first, pair.second);
    }
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::build();
};

TEST_F(CovisibilityMap, CovisibleKeyFramesShareEnoughPoints) {
    // Key frame 2 shares two points with 1 and one with 3, so raising the minimum from 1 to 3
    // drops first 3, then 1.
    EXPECT_EQ(covisible(*search, *map, 2, 1), (std::vector<int>{1, 3}));
    EXPECT_EQ(covisible(*search, *map, 2, 2), (std::vector<int>{1}));
    EXPECT_EQ(covisible(*search, *map, 2, 3), (std::vector<int>{}));
    EXPECT_EQ(covisible(*search, *map, 4, 1), (std::vector<int>{}));
    // A minimum of 0 still does not report key frames that share nothing.
    EXPECT_EQ(covisible(*search, *map, 4, 0), (std::vector<int>{}));
}

TEST_F(CovisibilityMap, SecondNeighboursAreReportedOnceEach) {
    // Key frame 1's neighbour 2 sees 2, 1, 3 in that order.
    EXPECT_EQ(secondNeighbours(*search, *map, 1, true, 1), (std::vector<int>{2, 1, 3}));
    // Key frame 1 sees points 1 and 2 itself, which leaves 3.
    EXPECT_EQ(secondNeighbours(*search, *map, 1, false, 1), (std::vector<int>{3}));
    // Key frame 2's neighbours 1 and 3 by ascending id.
    EXPECT_EQ(secondNeighbours(*search, *map, 2, true, 1), (std::vector<int>{1, 2, 3, 5}));
    // Points 1, 2 and 3 are key frame 2's own, so only 5, reached through key frame 3, is left.
    EXPECT_EQ(secondNeighbours(*search, *map, 2, false, 1), (std::vector<int>{5}));
    // A minimum of 2 rules out key frame 3 as a neighbour. Point 3 goes with it although key frame
    // 2 sees it, because points are reported only through neighbours.
    EXPECT_EQ(secondNeighbours(*search, *map, 2, true, 2), (std::vector<int>{1, 2}));
}

TEST_F(CovisibilityMap, NextKeyFramesFollowInIdOrder) {
    const auto ids = [](const std::vector<const slam::KeyFrame *> &keyFrames) {
        std::vector<int> result;
        for (const slam::KeyFrame *keyFrame : keyFrames) result.push_back(keyFrame->id);
        return result;
    };
    EXPECT_EQ(ids(search->findNextKeyFrames(*map, map->keyFrame(1, false), 2)), (std::vector<int>{2, 3}));
    // Asking for more key frames than follow gives those there are. The starting key frame is not
    // part of the result.
    EXPECT_EQ(ids(search->findNextKeyFrames(*map, map->keyFrame(2, false), 10)), (std::vector<int>{3, 4}));
    EXPECT_TRUE(search->findNextKeyFrames(*map, map->keyFrame(4, false), 3).empty());
    EXPECT_TRUE(search->findNextKeyFrames(*map, map->keyFrame(1, false), 0).empty());
}

TEST_F(CovisibilityMap, NearestKeyFrameByCloudCentroid) {
    // Only the centroid is filled in; the distances below are between centroids after each key
    // frame's pose is applied.
    const auto cloudAt = [](float x) {
        auto cloud = std::make_shared<util::PointCloud>();
        cloud->centroid = Eigen::Vector3f(x, 0, 0);
        return cloud;
    };
    map->keyFrame(1, false).pointCloud = cloudAt(0);
    map->keyFrame(2, false).pointCloud = cloudAt(1.0f);
    map->keyFrame(3, false).pointCloud = cloudAt(0.5f);
    // Key frame 4 has moved 2 m along x; its cloud centre lands at x = 2.
    map->keyFrame(4, false).pose.position = Eigen::Vector3d(2, 0, 0);
    map->keyFrame(4, false).pointCloud = cloudAt(0);
    const slam::KeyFrame &first = map->keyFrame(1, false);
    // Measured from key frame 1, the others lie at 1, 0.5 and 2 m. The key frame itself is among
    // the candidates at distance 0 and has to be passed over.
    EXPECT_EQ(search->findNearestKeyFrame(*map, {1, 2, 3, 4}, first, 5.0f), &map->keyFrame(3, false));
    EXPECT_EQ(search->findNearestKeyFrame(*map, {2, 4}, first, 5.0f), &map->keyFrame(2, false));
    // Exactly at the maximum distance is not close enough.
    EXPECT_EQ(search->findNearestKeyFrame(*map, {2}, first, 1.0f), nullptr);
    EXPECT_EQ(search->findNearestKeyFrame(*map, {4}, first, 2.5f), &map->keyFrame(4, false));
    EXPECT_EQ(search->findNearestKeyFrame(*map, {2, 3}, first, -1.0f), nullptr);
    EXPECT_EQ(search->findNearestKeyFrame(*map, {}, first, 5.0f), nullptr);
    // Without a cloud of its own the reference key frame has no centre to measure from, and the
    // result is null.
    map->keyFrame(1, false).pointCloud.reset();
    EXPECT_EQ(search->findNearestKeyFrame(*map, {2, 3}, first, 5.0f), nullptr);
}

TEST(SlamMapSearchTest, ConsistentMapsPass) {
    auto search = slam::MapSearch::build();
    auto map = slam_test::buildSmallMap();
    // There is nothing to compare: the test passes when the call returns. It is made on the stored
    // map, with a key frame still open, and after the commit.
    search->fullConsistencyCheck(*map);
    map->beginKeyFrame(7).time = 1.0;
    // The previous key frame has to be the newest stored one, here 6.
    map->setPreviousKeyFrame(7, 6);
    map->addPendingMapPoint(500);
    slam_test::observeFromPose(*map, 7, 500);
    slam_test::observeFromPose(*map, 7, 70);
    search->fullConsistencyCheck(*map);
    map->commitCurrentKeyFrame();
    search->fullConsistencyCheck(*map);
    EXPECT_EQ(map->keyFrameCount(), 7u);
}

// Each case breaks one cross-reference of a consistent small map.
TEST(SlamMapSearchDeathTest, EachBrokenReferenceHasItsMessage) {
    struct Case {
        const char *message;
        std::function<void(slam::Map &)> breakMap;
    };
    // Adding the missing point 999 gives one message at key frame 1 and another at key frame 2, so
    // the code tells which of the checks fired.
    const std::vector<Case> cases = {
        {"x:92", [](slam::Map &map) { map.keyFrame(1, false).previous = &map.keyFrame(2, false); }},
        {"x:87", [](slam::Map &map) { map.keyFrame(3, false).previous = &map.keyFrame(4, false); }},
        {"x:88", [](slam::Map &map) { map.keyFrame(3, false).time = 0.0; }},
        {"x:95", [](slam::Map &map) { map.keyFrame(3, false).previous = &map.keyFrame(1, false); }},
        {"x:97", [](slam::Map &map) { map.keyFrame(3, false).previous = nullptr; }},
        {"x:76", [](slam::Map &map) { map.keyFrame(2, false).id = 20; }},
        {"x:116", [](slam::Map &map) { map.mapPoint(3, false).id = 30; }},
        {"x:78", [](slam::Map &map) { map.addObservation(1, 999); }},
        {"x:83", [](slam::Map &map) { map.addObservation(2, 999); }},
        {"x:120", [](slam::Map &map) { map.addObservation(99, 5); }},
        {"x:125", [](slam::Map &map) { map.addObservation(2, 13); }},
        {"x:111",
            [](slam::Map &map) {
                // The new key frame is left without a previous one although the map has stored key
                // frames.
                map.beginKeyFrame(10);
            }},
        {"x:109",
            [](slam::Map &map) {
                map.beginKeyFrame(10);
                // Key frame 3 exists but is not the newest stored one.
                map.setPreviousKeyFrame(10, 3);
            }},
    };
    for (const Case &c : cases) {
        // The statement runs in a child process, so each case breaks its own map and the test goes
        // on afterwards. The expected text is searched for in the error output; the newline at its
        // end keeps a code from matching the start of a longer one.
        EXPECT_DEATH(
            {
                auto map = slam_test::buildSmallMap();
                c.breakMap(*map);
                slam::MapSearch::build()->fullConsistencyCheck(*map);
            },
            std::string("Vexolan ERROR: ") + c.message + "\n")
            << c.message;
    }
}

} // namespace
