#include "frame_fixtures.hpp"
#include "stereo_rig.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/image.hpp"
#include "tracker/image_pyramid.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"
#include "util/point_cloud.hpp"
#include "util/quaternion_math.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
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
using test_fixtures::bitmapOf;

// The same rig without distortion, for pairs that arrive rectified.
std::shared_ptr<const tracker::Camera> idealCamera() {
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 460;
    intrinsics.principalPointX = 376;
    intrinsics.principalPointY = 240;
    return tracker::Camera::build(intrinsics, WIDTH, HEIGHT);
}

tracker::Extrinsics rectifiedMatrices() {
    return {Eigen::Matrix4d::Identity(), util::rigidTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.11, 0, 0))};
}

// Blurred noise: texture everywhere, as block matching and resampling meet in a real scene.
cv::Mat texture(unsigned seed, int width = WIDTH, int height = HEIGHT, int channels = 1) {
    std::mt19937 engine(seed);
    cv::Mat image(height, width, CV_8UC(channels));
    for (int y = 0; y < height; ++y) {
        std::uint8_t *row = image.ptr<std::uint8_t>(y);
        for (int x = 0; x < width * channels; ++x) row[x] = static_cast<std::uint8_t>(engine());
    }
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    return image;
}

// Colour pair without undistortion: each image is converted into a pooled grey buffer.
void BM_CreateStereoImagesRgb(benchmark::State &state) {
    const odometry::Parameters parameters;
    auto factory = tracker::Image::Factory::build(parameters);
    auto left = bitmapOf(texture(1, WIDTH, HEIGHT, 3)), right = bitmapOf(texture(2, WIDTH, HEIGHT, 3));
    const auto camera = rigCamera(460);
    const tracker::Extrinsics matrices = rigMatrices();
    for (auto _ : state) {
        tracker::ImagePair pair = factory->createStereoImages(*left, *right, camera, camera, matrices);
        benchmark::DoNotOptimize(pair.second->getMat().data);
    }
}

// The colour conversion alone, by OpenCV into reused grey matrices.
void BM_OpenCvCvtColorRgbPair(benchmark::State &state) {
    const cv::Mat left = texture(1, WIDTH, HEIGHT, 3), right = texture(2, WIDTH, HEIGHT, 3);
    cv::Mat greys[2];
    for (auto _ : state) {
        cv::cvtColor(left, greys[0], cv::COLOR_RGB2GRAY);
        cv::cvtColor(right, greys[1], cv::COLOR_RGB2GRAY);
        benchmark::DoNotOptimize(greys[1].data);
    }
}

// Grey pair of the distorted rig, undistorted into its rectified cameras.
struct UndistortedPair {
    UndistortedPair() : left(bitmapOf(texture(1))), right(bitmapOf(texture(2))), matrices(rigMatrices()) {
        parameters.tracker.undistortImages = true;
        factory = tracker::Image::Factory::build(parameters);
        cameras[0] = rigCamera(460);
        cameras[1] = rigCamera(458);
        // The first pair builds the rectifier and the resampling tables.
        tracker::ImagePair pair = factory->createStereoImages(*left, *right, cameras[0], cameras[1], matrices);
        targets[0] = pair.first->getCamera();
        targets[1] = pair.second->getCamera();
    }

    odometry::Parameters parameters;
    std::unique_ptr<util::Bitmap> left, right;
    tracker::Extrinsics matrices;
    std::unique_ptr<tracker::Image::Factory> factory;
    std::shared_ptr<const tracker::Camera> cameras[2], targets[2];
};

void BM_CreateStereoImagesUndistortedGrey(benchmark::State &state) {
    UndistortedPair rig;
    for (auto _ : state) {
        tracker::ImagePair pair = rig.factory->createStereoImages(*rig.left, *rig.right, rig.cameras[0],
            rig.cameras[1], rig.matrices);
        benchmark::DoNotOptimize(pair.second->getMat().data);
    }
}

// The same resampling by OpenCV: bilinear cv::remap of both images through
// float maps of the same source positions. The argument is OpenCV's thread
// count (0 keeps its default).
void BM_OpenCvRemapStereoPair(benchmark::State &state) {
    const int defaultThreads = cv::getNumThreads();
    if (state.range(0) > 0) cv::setNumThreads(static_cast<int>(state.range(0)));
    UndistortedPair rig;
    cv::Mat maps[2][2], targets[2];
    const cv::Mat sources[2] = {rig.left->getOpenCvMat(), rig.right->getOpenCvMat()};
    for (int i = 0; i < 2; ++i) {
        test_rig::remapTables(*rig.cameras[i], *rig.targets[i], maps[i][0], maps[i][1]);
    }
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            cv::remap(sources[i], targets[i], maps[i][0], maps[i][1], cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        }
        benchmark::DoNotOptimize(targets[1].data);
    }
    cv::setNumThreads(defaultThreads);
}

// Comparing a frame with its duplicate in another buffer: the coarse entries
// agree, so the full-resolution images are compared too, the longest path. The
// pyramids exist already, as tracking built them.
void BM_DiffersFrom(benchmark::State &state) {
    const odometry::Parameters parameters;
    auto factory = tracker::Image::Factory::build(parameters);
    const cv::Mat first = texture(1);
    const cv::Mat second = first.clone();
    const auto camera = rigCamera(460);
    const tracker::Extrinsics matrices = rigMatrices();
    auto a = factory->createImage(*bitmapOf(first), camera, 0, matrices);
    auto b = factory->createImage(*bitmapOf(second), camera, 0, matrices);
    bool differ = b->differsFrom(*a);
    for (auto _ : state) {
        differ = b->differsFrom(*a);
        benchmark::DoNotOptimize(differ);
    }
    state.counters["differ"] = differ;
}

// The same comparison by OpenCV: L1 norms of the coarsest and the full entries.
void BM_OpenCvNormL1Pyramids(benchmark::State &state) {
    const odometry::Parameters parameters;
    auto pyramids = tracker::ImagePyramid::Factory::build(parameters.tracker);
    const cv::Mat first = texture(1);
    const cv::Mat second = first.clone();
    auto a = pyramids->create(first), b = pyramids->create(second);
    const std::vector<cv::Mat> &la = a->levels(), &lb = b->levels();
    for (auto _ : state) {
        double coarse = cv::norm(la.back(), lb.back(), cv::NORM_L1);
        double full = cv::norm(la.front(), lb.front(), cv::NORM_L1);
        benchmark::DoNotOptimize(coarse);
        benchmark::DoNotOptimize(full);
    }
}

// A rectified pair with the scene 8 pixels apart, new images for every
// computation as the disparity is computed once per image.
void BM_ComputeStereoDepth(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.tracker.rectifiedInput = true;
    auto factory = tracker::Image::Factory::build(parameters);
    const cv::Mat left = texture(3);
    cv::Mat right(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(0));
    left.colRange(8, WIDTH).copyTo(right.colRange(0, WIDTH - 8));
    auto leftBitmap = bitmapOf(left), rightBitmap = bitmapOf(right);
    const auto camera = idealCamera();
    const tracker::Extrinsics matrices = rectifiedMatrices();
    for (auto _ : state) {
        state.PauseTiming();
        tracker::ImagePair pair = factory->createStereoImages(*leftBitmap, *rightBitmap, camera, camera, matrices);
        state.ResumeTiming();
        pair.first->computeStereoDepth(*pair.second);
        benchmark::DoNotOptimize(pair.first->getSharedDepthBitmap().get());
        state.PauseTiming();
        pair = {};
        state.ResumeTiming();
    }
}

// The block matcher alone, with the same settings, into a reused matrix.
void BM_OpenCvStereoBM(benchmark::State &state) {
    const cv::Mat left = texture(3);
    cv::Mat right(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(0));
    left.colRange(8, WIDTH).copyTo(right.colRange(0, WIDTH - 8));
    cv::Ptr<cv::StereoBM> matcher = cv::StereoBM::create(96, 21);
    matcher->setSpeckleWindowSize(500);
    matcher->setSpeckleRange(10);
    cv::Mat disparity(HEIGHT, WIDTH, CV_16SC1);
    for (auto _ : state) {
        matcher->compute(left, right, disparity);
        benchmark::DoNotOptimize(disparity.data);
    }
}

// The cloud of a 640x480 depth image of a tilted wall, computed afresh each
// time as after a reset; the argument turns normals on.
void BM_PointCloud640x480(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.tracker.estimatePointNormals = state.range(0) != 0;
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 500;
    intrinsics.principalPointX = 320;
    intrinsics.principalPointY = 240;
    const std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(intrinsics, 640, 480);
    std::shared_ptr<util::Bitmap> depth =
        util::Bitmap::createWithDataType(640, 480, 1, util::Bitmap::DataType::UINT16);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) depth->getOpenCvMat().at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(1500 + x);
    }
    auto frame = tracker::DepthFrame::build(parameters);
    std::size_t points = 0;
    for (auto _ : state) {
        frame->reset(640, 480, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
        frame->setDepthImage(depth, nullptr);
        points = frame->getPointCloud().positions.size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
}

std::vector<tracker::Track> preTrackedFeatures(int count, float offset) {
    std::vector<tracker::Track> tracks(count);
    for (int i = 0; i < count; ++i) {
        tracks[i].id = 1000 + i;
        tracks[i].point[0] = {static_cast<float>(i % 20) * 30 + offset, static_cast<float>(i / 20) * 40 + offset};
    }
    return tracks;
}

// 200 device features in two consecutive images, and the points the first image handed out.
struct PreTrackedSteps {
    PreTrackedSteps()
        : factory(tracker::Image::PreTrackedFactory::build(parameters)), camera(idealCamera()),
          matrices(rectifiedMatrices()), before(preTrackedFeatures(200, 10)), after(preTrackedFeatures(200, 12)),
          previous(factory->createImage(WIDTH, HEIGHT, before, camera, matrices)) {
        previous->detectFeatures({}, 0, sources, nullptr);
        points.reserve(sources.size());
        statuses.reserve(sources.size());
    }

    const odometry::Parameters parameters;
    std::unique_ptr<tracker::Image::PreTrackedFactory> factory;
    std::shared_ptr<const tracker::Camera> camera;
    tracker::Extrinsics matrices;
    std::vector<tracker::Track> before, after;
    std::unique_ptr<tracker::Image> previous;
    std::vector<cv::Point2f> sources, points;
    std::vector<tracker::TrackStatus> statuses;
};

// Tracking 200 device features by id into the next image: two lookups a point.
void BM_PreTrackedTrackFrom200(benchmark::State &state) {
    PreTrackedSteps steps;
    auto current = steps.factory->createImage(WIDTH, HEIGHT, steps.after, steps.camera, steps.matrices);
    for (auto _ : state) {
        current->trackFrom(*steps.previous, steps.sources, steps.points, steps.statuses, false, 0);
        benchmark::DoNotOptimize(steps.points.data());
    }
}

// A whole pre-tracked step: making the image with its tables, then tracking into it.
void BM_PreTrackedCreateAndTrack200(benchmark::State &state) {
    PreTrackedSteps steps;
    for (auto _ : state) {
        auto current = steps.factory->createImage(WIDTH, HEIGHT, steps.after, steps.camera, steps.matrices);
        current->trackFrom(*steps.previous, steps.sources, steps.points, steps.statuses, false, 0);
        benchmark::DoNotOptimize(steps.points.data());
    }
}

BENCHMARK(BM_CreateStereoImagesRgb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvCvtColorRgbPair)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateStereoImagesUndistortedGrey)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCvRemapStereoPair)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DiffersFrom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvNormL1Pyramids)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComputeStereoDepth)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCvStereoBM)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PointCloud640x480)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreTrackedTrackFrom200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreTrackedCreateAndTrack200)->Unit(benchmark::kMicrosecond);

} // namespace
