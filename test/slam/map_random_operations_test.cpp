/*
 * Puts a small map through 150 random steps for each of three seeds and checks it after every
 * step. When no key frame is current, a step begins one and gives it observations and pending
 * points; otherwise it draws one action, such as merging points, discarding or committing the key
 * frame, or removing a record. The ids of stored key frames and points are gathered at the start
 * of the step, so they describe the map before that step's changes. Both the library's consistency
 * check and the index check here must then pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "slam/map.hpp"
#include "slam/map_culling.hpp"
#include "slam/map_search.hpp"
#include "test/slam/small_map.hpp"
#include "util/parameters.hpp"

namespace {

// Every index agrees with the records, beyond what the consistency check asks:
// each listed point has its record and names the key frame as an observer.
void expectIndicesAgree(const slam::Map &map) {
    // Used for the stored key frames and for the current one, which is not among them. A failing
    // ASSERT leaves only this lambda, so the test itself has to look at HasFatalFailure to stop.
    const auto checkKeyFrame = [&](int keyFrameId) {
        for (int mapPointId : map.observedMapPoints(keyFrameId)) {
            // The flag lets pending points count as well, since the current key frame may observe
            // points that are not stored yet.
            ASSERT_TRUE(map.hasMapPoint(mapPointId, true)) << keyFrameId << " " << mapPointId;
            ASSERT_TRUE(map.observers(mapPointId).contains(keyFrameId)) << keyFrameId << " " << mapPointId;
            ASSERT_EQ(map.observation(keyFrameId, mapPointId).mapPointId, mapPointId);
        }
        for (const auto &closure : map.loopClosures(keyFrameId)) {
            ASSERT_NE(map.findKeyFrame(closure.first, true), nullptr) << keyFrameId << " " << closure.first;
        }
    };
    for (const auto &entry : map.keyFrames()) checkKeyFrame(entry.first);
    if (map.currentKeyFrame()) checkKeyFrame(map.currentKeyFrame()->id);
    for (const auto &entry : map.mapPoints()) {
        // A stored point may not outlive its last observer, so removing that observation has to
        // remove the point too.
        ASSERT_FALSE(map.observers(entry.first).empty()) << entry.first;
        ASSERT_EQ(map.hasDescriptors(entry.first), true) << entry.first;
    }
}

// A seeded sequence of the pipeline's map operations; the map must stay
// consistent after every step.
TEST(SlamMapRandomOperationsTest, MapStaysConsistent) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        // The generator gives the same numbers everywhere, but the distributions may differ
        // between standard libraries, so a failing seed and step need not fail elsewhere.
        const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
        const auto pick = [&](const std::vector<int> &ids) {
            // The list must not be empty: size() - 1 would wrap around and the index would fall
            // outside it. Callers check this first.
            return ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(random)];
        };
        odometry::SlamParameters parameters;
        parameters.maxKeyFrames = 12;
        parameters.cullKeyFrameLag = 3;
        parameters.minMapPointObservations = 2;
        auto culling = slam::MapCulling::build(parameters);
        auto deduplicator = slam::Deduplicator::build(parameters);
        auto search = slam::MapSearch::build();
        auto map = slam_test::buildSmallMap({4, 6, 2, 32, true, seed});
        // New ids start above those of the small map, so nothing begun below collides with its
        // records.
        int nextKeyFrameId = 5;
        int nextPointId = 1000;

        for (int step = 0; step < 150; ++step) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
            std::vector<int> stored;
            // The steps below rely on ascending ids: back() is taken as the newest key frame, and
            // upper_bound needs a sorted list.
            for (const auto &entry : map->keyFrames()) stored.push_back(entry.first);
            std::vector<int> points;
            for (const auto &entry : map->mapPoints()) points.push_back(entry.first);

            if (!map->currentKeyFrame()) {
                const int id = nextKeyFrameId++;
                slam::KeyFrame &current = map->beginKeyFrame(id);
                current.time = 0.1 * id;
                current.pose = slam_test::smallMapPose(id);
                current.vioPose = current.pose;
                if (!stored.empty()) {
                    // A current key frame with no previous one fails the consistency check while
                    // others are stored. The link is there for the later removal step, which joins
                    // the links on both sides of a key frame.
                    map->setPreviousKeyFrame(id, stored.back());
                    map->addOdometryLink(stored.back(), id) = slam::PoseLink(util::Pose(), {});
                }
                // Tracking: observe some stored points, create a few pending ones.
                for (int i = 0; i < 8 && !points.empty(); ++i) {
                    const int p = pick(points);
                    // The same point can be drawn twice in this loop.
                    if (!map->hasObservation(id, p)) slam_test::observeFromPose(*map, id, p);
                }
                for (int i = 0; i < 5; ++i) {
                    const int p = nextPointId++;
                    map->addPendingMapPoint(p).position = current.pose.position + Eigen::Vector3d(0.1 * i, 0.2, 4);
                    map->addDescriptor(p, slam_test::testDescriptor(p), 32);
                    // About one pending point in five stays unobserved. It may not end up stored,
                    // as a stored point needs an observer.
                    if (chance(0.8)) slam_test::observeFromPose(*map, id, p);
                }
            } else {
                const int currentId = map->currentKeyFrame()->id;
                // Guards that fail pass the draw on to the next branch: 0.1 with no stored points
                // discards the key frame, and 0.75 with two stored key frames removes an
                // observation.
                const double action = std::uniform_real_distribution<double>(0, 1)(random);
                if (action < 0.15 && !points.empty()) {
                    // Relocalisation merges stored points into the current key frame's points.
                    std::vector<int> own;
                    for (int p : map->observedMapPoints(currentId)) {
                        // Keeps the points that are still pending, so a merge never pairs a point
                        // with itself.
                        if (!map->hasMapPoint(p, false)) own.push_back(p);
                    }
                    if (!own.empty()) {
                        const int keep = pick(own);
                        const int drop = pick(points);
                        deduplicator->deduplicate(*map, {{keep, drop}});
                    }
                } else if (action < 0.25) {
                    map->discardCurrentKeyFrame();
                } else if (action < 0.7) {
                    map->commitCurrentKeyFrame();
                    // The list predates the commit, so its last entry is the key frame before the
                    // one just committed.
                    if (stored.size() >= 2) culling->cullMapPoints(*map, map->keyFrame(stored.back(), false));
                    culling->cullMap(*map);
                    // The count is read after culling. With at least three key frames left, the
                    // second oldest cannot be the one just committed: from 5, 9 and 14 it is 9,
                    // while 14 is new.
                    if (chance(0.3) && map->keyFrameCount() > 2) {
                        const int other = std::next(map->keyFrames().begin(), 1)->first;
                        map->addLoopClosure(currentId, other).weight = 0.5;
                    }
                    if (chance(0.3)) map->addPosePrior(currentId).kind = 1;
                } else if (action < 0.8 && stored.size() > 2) {
                    // Remove a key frame from the middle of the chain, joining its links.
                    const int id = stored[std::uniform_int_distribution<std::size_t>(1, stored.size() - 2)(random)];
                    const slam::KeyFrame &removed = map->keyFrame(id, false);
                    const int previous = removed.previous ? removed.previous->id : -1;
                    const auto next = std::upper_bound(stored.begin(), stored.end(), id);
                    const int successor = next != stored.end() ? *next : currentId;
                    const slam::PoseLink *before = map->findOdometryLink(previous, id);
                    const slam::PoseLink *after = map->findOdometryLink(id, successor);
                    if (before && after) {
                        // Joined into a separate value first, because both pointers refer to links
                        // that are removed next.
                        const slam::PoseLink joined = slam::joinPoseLinks(*before, *after);
                        map->removeOdometryLink(previous, id);
                        map->removeOdometryLink(id, successor);
                        map->removeKeyFrame(id, false);
                        map->addOdometryLink(previous, successor) = joined;
                    } else {
                        map->removeKeyFrame(id, false);
                    }
                } else if (action < 0.9 && !points.empty()) {
                    const int p = pick(points);
                    const auto observing = map->observingKeyFrames(p);
                    // There is at least one observer, as the check after the previous step made
                    // sure.
                    const int keyFrameId = *observing.begin();
                    map->removeObservation(keyFrameId, p);
                } else if (!points.empty()) {
                    map->removeMapPoint(pick(points), true);
                }
            }
            search->fullConsistencyCheck(*map);
            expectIndicesAgree(*map);
            // Stops at the first broken state, since later steps would only report its
            // consequences.
            if (::testing::Test::HasFatalFailure()) return;
        }
        // The bound is maxKeyFrames plus one. The check after it keeps a run that emptied the map
        // from passing.
        EXPECT_LE(map->keyFrameCount(), 13u);
        EXPECT_GT(map->mapPointCount(), 0u);
    }
}

} // namespace
