/*
 * Times two solvers on a synthetic scene of 100 points: the direct least-squares solve on noisy
 * matches without outliers, and the complete pose search on matches of which 30 % are outliers.
 * Both take their scene from one helper with a constant seed, so runs compare like with like.
 * Scene, inputs and solver object are made before the timed loop, which leaves little but the
 * solve inside it.
 */
#include "theia/dls_pnp.hpp"
#include "theia/find_pose.hpp"

#include "test/support/synthetic_geometry.hpp"
#include "util/parameters.hpp"

#include <benchmark/benchmark.h>

namespace {

test_support::AbsolutePoseScene benchmarkScene(double outlierRatio) {
    test_support::SyntheticGeometry random(2024);
    test_support::SceneOptions options;
    options.pointCount = 100;
    options.noise = 0.001;
    options.outlierRatio = outlierRatio;
    return test_support::makeAbsolutePoseScene(options, random);
}

void BM_DlsPnp100Points(benchmark::State &state) {
    const test_support::AbsolutePoseScene scene = benchmarkScene(0.0);
    const Eigen::Vector4d randomVector(0.3, -0.5, 0.7, 0.1);
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
    for (auto _ : state) {
        // The solver appends to its outputs, so without clearing them the vectors would grow with
        // every iteration and distort the timing.
        rotations.clear();
        translations.clear();
        theia::DirectLeastSquaresPnp(scene.normalizedPoints, scene.worldPoints, randomVector, &rotations, &translations);
        benchmark::DoNotOptimize(rotations.data());
    }
}
BENCHMARK(BM_DlsPnp100Points)->Unit(benchmark::kMicrosecond);

// One solve per iteration on a reused object, as the pose finder's callers run it.
void BM_FindPose100Matches30PercentOutliers(benchmark::State &state) {
    const test_support::AbsolutePoseScene scene = benchmarkScene(0.3);
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    for (std::size_t i = 0; i < scene.worldPoints.size(); ++i) {
        correspondences.push_back({scene.normalizedPoints[i], scene.worldPoints[i]});
    }
    const odometry::Parameters parameters;
    const auto findPose = util::FindPose::build(parameters, 10, false);
    // The benchmark argument carries the enum value.
    const auto method = static_cast<theia::SampleConsensusMethod>(state.range(0));
    util::FindPose::Result result;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            findPose->solve(correspondences, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, method));
    }
}
BENCHMARK(BM_FindPose100Matches30PercentOutliers)
    ->Arg(theia::RANSAC)
    ->Arg(theia::PROSAC)
    ->Unit(benchmark::kMicrosecond);

} // namespace
