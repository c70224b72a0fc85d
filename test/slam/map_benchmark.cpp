/*
 * Times four operations on a synthetic map: adding a key frame, culling one, finding covisible
 * neighbours, and copying a slice out and back. Each benchmark builds its own map from the same
 * size options before its loop starts, so set-up is not measured and no benchmark depends on
 * another having run. The two that add or remove key frames repair the map with the timer paused,
 * which keeps the iterations comparable.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "slam/map.hpp"
#include "slam/map_culling.hpp"
#include "slam/map_search.hpp"
#include "slam/map_slice.hpp"
#include "test/slam/small_map.hpp"
#include "util/parameters.hpp"

namespace {

// 200 key frames, each with 300 observations (100 own points seen by 3 key frames).
const slam_test::SmallMapOptions kLargeMap = {200, 100, 3, 32, true, 7};

void BM_KeyFrameBeginObserveCommit(benchmark::State &state) {
    auto map = slam_test::buildSmallMap(kLargeMap);
    std::vector<int> points;
    for (const auto &entry : map->mapPoints()) points.push_back(entry.first);
    // Well clear of the ids 1 to 200 that the built map uses, so the key frame is new in each
    // iteration.
    const int id = 1000;
    for (auto _ : state) {
        slam::KeyFrame &keyFrame = map->beginKeyFrame(id);
        keyFrame.pose = slam_test::smallMapPose(200);
        keyFrame.time = 100.0;
        map->setPreviousKeyFrame(id, 200);
        for (int i = 0; i < 100; ++i) {
            // Counts back from the highest point ids, so the new key frame observes the last 100
            // points in the map's order.
            slam::MapPointObservation &observation = map->addObservation(id, points[points.size() - 1 - i]);
            observation.depth = 3.0f;
            observation.keyPoints.push_back({0, 0.1f, 0.2f});
        }
        benchmark::DoNotOptimize(&map->commitCurrentKeyFrame());
        // Untimed removal frees the id and takes the observations away again; without it the next
        // iteration would begin a key frame that already exists.
        state.PauseTiming();
        map->removeKeyFrame(id, false);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_KeyFrameBeginObserveCommit);

void BM_CullMapRemovingTheOldest(benchmark::State &state) {
    odometry::SlamParameters parameters;
    // One below the 200 key frames built, so the map is over its limit at each timed call, and the
    // replacement added below brings it back to 200.
    parameters.maxKeyFrames = 199;
    parameters.cullKeyFrameLag = 3;
    parameters.minMapPointObservations = 2;
    auto culling = slam::MapCulling::build(parameters);
    auto options = kLargeMap;
    options.odometryLinks = false;
    auto map = slam_test::buildSmallMap(options);
    int nextId = 201;
    // Far above the ids of the built points, so new points do not collide with them.
    int nextPointId = 1000000;
    for (auto _ : state) {
        const bool removed = culling->cullMap(*map);
        benchmark::DoNotOptimize(removed);
        state.PauseTiming();
        // A new key frame like the others, so that every call removes one of the same size.
        slam::KeyFrame &keyFrame = map->addKeyFrame(nextId);
        keyFrame.time = 0.1 * nextId;
        keyFrame.pose = slam_test::smallMapPose(nextId);
        map->setPreviousKeyFrame(nextId, nextId - 1);
        for (int i = 0; i < 100; ++i) {
            const int pointId = nextPointId++;
            map->addMapPoint(pointId).position = keyFrame.pose.position + Eigen::Vector3d(0.01 * i, 0, 4);
            map->addDescriptor(pointId, slam_test::testDescriptor(pointId), 32);
            // Each point is seen by the new key frame and the two before it. Key frame 201, for
            // example, sees its own 100 points, then 100 each from 202 and 203, reaching the usual
            // 300.
            for (int k = nextId - 2; k <= nextId; ++k) slam_test::observeFromPose(*map, k, pointId);
        }
        ++nextId;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CullMapRemovingTheOldest);

void BM_CovisibleKeyFrames(benchmark::State &state) {
    auto map = slam_test::buildSmallMap(kLargeMap);
    auto search = slam::MapSearch::build();
    const slam::KeyFrame &keyFrame = map->keyFrame(100, false);
    for (auto _ : state) {
        int count = 0;
        // The callback only counts, so the time measured is that of the search itself.
        search->findCovisibleKeyFrames(*map, keyFrame, [&](int) { ++count; }, 1);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_CovisibleKeyFrames);

// A local window: the 8 newest key frames variable with their points, the 20 before them fixed.
void BM_CopySliceAndBack(benchmark::State &state) {
    auto map = slam_test::buildSmallMap(kLargeMap);
    auto scratch = slam::Map::build();
    slam::MapSlice slice;
    auto builder = slam::MapSlice::builder();
    builder.reset(*map).addFixedCameras();
    for (int id = 193; id <= 200; ++id) builder.addKeyFrame(id).addMapPointsOf(id);
    for (int id = 173; id <= 192; ++id) builder.addFixedKeyFrame(id);
    builder.build(slice);
    // Nothing changes the scratch map between the two copies, so this measures the copying alone,
    // without any optimisation.
    slam::MapSliceCopyBack copyBack;
    copyBack.from = scratch.get();
    copyBack.to = map.get();
    copyBack.minTranslation = 0.01f;
    copyBack.minRotationDegrees = 1.0f;
    for (auto _ : state) {
        slam::copyMapSlice(slice, *map, *scratch);
        slam::copyMapSliceBack(slice, copyBack);
        benchmark::DoNotOptimize(copyBack.movedMapPoints);
    }
}
BENCHMARK(BM_CopySliceAndBack);

} // namespace
