/*
 * Times four pose solvers on synthetic scenes: two minimal solvers that cycle through many small
 * scenes, and two RANSAC estimators that solve one large scene with noise and outliers again and
 * again. Each benchmark seeds its own generator with a fixed number and builds its scenes before
 * the state loop, so scene construction stays out of the measured time. The RANSAC pair shares its
 * scene options and parameter helper and also reports iteration and inlier counters.
 */
#include "theia/absolute_pose_estimator.hpp"
#include "theia/five_point_relative_pose.hpp"
#include "theia/random_number_generator.hpp"
#include "theia/relative_pose_estimator.hpp"
#include "theia/three_point_pose.hpp"

#include "test/support/synthetic_geometry.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using test_support::SceneOptions;
using test_support::SyntheticGeometry;

// Cycling through several scenes spreads the measurement over different geometry, so one unusually
// easy or hard sample does not decide the result.
constexpr int kSceneCount = 64;

void BM_ThreePointAbsolutePose(benchmark::State &state) {
    SyntheticGeometry random(1);
    SceneOptions options;
    // The solver below gets bare pointers and no count, so each scene has to hold the three points
    // it reads.
    options.pointCount = 3;
    std::vector<test_support::AbsolutePoseScene> scenes;
    for (int i = 0; i < kSceneCount; ++i) scenes.push_back(test_support::makeAbsolutePoseScene(options, random));
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps around: pass 64 uses scene 0 again, however many passes the library
        // decides to run.
        const auto &scene = scenes[i++ % scenes.size()];
        benchmark::DoNotOptimize(theia::ThreePointAbsolutePose(scene.normalizedPoints.data(),
                                                               scene.worldPoints.data(), &rotations, &translations));
    }
}
BENCHMARK(BM_ThreePointAbsolutePose);

void BM_FivePointRelativePose(benchmark::State &state) {
    SyntheticGeometry random(2);
    SceneOptions options;
    options.pointCount = 5;
    std::vector<test_support::TwoViewScene> scenes;
    for (int i = 0; i < kSceneCount; ++i) scenes.push_back(test_support::makeTwoViewScene(options, random));
    std::vector<Eigen::Matrix3d> solutions;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto &scene = scenes[i++ % scenes.size()];
        // Emptying the vector inside the loop keeps solutions from piling up over the passes,
        // while its capacity stays for reuse.
        solutions.clear();
        benchmark::DoNotOptimize(
            theia::FivePointRelativePose(scene.normalizedPoints1, scene.normalizedPoints2, &solutions));
    }
}
BENCHMARK(BM_FivePointRelativePose);

// The tracker's settings: failure 1e-4, 50 to 500 (absolute) or 75 (relative) iterations, truncated cost.
theia::SampleConsensusParameters trackerParameters(double threshold, int maxIterations) {
    theia::SampleConsensusParameters parameters;
    // The fixed seed makes the random sequence repeatable. Copies of the parameters share this one
    // generator through the pointer.
    parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    parameters.errorThreshold = threshold;
    parameters.failureProbability = 1e-4;
    parameters.minIterations = 50;
    parameters.maxIterations = maxIterations;
    parameters.minInlierRatio = 0.1;
    parameters.useMle = true;
    return parameters;
}

SceneOptions robustSceneOptions() {
    SceneOptions options;
    // Both RANSAC benchmarks index points 0 to 199 with a literal 200, so this count and their
    // loops must change together.
    options.pointCount = 200;
    options.noise = 0.0005;
    options.outlierRatio = 0.3;
    return options;
}

void BM_AbsolutePoseRansac200(benchmark::State &state) {
    SyntheticGeometry random(3);
    const auto scene = test_support::makeAbsolutePoseScene(robustSceneOptions(), random);
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    for (int i = 0; i < 200; ++i) correspondences.push_back({scene.normalizedPoints[i], scene.worldPoints[i]});
    const theia::SampleConsensusParameters parameters = trackerParameters(1e-4, 500);
    // The estimator is created once outside the loop, so its construction is not measured, only
    // Estimate.
    const auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::Create(parameters, theia::RANSAC);
    theia::SampleConsensusSummary summary;
    for (auto _ : state) {
        theia::CalibratedAbsolutePose pose{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
        benchmark::DoNotOptimize(estimator->Estimate(correspondences, &pose, &summary));
    }
    // The summary outlives the loop, so the counters describe the last pass and are no average
    // over all of them.
    state.counters["iterations"] = summary.numIterations;
    state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}
BENCHMARK(BM_AbsolutePoseRansac200)->Unit(benchmark::kMicrosecond);

void BM_RelativePoseRansac200(benchmark::State &state) {
    SyntheticGeometry random(4);
    const auto scene = test_support::makeTwoViewScene(robustSceneOptions(), random);
    std::vector<theia::FeatureCorrespondence> correspondences;
    for (int i = 0; i < 200; ++i) correspondences.push_back({scene.normalizedPoints1[i], scene.normalizedPoints2[i]});
    const theia::SampleConsensusParameters parameters = trackerParameters(5e-5, 75);
    theia::SampleConsensusSummary summary;
    for (auto _ : state) {
        theia::RelativePose pose{Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Identity(), Eigen::Vector3d::UnitX()};
        // Unlike the absolute benchmark, this call takes the parameters on every pass, so any
        // setup it does with them is part of the measured time.
        benchmark::DoNotOptimize(
            theia::RobustRelativePose(parameters, theia::RANSAC, correspondences, &pose, &summary));
    }
    state.counters["iterations"] = summary.numIterations;
    state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}
BENCHMARK(BM_RelativePoseRansac200)->Unit(benchmark::kMicrosecond);

} // namespace
