/*
 * Times two pieces of mapping work with Google Benchmark: aligning a depth image to a colour
 * camera, and the visual update's SLAM map step. Both build their inputs once, ahead of the timed
 * loop, so scene setup stays out of the figures.
 */
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "api/camera_impl.hpp"
#include "odometry/visual_update.hpp"
#include "slam/public_frames.hpp"
#include "test/odometry/slam_results.hpp"
#include "tracker/camera.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

namespace {

std::shared_ptr<const vexolan::Camera> pinhole(double focal, int width, int height) {
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = focal;
    intrinsics.focalLengthY = focal;
    // The integer division is exact for the 640x480 used here (320 and 240); an odd size would
    // lose half a pixel.
    intrinsics.principalPointX = width / 2;
    intrinsics.principalPointY = height / 2;
    return std::make_shared<api::CameraImpl>(tracker::Camera::build(intrinsics, width, height));
}

// A 640x480 depth image of a slanted plane (1-3 m) aligned into a colour camera
// of the same size 5 cm to its side; the aligner is cached after the first call.
void BM_GetAlignedDepthFrame(benchmark::State &state) {
    auto caches = std::make_shared<slam::MappingCaches>();
    slam::FrameSetWrapper frames(caches);
    cv::Mat depth(480, 640, CV_16UC1);
    for (int y = 0; y < 480; ++y) {
        // Values run from 1000 at the first pixel to 1000 + 3 * 639 + 479 = 3396 at the last, well
        // inside 16 bits; depthScale turns them into 1.0 to 3.396 m.
        for (int x = 0; x < 640; ++x) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(1000 + 3 * x + y);
    }
    auto depthFrame = std::make_shared<vexolan::mapping::Frame>();
    depthFrame->cameraPose.camera = pinhole(500, 640, 480);
    depthFrame->cameraPose.pose.orientation = {0, 0, 0, 1};
    depthFrame->image = util::Bitmap::createReference(depth);
    depthFrame->depthScale = 0.001;
    auto colour = std::make_shared<vexolan::mapping::Frame>();
    colour->cameraPose.camera = pinhole(520, 640, 480);
    // The offset makes the shift between the images depend on depth: 520 * 0.05 / 1.0 = 26 pixels
    // at the nearest point, under 8 at the farthest.
    colour->cameraPose.pose.position.x = 0.05;
    colour->cameraPose.pose.orientation = {0, 0, 0, 1};
    colour->image = util::Bitmap::createZeroed(640, 480, vexolan::ColorFormat::RGB);
    frames.depthFrame = depthFrame;
    frames.rgbFrame = colour;
    // DoNotOptimize keeps the compiler from dropping a result nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(frames.getAlignedDepthFrame(colour));
}
BENCHMARK(BM_GetAlignedDepthFrame)->Unit(benchmark::kMillisecond);

// Mode 2 with 10 untracked map points seen from three key frames of the trail,
// the filter's poses 2 cm off; each run starts from the same filter.
void BM_SlamMapUpdateMode2(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.vioUpdateMode = 2;
    visual_scene::Scene scene(parameters);
    scene.build(6);
    auto update = odometry::VisualUpdate::build(parameters);
    slam_results::offsetTrail(scene, parameters, Eigen::Vector3d(0.02, -0.01, 0.01));
    std::vector<odometry::SlamKeyFramePair> pairs;
    slam_results::Result result = slam_results::keyFrames(scene, {1, 2, 3}, pairs);
    slam_results::addPoints(scene, result, 10, -1);
    // Copied after offsetTrail, so the restored start includes the pose offset.
    const Eigen::VectorXd x = scene.filter->x;
    const Eigen::MatrixXd P = scene.filter->P;
    for (auto _ : state) {
        // The update changes the filter, so state and covariance are put back before it, with the
        // clock stopped to leave the copying out.
        state.PauseTiming();
        scene.filter->x = x;
        scene.filter->writableCovariance() = P;
        state.ResumeTiming();
        update->slamMapUpdate(*scene.filter, *scene.trail, scene.rig.frames, result, pairs);
    }
    state.counters["stateSize"] = scene.filter->getStateSize();
}
BENCHMARK(BM_SlamMapUpdateMode2)->Unit(benchmark::kMicrosecond);

} // namespace
