/*
 * Times the search for old map points that the current key frame sees again. The scene, the
 * recogniser and the event recorder are built once, and the loop repeats the same query on the
 * same map and key frame, with one result object reused throughout.
 */
#include <benchmark/benchmark.h>

#include "slam/re_recognition.hpp"
#include "test/slam/recognition_scene.hpp"
#include "util/parameters.hpp"

namespace {

// A revisited place: 5,000 old map points in view, 200 of which the current
// key frame sees again from a drifted pose.
void BM_MatchMapPointsOutsideLocalMap(benchmark::State &state) {
    slam_test::RecognitionSceneOptions options;
    options.sharedPoints = 200;
    options.otherPoints = 4800;
    options.drift = util::Pose(Eigen::Vector3d(0.3, -0.1, 0.05),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY())));
    slam_test::RecognitionScene scene = slam_test::buildRecognitionScene(options);
    const odometry::Parameters parameters;
    slam_test::EventRecorder publisher;
    auto recognition = slam::ReRecognition::build(parameters, &publisher);
    slam::ReRecognition::Result result;
    const slam::KeyFrame &current = *scene.map->currentKeyFrame();
    for (auto _ : state) {
        recognition->matchMapPointsOutsideLocalMap(*scene.map, current, scene.map->camera(0), false, true, result);
        benchmark::DoNotOptimize(result.candidate);
    }
    // Both counters come from the last query and show whether the timing covered the intended
    // load: up to 200 matches are expected from the shared points.
    state.counters["candidates"] = static_cast<double>(result.stats.candidateMapPoints);
    state.counters["matches"] = static_cast<double>(result.matches.size());
}
BENCHMARK(BM_MatchMapPointsOutsideLocalMap)->Unit(benchmark::kMillisecond);

} // namespace
