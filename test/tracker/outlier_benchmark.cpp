/*
 * Measures the time taken by outlier filtering and descriptor tracking on synthetic data from a
 * stereo rig. Four benchmarks feed generated two-view tracks to the RANSAC pipeline, to OpenCV's
 * essential-matrix search alone and to the rotation estimator; a fifth runs the descriptor tracker
 * on two alternating frame sets. Scenes, cameras and estimators are built before the timed loops.
 * The pipeline benchmarks restore their current tracks inside the loop, so each iteration filters
 * the same input.
 */
#include "test/tracker/two_view_scene.hpp"
#include "tracker/camera.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/overlap_rect.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/rot_ransac.hpp"
#include "util/parameters.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <random>
#include <vector>

namespace {

using test_fixtures::makeTwoViewTracks;
using test_fixtures::motion;

// Mono groups: 0 five-point relative pose, 1 OpenCV relative pose, 2 pure rotation.
const char *const MONO_LABELS[] = {"five-point", "OpenCV essential matrix", "pure rotation"};

// The pure rotation variant has no translation. An essential matrix is the product of a
// translation and a rotation part and vanishes in that case, so this motion needs a different
// model from the other two.
Eigen::Matrix4d monoMotion(int variant) {
    return variant == 2 ? motion(0.05, Eigen::Vector3d(1, 2, 0), Eigen::Vector3d::Zero())
                        : motion(0.05, Eigen::Vector3d::UnitY(), Eigen::Vector3d(-0.4, 0.05, 0.1));
}

void BM_RansacPipelineMono(benchmark::State &state) {
    const int variant = static_cast<int>(state.range(0));
    const test_fixtures::ConfiguredPair rig = test_fixtures::stereoRig();
    const std::vector<const tracker::Frame *> frames = {&rig.a(), &rig.b()};
    const std::vector<tracker::OverlapRect> overlaps;
    odometry::Parameters parameters;
    // Only variant 1 switches the five-point solver off. Variant 2 keeps it on and differs from
    // variant 0 by its motion alone.
    parameters.tracker.useFivePointSolver = variant != 1;
    const auto pipeline = tracker::RansacPipeline::build(parameters);
    const test_fixtures::TwoViewTracks tracks = makeTwoViewTracks(rig, monoMotion(variant), {200, false, true, 1});
    std::vector<tracker::Track> current;
    for (auto _ : state) {
        // The copy is part of the measured time. After the first iteration the vector's capacity
        // can be reused.
        current = tracks.current;
        pipeline->filter(tracks.previous, current, frames, frames, overlaps, nullptr);
        benchmark::DoNotOptimize(current.data());
    }
    state.SetLabel(MONO_LABELS[variant]);
}
// DenseRange includes both ends, so variants 0, 1 and 2 run. Each one indexes MONO_LABELS; a wider
// range needs more labels, or the lookup runs past the array.
BENCHMARK(BM_RansacPipelineMono)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// OpenCV's own essential-matrix RANSAC on the normalized points the OpenCV variant hands it.
void BM_FindEssentialMatAlone(benchmark::State &state) {
    const test_fixtures::ConfiguredPair rig = test_fixtures::stereoRig();
    // Same motion and scene options as variant 1 of the mono pipeline benchmark, so the two times
    // can be compared.
    const test_fixtures::TwoViewTracks tracks = makeTwoViewTracks(rig, monoMotion(1), {200, false, true, 1});
    std::vector<cv::Point2d> previous, current;
    for (std::size_t i = 0; i < tracks.current.size(); ++i) {
        Eigen::Vector2d p, c;
        rig.a().camera->pixelToNormalized({tracks.previous[i].point[0].x, tracks.previous[i].point[0].y}, p);
        rig.a().camera->pixelToNormalized({tracks.current[i].point[0].x, tracks.current[i].point[0].y}, c);
        previous.emplace_back(p.x(), p.y());
        current.emplace_back(c.x(), c.y());
    }
    // These matrices only wrap the vectors' memory: CV_64FC2 matches the two doubles of a Point2d.
    // The vectors must outlive them and must not grow from here on.
    const cv::Mat previousMat(static_cast<int>(previous.size()), 1, CV_64FC2, previous.data());
    const cv::Mat currentMat(static_cast<int>(current.size()), 1, CV_64FC2, current.data());
    std::vector<unsigned char> mask;
    for (auto _ : state) {
        // findEssentialMat writes its inlier flags here, so the mask is put back to all ones
        // before each run.
        mask.assign(previous.size(), 1);
        // Focal length 1 and centre (0, 0) because the points are already normalized. The
        // threshold of 0.005 is in the same units: with a focal length of 400 pixels it would mean
        // 2 pixels. The search stops after at most 75 iterations.
        const cv::Mat essential = cv::findEssentialMat(
            previousMat, currentMat, 1.0, cv::Point2d(0, 0), cv::RANSAC, 0.999, 0.005, 75, mask);
        benchmark::DoNotOptimize(essential.data);
    }
}
BENCHMARK(BM_FindEssentialMatAlone)->Unit(benchmark::kMicrosecond);

void BM_RansacPipelineStereo(benchmark::State &state) {
    const test_fixtures::ConfiguredPair rig = test_fixtures::stereoRig();
    const std::vector<const tracker::Frame *> frames = {&rig.a(), &rig.b()};
    // One entry per direction, camera 0 to 1 and 1 to 0, each covering the full 640 x 480 pixels.
    const std::vector<tracker::OverlapRect> overlaps = {{0, 1, 0, 0, 640, 480}, {1, 0, 0, 0, 640, 480}};
    odometry::Parameters parameters;
    const auto pipeline = tracker::RansacPipeline::build(parameters);
    const test_fixtures::TwoViewTracks tracks = makeTwoViewTracks(rig, monoMotion(0), {200, true, true, 2});
    std::vector<tracker::Track> current;
    for (auto _ : state) {
        current = tracks.current;
        pipeline->filter(tracks.previous, current, frames, frames, overlaps, nullptr);
        benchmark::DoNotOptimize(current.data());
    }
}
BENCHMARK(BM_RansacPipelineStereo)->Unit(benchmark::kMicrosecond);

void BM_RotRansac(benchmark::State &state) {
    const test_fixtures::ConfiguredPair rig = test_fixtures::stereoRig();
    const test_fixtures::TwoViewTracks tracks = makeTwoViewTracks(rig, monoMotion(2), {200, false, true, 3});
    std::vector<tracker::Feature::Point> previous, current;
    for (std::size_t i = 0; i < tracks.current.size(); ++i) {
        // Only the first camera's points are used, which is why the estimate below gets the same
        // camera for both views.
        previous.push_back(tracks.previous[i].point[0]);
        current.push_back(tracks.current[i].point[0]);
    }
    const auto ransac = tracker::RotRansac::build(odometry::Parameters());
    std::vector<int> statuses(previous.size());
    std::size_t count = 0;
    // Seeded once and not reseeded inside the loop; the fixed seed gives each run of the benchmark
    // the same starting state.
    std::mt19937 rng(4649);
    for (auto _ : state) {
        ransac->estimate(previous, current, *rig.a().camera, *rig.a().camera, statuses, count, rng);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_RotRansac)->Unit(benchmark::kMicrosecond);

// One steady frame of a stereo pair with 400 FREAK features per camera: two
// frame sets, the second moved by 2 pixels, tracked in turn.
void BM_DescriptorTrackerStereoFrame(benchmark::State &state) {
    // Two separate rigs, because the frames of both steps have to exist side by side while the
    // loop switches between them.
    test_fixtures::ConfiguredPair first = test_fixtures::stereoRig(), second = test_fixtures::stereoRig();
    test_fixtures::ConfiguredPair *const steps[2] = {&first, &second};
    std::mt19937 engine(5);
    std::uniform_real_distribution<float> x(10, 620), y(10, 470), depth(2, 10);
    for (int i = 0; i < 400; ++i) {
        odometry::FreakDescriptorFeature feature{};
        // Each byte keeps the low 8 bits of a draw. The four copies of a feature share one
        // descriptor, while different features get unrelated ones, so the right match stands out.
        for (std::uint8_t &byte : feature.descriptor) byte = static_cast<std::uint8_t>(engine());
        feature.x = x(engine);
        feature.y = y(engine);
        feature.level = 1;
        // Depths from 2 to 10 give disparities from 20 down to 4 pixels. With x = 12 and a
        // disparity of 20 the result would be -8, so the second camera gets 17 instead.
        const float disparity = 40.0f / depth(engine);
        for (std::size_t s = 0; s < 2; ++s) {
            odometry::FreakDescriptorFeature moved = feature;
            moved.x += 2.0f * static_cast<float>(s);
            steps[s]->frameSet.frames[0]->freakFeatures.push_back(moved);
            // The second camera sees it shifted by the disparity; a new descriptor
            // where that leaves the image keeps the count at 400.
            moved.x = moved.x - disparity < 0 ? moved.x + 5 : moved.x - disparity;
            steps[s]->frameSet.frames[1]->freakFeatures.push_back(moved);
        }
    }
    const std::vector<tracker::OverlapRect> overlaps = {{0, 1, 0, 0, 640, 480}, {1, 0, 0, 0, 640, 480}};
    odometry::Parameters parameters;
    const auto tracker = tracker::DescriptorTracker::build(tracker::FrameDescriptorKind::FREAK, true, overlaps, parameters);
    // Predicts that nothing moves, which leaves the tracker to bridge the 2 pixels between the
    // steps.
    const tracker::FeaturePredictor stayPut = [](const std::vector<cv::Point2f> &points, const std::vector<int> &,
                                                  const tracker::Frame *, const tracker::Frame *, int, int,
                                                  std::vector<cv::Point2f> &predicted) {
        predicted.assign(points.begin(), points.end());
    };
    std::vector<std::vector<const tracker::Frame *>> frames;
    for (const test_fixtures::ConfiguredPair *step : steps) frames.push_back({&step->a(), &step->b()});
    odometry::TrackerControl::Output output;
    int frameNumber = 0;
    for (auto _ : state) {
        // Features jump 2 pixels right and back again in turn, while the time and the frame number
        // keep rising.
        const std::size_t s = static_cast<std::size_t>(frameNumber % 2);
        tracker->process(frames[s], stayPut, 0.1 * frameNumber, frameNumber, output, nullptr);
        ++frameNumber;
        benchmark::DoNotOptimize(output.tracks.data());
    }
    // Counted after timing, from the last iteration's output. The counters show whether the timed
    // work really continued tracks and matched them across the cameras.
    std::size_t continued = 0, stereo = 0;
    for (const tracker::Track &track : output.tracks) {
        continued += track.age > 1 ? 1 : 0;
        stereo += tracker::isValid(track.status[1]) ? 1 : 0;
    }
    state.counters["tracks"] = static_cast<double>(output.tracks.size());
    state.counters["continued"] = static_cast<double>(continued);
    state.counters["stereo"] = static_cast<double>(stereo);
}
BENCHMARK(BM_DescriptorTrackerStereoFrame)->Unit(benchmark::kMicrosecond);

} // namespace
