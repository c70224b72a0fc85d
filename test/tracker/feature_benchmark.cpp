#include "test/tracker/synthetic_images.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/video/tracking.hpp>

#include <vector>

// Each of ours is timed beside the OpenCV call it builds on, with the same
// settings, on one thread so that the ratio does not depend on the machine's load.

namespace {

constexpr int WIDTH = 752;
constexpr int HEIGHT = 480;

const bool singleThreaded = [] {
    cv::setNumThreads(1);
    return true;
}();

// 200 points spread over the image, away from the borders.
std::vector<cv::Point2f> flowPoints() {
    std::vector<cv::Point2f> points;
    for (int y = 40; y < HEIGHT - 40 && points.size() < 200; y += 27) {
        for (int x = 40; x < WIDTH - 40 && points.size() < 200; x += 41) points.emplace_back(x + 0.3f, y + 0.6f);
    }
    return points;
}

// The pyramids live across repetitions, so that every repetition measures the
// steady state and none the first growth of the pool.
void BM_PyramidBuild(benchmark::State &state) {
    static const odometry::TrackerParameters parameters;
    static const auto factory = tracker::ImagePyramid::Factory::build(parameters);
    const cv::Mat image = test::blockTexture(WIDTH, HEIGHT, 1);
    for (auto _ : state) benchmark::DoNotOptimize(factory->create(image));
}
BENCHMARK(BM_PyramidBuild);

// What the second camera's images build: the levels and only the coarsest level's derivatives.
void BM_PyramidBuildWithoutDerivatives(benchmark::State &state) {
    static const odometry::TrackerParameters parameters;
    static const auto factory = tracker::ImagePyramid::Factory::build(parameters);
    const cv::Mat image = test::blockTexture(WIDTH, HEIGHT, 1);
    for (auto _ : state) benchmark::DoNotOptimize(factory->createWithoutDerivatives(image));
}
BENCHMARK(BM_PyramidBuildWithoutDerivatives);

// Argument: how many output pyramids are cycled through. One keeps its buffers
// warm in the cache; five is what our pool does when each pyramid is dropped
// at once, so the pair separates the cost of pooling from that of our code.
void BM_PyramidBuildOpenCv(benchmark::State &state) {
    const odometry::TrackerParameters parameters;
    const cv::Mat image = test::blockTexture(WIDTH, HEIGHT, 1);
    static std::vector<cv::Mat> pyramids[5];
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const cv::Size window(parameters.flowWindow, parameters.flowWindow);
    std::size_t next = 0;
    for (auto _ : state) {
        std::vector<cv::Mat> &pyramid = pyramids[next++ % count];
        cv::buildOpticalFlowPyramid(image, pyramid, window, parameters.pyramidLevels, true, cv::BORDER_REFLECT_101,
            cv::BORDER_CONSTANT, true);
        benchmark::DoNotOptimize(pyramid.data());
    }
}
BENCHMARK(BM_PyramidBuildOpenCv)->Arg(1)->Arg(5);

// Two frames of a smooth texture that moved by a few pixels.
struct FlowFixture {
    odometry::TrackerParameters parameters;
    std::unique_ptr<tracker::ImagePyramid::Factory> factory = tracker::ImagePyramid::Factory::build(parameters);
    std::shared_ptr<tracker::ImagePyramid> previous = factory->create(test::smoothTexture(WIDTH, HEIGHT));
    std::shared_ptr<tracker::ImagePyramid> next = factory->create(test::smoothTexture(WIDTH, HEIGHT, 3.7, -2.2));
    std::vector<cv::Point2f> previousPoints = flowPoints();
    std::vector<cv::Point2f> nextPoints;
};

void BM_Flow200(benchmark::State &state) {
    FlowFixture f;
    auto flow = tracker::OpticalFlow::build(f.parameters);
    std::vector<tracker::TrackStatus> status;
    for (auto _ : state) {
        flow->track(*f.previous, *f.next, f.previousPoints, f.nextPoints, status, false, 0);
        benchmark::DoNotOptimize(status.data());
    }
}
BENCHMARK(BM_Flow200);

void BM_Flow200OpenCv(benchmark::State &state) {
    FlowFixture f;
    std::vector<std::uint8_t> found;
    const int window = f.parameters.flowWindow;
    const cv::TermCriteria criteria(
        cv::TermCriteria::COUNT + cv::TermCriteria::EPS, f.parameters.flowMaxIterations, f.parameters.flowEpsilon);
    for (auto _ : state) {
        // Like ours, without the per-point error output.
        cv::calcOpticalFlowPyrLK(f.previous->levels(), f.next->levels(), f.previousPoints, f.nextPoints, found,
            cv::noArray(), cv::Size(window, window), f.parameters.pyramidLevels, criteria, 0,
            f.parameters.flowMinEigenvalue);
        benchmark::DoNotOptimize(found.data());
    }
}
BENCHMARK(BM_Flow200OpenCv);

// Our FAST detector with the spacing a 480-line image starts with and, as in
// steady tracking, existing features masked out; argument 0 runs it without them.
void BM_Fast(benchmark::State &state) {
    const odometry::TrackerParameters parameters;
    auto detector = tracker::FeatureDetector::build(WIDTH, HEIGHT, parameters, nullptr, 0);
    const cv::Mat image = test::blockTexture(WIDTH, HEIGHT, 1);
    auto bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getOpenCvMat());
    const std::vector<cv::Point2f> existing =
        state.range(0) ? flowPoints() : std::vector<cv::Point2f>();
    const int spacing = static_cast<int>(HEIGHT * parameters.minSpacingFactor + 0.5);
    std::vector<cv::Point2f> points;
    for (auto _ : state) {
        detector->detect(*bitmap, points, existing, spacing, nullptr);
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["corners"] = static_cast<double>(points.size());
}
BENCHMARK(BM_Fast)->Arg(0)->Arg(1);

void BM_FastOpenCv(benchmark::State &state) {
    const odometry::TrackerParameters parameters;
    const cv::Mat image = test::blockTexture(WIDTH, HEIGHT, 1);
    std::vector<cv::KeyPoint> keyPoints;
    for (auto _ : state) {
        cv::FAST(image, keyPoints, parameters.fastThreshold, true);
        benchmark::DoNotOptimize(keyPoints.data());
    }
    state.counters["corners"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_FastOpenCv);

} // namespace
