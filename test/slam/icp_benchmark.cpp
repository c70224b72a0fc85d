#include <benchmark/benchmark.h>

#include "slam/icp.hpp"
#include "test/slam/icp_map_fixture.hpp"
#include "test/slam/room_scans.hpp"
#include "util/parameters.hpp"

namespace {

using slam::test::poseFrom;

// compute of two 20 000-ray scans of a room 0.3 m apart, the second pose off
// by 2° and 0.1 m; point to plane, 6 degrees of freedom, both clouds converted
// anew at each call (no cache).
void BM_ComputeTwoRoomScans(benchmark::State &state) {
    const synthetic::Room room(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(6, 5, 3), 7);
    slam::KeyFrame a, b;
    a.id = 1;
    a.pose = poseFrom({2.5, 2.4, 1.4}, 10);
    b.id = 2;
    const util::Pose poseB = poseFrom({2.8, 2.4, 1.4}, 12);
    slam::test::ScanSettings settings;
    settings.rays = 20000;
    a.pointCloud = slam::test::scanRoom(room, a.pose, settings);
    settings.seed = 2;
    b.pointCloud = slam::test::scanRoom(room, poseB, settings);
    b.pose = util::Pose(poseB.position + Eigen::Vector3d(0.1, 0, 0), poseFrom({0, 0, 0}, 2).orientation *
        poseB.orientation);
    odometry::Parameters parameters;
    parameters.slam.icpCacheFilteredClouds = false;
    auto icp = slam::ICP::build(parameters, nullptr);
    for (auto _ : state) {
        const slam::ICP::Result result = icp->compute(a, b, {}, 0.15f, 0.25f, false);
        if (!result.success) state.SkipWithError("the alignment failed");
        benchmark::DoNotOptimize(result.pose);
    }
    state.counters["pointsA"] = static_cast<double>(a.pointCloud->positions.size());
    state.counters["pointsB"] = static_cast<double>(b.pointCloud->positions.size());
}
BENCHMARK(BM_ComputeTwoRoomScans)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// refineVioTransform of the newest key frame against its predecessor and the
// nine before it, all 5 000-ray scans whose conversions are cached after the
// first call, as in a running map.
void BM_RefineVioTransformCached(benchmark::State &state) {
    const synthetic::Room room(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(6, 5, 3), 7);
    odometry::Parameters parameters;
    auto map = slam::Map::build();
    auto search = slam::MapSearch::build();
    auto icp = slam::ICP::build(parameters, search.get());
    slam::test::ScanSettings settings;
    settings.rays = 5000;
    for (int id = 1; id <= 11; ++id) {
        const util::Pose pose = poseFrom({2.0 + 0.1 * id, 2.4, 1.4}, 3.0 * id);
        settings.seed = static_cast<std::uint32_t>(id);
        slam::test::appendKeyFrame(*map, id, id, pose, slam::test::scanRoom(room, pose, settings));
    }
    const slam::KeyFrame &a = map->keyFrame(10, false);
    const slam::KeyFrame &b = map->keyFrame(11, false);
    if (!icp->refineVioTransform(*map, a, b).success) state.SkipWithError("the alignment failed");
    for (auto _ : state) benchmark::DoNotOptimize(icp->refineVioTransform(*map, a, b));
}
BENCHMARK(BM_RefineVioTransformCached)->Unit(benchmark::kMillisecond);

} // namespace
