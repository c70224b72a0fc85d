#include <benchmark/benchmark.h>

#include "slam/icp_chain.hpp"
#include "test/slam/room_scans.hpp"

namespace {

using slam::test::poseFrom;

// Two 20 000-ray scans of a room 0.3 m apart, the second pose off by 2° and
// 0.1 m; point to plane, 6 degrees of freedom, each cloud converted anew.
void BM_AlignTwoRoomScans(benchmark::State &state) {
    const synthetic::Room room(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(6, 5, 3), 7);
    const util::Pose poseA = poseFrom({2.5, 2.4, 1.4}, 10);
    const util::Pose poseB = poseFrom({2.8, 2.4, 1.4}, 12);
    slam::test::ScanSettings settings;
    settings.rays = 20000;
    const auto a = slam::test::scanRoom(room, poseA, settings);
    settings.seed = 2;
    const auto b = slam::test::scanRoom(room, poseB, settings);
    const util::Pose perturbed(poseB.position + Eigen::Vector3d(0.1, 0, 0), poseFrom({0, 0, 0}, 2).orientation *
        poseB.orientation);
    odometry::SlamParameters parameters;
    parameters.icpCacheFilteredClouds = false;
    slam::IcpChain chain(parameters);
    for (auto _ : state) {
        const slam::pm::DataPoints cloudA = chain.keyFrameCloud(1, a, poseA);
        const slam::pm::DataPoints cloudB = chain.keyFrameCloud(2, b, perturbed);
        util::Pose correction;
        const bool success = chain.align(cloudA, cloudB, correction, 0.3f, 0.1f, false, "compute");
        if (!success) state.SkipWithError("the alignment failed");
        benchmark::DoNotOptimize(correction);
    }
    state.counters["pointsA"] = static_cast<double>(a->positions.size());
    state.counters["pointsB"] = static_cast<double>(b->positions.size());
}
BENCHMARK(BM_AlignTwoRoomScans)->Unit(benchmark::kMillisecond);

} // namespace
