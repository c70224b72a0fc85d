/*
 * Times the steps that a stereo pair goes through around tracking: taking in and configuring a
 * frame set, rectifying both images, and checking matches against the epipolar geometry. All of
 * them use the same synthetic two-camera rig, and their setup stays outside the timed loops.
 * Rectification has a counterpart in plain cv::remap, which takes its cameras from an already
 * rectified pair. In such a pair, frames 0 and 1 are the source images and frames 2 and 3 their
 * rectified versions.
 */
#include "stereo_rig.hpp"
#include "tracker/camera.hpp"
#include "tracker/epipolar_check.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_rectifier.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using test_rig::HEIGHT;
using test_rig::rigCamera;
using test_rig::rigMatrices;
using test_rig::WIDTH;

// Textured grey pixels, so that resampling reads real data.
std::vector<std::uint8_t> texture(unsigned seed) {
    // The seed is fixed, so every run works on the same pixels.
    std::mt19937 engine(seed);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(WIDTH) * HEIGHT);
    for (auto &pixel : pixels) pixel = static_cast<std::uint8_t>(engine());
    // The matrix is only a header over the vector's memory, so the blur writes straight into
    // `pixels`. The blur makes neighbouring pixels similar, unlike raw noise.
    cv::Mat view(HEIGHT, WIDTH, CV_8UC1, pixels.data());
    cv::GaussianBlur(view, view, cv::Size(5, 5), 1.5);
    return pixels;
}

// One steady time step of a two-camera stream as the input path runs it:
// wrap the caller's pixels, attach the cameras, configure, list the frames to track.
void BM_FrameSetSteadyStep(benchmark::State &state) {
    // The input frames hold bare pointers into these vectors, which must therefore live until the
    // loop ends.
    const std::vector<std::uint8_t> left = texture(1), right = texture(2);
    vexolan::InputFrame frames[2] = {};
    for (int i = 0; i < 2; ++i) {
        frames[i].data = i == 0 ? left.data() : right.data();
        frames[i].width = WIDTH;
        frames[i].height = HEIGHT;
        frames[i].stride = WIDTH;
        frames[i].colorFormat = vexolan::ColorFormat::GRAY;
    }
    const vexolan::InputFrameSet input{frames, 2, 0.0, 0};
    const std::shared_ptr<const tracker::Camera> cameras[2] = {rigCamera(460), rigCamera(458)};
    const std::vector<Eigen::Matrix4d> matrices = rigMatrices();
    const odometry::Parameters parameters;
    const std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    tracker::FrameSet frameSet;
    std::vector<const tracker::Frame *> toTrack;
    // The order matters: the input sets up the frames, the cameras are attached to them, and only
    // then can the configuration work on both and the frames to track be listed. The frame set,
    // the configuration and the list carry over from step to step.
    auto step = [&] {
        frameSet.setInput(input, config, -1);
        for (int i = 0; i < 2; ++i) frameSet.frames[i]->camera = cameras[i];
        config->configure(frameSet, matrices, {}, parameters);
        frameSet.getFramesToTrack(toTrack);
    };
    // The first step records the cameras and decides the roles.
    step();
    for (auto _ : state) {
        step();
        benchmark::DoNotOptimize(toTrack.data());
    }
    // Read once after the loop and reported beside the time: the number of overlaps recorded for
    // the first camera.
    state.counters["overlaps"] = static_cast<double>(config->getCameras()[0].overlaps.size());
}

// Both images of the stereo pair resampled into their rectified cameras.
struct RectifiedPair {
    RectifiedPair() : left(texture(1)), right(texture(2)), matrices(rigMatrices()) {
        // Has to be set before the rectifier is built from these parameters.
        parameters.tracker.undistortImages = true;
        frameSet.resize(2);
        const std::shared_ptr<const tracker::Camera> cameras[2] = {rigCamera(460), rigCamera(458)};
        for (int i = 0; i < 2; ++i) {
            frameSet.frames[i]->camera = cameras[i];
            frameSet.frames[i]->bitmap = util::Bitmap::wrapWithDataType(WIDTH, HEIGHT, 1,
                util::Bitmap::DataType::UINT8, i == 0 ? left.data() : right.data(), WIDTH);
        }
        rectifier = tracker::FrameRectifier::build(frameSet, matrices, parameters);
        // The first rectification happens here, untimed. Afterwards frames 2 and 3 can be used,
        // which both benchmarks rely on.
        rectifier->rectify(frameSet, matrices);
    }

    // Members are destroyed in reverse order, so the pixels declared here outlive the frame set,
    // whose bitmaps were given pointers to them.
    std::vector<std::uint8_t> left, right;
    std::vector<Eigen::Matrix4d> matrices;
    odometry::Parameters parameters;
    tracker::FrameSet frameSet;
    std::unique_ptr<tracker::FrameRectifier> rectifier;
};

// Rectifies the same pair again and again, so the loop measures the repeated call and not the
// first one made by the constructor.
void BM_RectifyStereoPair(benchmark::State &state) {
    RectifiedPair pair;
    for (auto _ : state) {
        pair.rectifier->rectify(pair.frameSet, pair.matrices);
        benchmark::DoNotOptimize(pair.frameSet.frames[3]->bitmap.get());
    }
}

// The same resampling by OpenCV: bilinear cv::remap of both images through
// float maps that hold the same source positions as the rectifier's tables.
// The argument is OpenCV's thread count (0 keeps its default).
void BM_OpenCvRemapStereoPair(benchmark::State &state) {
    // The thread count is global to the process. It is saved here and restored at the end, or the
    // benchmarks that run later would inherit it.
    const int defaultThreads = cv::getNumThreads();
    if (state.range(0) > 0) cv::setNumThreads(static_cast<int>(state.range(0)));
    RectifiedPair pair;
    cv::Mat maps[2][2], sources[2], targets[2];
    // Each map leads from rectified camera 2 + i back to source camera i. Building the maps is not
    // timed.
    for (int i = 0; i < 2; ++i) {
        test_rig::remapTables(*pair.frameSet.frames[i]->camera, *pair.frameSet.frames[2 + i]->camera, maps[i][0],
            maps[i][1]);
        sources[i] = pair.frameSet.frames[i]->bitmap->getOpenCvMat();
    }
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            // The first pass allocates the targets. Later ones reuse that memory, because size and
            // type stay the same.
            cv::remap(sources[i], targets[i], maps[i][0], maps[i][1], cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        }
        benchmark::DoNotOptimize(targets[1].data);
    }
    cv::setNumThreads(defaultThreads);
}

// The epipolar check of 200 stereo matches between the two distorted cameras.
void BM_EpipolarCheck200(benchmark::State &state) {
    tracker::FrameSet frameSet;
    frameSet.resize(2);
    const std::shared_ptr<const tracker::Camera> cameras[2] = {rigCamera(460), rigCamera(458)};
    for (int i = 0; i < 2; ++i) {
        frameSet.frames[i]->camera = cameras[i];
        // These frames have no bitmap, so their size is set by hand.
        frameSet.frames[i]->setWidth(WIDTH);
        frameSet.frames[i]->setHeight(HEIGHT);
    }
    const std::vector<Eigen::Matrix4d> matrices = rigMatrices();
    odometry::Parameters parameters;
    parameters.tracker.stereoOverlapMode = 1;
    const auto config = tracker::FrameSetConfig::build();
    config->configure(frameSet, matrices, {}, parameters);
    const tracker::Frame &a = *frameSet.frames[0];
    const tracker::Frame &b = *frameSet.frames[1];

    // Points 2 to 20 m away, matched exactly, with a few pixels of noise on one in four.
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> u(0, 1);
    // Takes a point from the first camera's coordinates back to the common frame, then on into the
    // second camera's.
    const Eigen::Matrix4d aToB = matrices[1] * matrices[0].inverse();
    std::vector<cv::Point2f> sources, targets;
    // A pixel without a ray, or a point the second camera cannot project, is skipped and drawn
    // anew. Both lists grow together, so they end with exactly 200 pairs.
    while (sources.size() < 200) {
        const Eigen::Vector2d pixel(20 + u(engine) * (WIDTH - 40), 20 + u(engine) * (HEIGHT - 40));
        Eigen::Vector3d ray;
        Eigen::Vector2d projected;
        if (!cameras[0]->pixelToRay(pixel, ray)) continue;
        // Scales the ray by 2 to 20. The homogeneous form is needed for the translation between
        // the cameras to take effect.
        const Eigen::Vector3d point = (aToB * ((2 + 18 * u(engine)) * ray).homogeneous()).head<3>();
        if (!cameras[1]->rayToPixel(point, projected)) continue;
        // Pairs 0, 4, 8 and so on, 50 in all, are shifted down by up to 6 pixels.
        const float noise = sources.size() % 4 == 0 ? 6 * static_cast<float>(u(engine)) : 0;
        sources.emplace_back(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
        targets.emplace_back(static_cast<float>(projected.x()), static_cast<float>(projected.y()) + noise);
    }
    const std::vector<tracker::TrackStatus> observed(200, tracker::TrackStatus::OBSERVED);
    std::vector<tracker::TrackStatus> first, second;
    first.reserve(200);
    second.reserve(200);
    std::vector<cv::Point2f> curve;
    for (auto _ : state) {
        // Every pass starts with all 200 matches observed, whatever the previous one left in the
        // lists. The capacity is reserved, so the copies do not allocate, but their time is
        // included.
        first = observed;
        second = observed;
        tracker::checkEpipolarConsistency(sources, targets, a, b, first, second, curve, parameters, true, nullptr);
        benchmark::DoNotOptimize(second.data());
    }
}

BENCHMARK(BM_FrameSetSteadyStep)->Unit(benchmark::kMicrosecond);
// Measured by wall clock, since the CPU time of the calling thread would leave out work done on
// other threads.
BENCHMARK(BM_RectifyStereoPair)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCvRemapStereoPair)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EpipolarCheck200)->Unit(benchmark::kMicrosecond);

} // namespace
