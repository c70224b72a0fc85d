/*
 * Times the camera models' two projection directions and the building and use of undistortion
 * tables. A benchmark argument picks a calibrated camera. The projection benchmarks take a grid of
 * pixels that have a ray in that camera, prepare their inputs before the timed loop and then cycle
 * through them. The undistortion benchmarks pair the camera with an ideal pinhole and time either
 * the table itself or one grey frame sent through it, with OpenCV's remap run on the same geometry
 * for comparison.
 */
#include "tracker/camera.hpp"
#include "util/image_remap.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <vector>

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

// The focal lengths differ by one pixel and the principal point is one pixel off the image centre
// on each axis, so x and y are not interchangeable.
tracker::CameraIntrinsics intrinsics(double f, int model, std::vector<double> coefficients, float fieldOfView = 180) {
    tracker::CameraIntrinsics result;
    result.focalLengthX = f;
    result.focalLengthY = f + 1;
    result.principalPointX = 321;
    result.principalPointY = 239;
    result.model = model;
    result.distortionCoefficients = std::move(coefficients);
    result.fieldOfView = fieldOfView;
    return result;
}

// Models in the order of their model numbers; the index is the benchmark argument.
std::unique_ptr<tracker::Camera> buildModel(int index) {
    // The index is not the model number: 1 and 2 both build model 1, with 4 and 18 coefficients,
    // so index 3 is model 2 and index 5 is model 4. An index above 5 would also land in the
    // default branch.
    switch (index) {
    case 0: return tracker::Camera::build(intrinsics(500, 0, {-0.1, 0.01, 0.001}), WIDTH, HEIGHT);
    case 1: return tracker::Camera::build(intrinsics(280, 1, {0.05, -0.01, 0.002, -0.0005}), WIDTH, HEIGHT);
    case 2:
        return tracker::Camera::build(intrinsics(280, 1,
                                          {0.05, -0.01, 0.002, -0.0005, 0.01, -0.002, 0.0005, 0.005, -0.001, 0.0002,
                                              0.3, -0.2, 0.1, 0.05, -0.1, 0.2, 0.05, -0.03}),
            WIDTH, HEIGHT);
    case 3:
        return tracker::Camera::build(
            intrinsics(500, 2, {-0.2, 0.05, 0.001, -0.0005, 0.01, 0.1, -0.01, 0.002}), WIDTH, HEIGHT);
    case 4: return tracker::Camera::build(intrinsics(300, 3, {}), WIDTH, HEIGHT);
    default:
        return tracker::Camera::build(intrinsics(400, 4, {-0.1, 0.02, 0.5, 0.8, 0.001, -0.001}, 200), WIDTH, HEIGHT);
    }
}

// Must stay in the order of the switch in buildModel, because the same argument indexes both.
const char *const MODEL_NAMES[] = {"pinhole3", "kannalaBrandt4", "kannalaBrandt18", "brownConrady", "cylindrical",
    "omnidir"};

// A spread of pixels over the image, each of which has a ray in every model.
std::vector<Eigen::Vector2d> samplePixels(const tracker::Camera &camera) {
    std::vector<Eigen::Vector2d> pixels;
    // Gives 16 rows (60 to 405) by 17 columns (80 to 544), at most 272 pixels. The margins keep
    // clear of the image border, where a strongly distorted model may have no ray.
    for (int y = 60; y < HEIGHT - 60; y += 23) {
        for (int x = 80; x < WIDTH - 80; x += 29) {
            Eigen::Vector3d ray;
            // The fractional offsets keep the samples off whole pixels. The ray itself is dropped
            // here, and callers compute it again if they need it.
            if (camera.pixelToRay(Eigen::Vector2d(x + 0.3, y + 0.7), ray)) pixels.emplace_back(x + 0.3, y + 0.7);
        }
    }
    return pixels;
}

void BM_PixelToRay(benchmark::State &state) {
    const auto camera = buildModel(static_cast<int>(state.range(0)));
    const std::vector<Eigen::Vector2d> pixels = samplePixels(*camera);
    state.SetLabel(MODEL_NAMES[state.range(0)]);
    std::size_t i = 0;
    for (auto _ : state) {
        Eigen::Vector3d ray;
        benchmark::DoNotOptimize(camera->pixelToRay(pixels[i], ray));
        benchmark::DoNotOptimize(ray);
        // Wraps by comparison, which keeps an integer division out of the timed loop. The sample
        // must not be empty, since pixels[i] is read before this test.
        i = i + 1 == pixels.size() ? 0 : i + 1;
    }
}

void rayToPixel(benchmark::State &state, bool withJacobian) {
    const auto camera = buildModel(static_cast<int>(state.range(0)));
    std::vector<Eigen::Vector3d> rays;
    for (const Eigen::Vector2d &pixel : samplePixels(*camera)) {
        Eigen::Vector3d ray;
        // The result can be ignored: samplePixels kept just the pixels for which this same call
        // succeeded.
        camera->pixelToRay(pixel, ray);
        // Doubling the ray gives the projection an input that is not of unit length, along the
        // same line of sight.
        rays.push_back(2 * ray);
    }
    state.SetLabel(MODEL_NAMES[state.range(0)]);
    std::size_t i = 0;
    Eigen::Matrix<double, 2, 3> jacobian;
    for (auto _ : state) {
        Eigen::Vector2d pixel;
        // A null pointer asks for the projection without its derivative, so the two benchmarks
        // differ in this argument alone.
        benchmark::DoNotOptimize(camera->rayToPixel(rays[i], pixel, withJacobian ? &jacobian : nullptr));
        benchmark::DoNotOptimize(pixel);
        benchmark::DoNotOptimize(jacobian);
        i = i + 1 == rays.size() ? 0 : i + 1;
    }
}

void BM_RayToPixel(benchmark::State &state) { rayToPixel(state, false); }
void BM_RayToPixelWithJacobian(benchmark::State &state) { rayToPixel(state, true); }

// The table the undistorter builds on its first image: each target pixel's ray,
// projected into the source camera.
std::unique_ptr<util::ImageRemap> buildUndistortionTable(const tracker::Camera &source, const tracker::Camera &target) {
    return util::ImageRemap::build(WIDTH, HEIGHT, WIDTH, HEIGHT, [&](int x, int y) {
        Eigen::Vector3d ray;
        Eigen::Vector2d pixel;
        // The order matters: the source camera is asked just when the target has produced a ray,
        // so an unset ray is never projected.
        if (!target.pixelToRay(Eigen::Vector2d(x, y), ray) || !source.rayToPixel(ray, pixel)) {
            // A position outside the source image marks a target pixel that has no source.
            return util::ImageRemap::Point{-1, -1};
        }
        return util::ImageRemap::Point{static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    });
}

// One 640x480 undistortion table from the model into an ideal pinhole camera,
// as the undistorter builds it on its first image.
void BM_BuildUndistortionTable(benchmark::State &state) {
    const auto source = buildModel(static_cast<int>(state.range(0)));
    // No coefficients means an ideal pinhole. It takes over the source camera's single focal
    // length, so the scale stays similar.
    const auto target = tracker::Camera::build(intrinsics(source->getFocalLength(), 0, {}), WIDTH, HEIGHT);
    state.SetLabel(MODEL_NAMES[state.range(0)]);
    for (auto _ : state) {
        // The table is destroyed at the end of each pass, so freeing it is part of the measured
        // time.
        auto remap = buildUndistortionTable(*source, *target);
        benchmark::DoNotOptimize(remap.get());
    }
}

// Remapping one 640x480 grey frame through a built table: the per-frame cost.
void BM_RemapGreyFrame(benchmark::State &state) {
    const auto source = buildModel(1);
    const auto target = tracker::Camera::build(intrinsics(source->getFocalLength(), 0, {}), WIDTH, HEIGHT);
    const auto remap = buildUndistortionTable(*source, *target);
    std::vector<std::uint8_t> in(WIDTH * HEIGHT), out(WIDTH * HEIGHT);
    // A cheap pattern that wraps at 256: pixel 36 is 252 and pixel 37 is 3.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7);
    for (auto _ : state) {
        remap->remap(in.data(), 1, 1, true, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

// The same frame through cv::remap with the same source positions: argument 0 with
// the float maps, 1 with them converted once to OpenCV's fixed-point table (its
// counterpart of our precomputed table).
void BM_OpenCvRemapGreyFrame(benchmark::State &state) {
    const auto source = buildModel(1);
    const auto target = tracker::Camera::build(intrinsics(source->getFocalLength(), 0, {}), WIDTH, HEIGHT);
    cv::Mat mapX(HEIGHT, WIDTH, CV_32FC1), mapY(HEIGHT, WIDTH, CV_32FC1);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            Eigen::Vector3d ray;
            Eigen::Vector2d pixel(-1, -1);
            if (!target->pixelToRay(Eigen::Vector2d(x, y), ray) || !source->rayToPixel(ray, pixel)) {
                // Resets both coordinates, also when the failing projection had already written to
                // the pixel.
                pixel.setConstant(-1);
            }
            mapX.at<float>(y, x) = static_cast<float>(pixel.x());
            mapY.at<float>(y, x) = static_cast<float>(pixel.y());
        }
    }
    // These headers share the float maps' data. For argument 1 the conversion allocates new
    // matrices, because the fixed-point types differ from the float type.
    cv::Mat map1 = mapX, map2 = mapY;
    if (state.range(0) == 1) cv::convertMaps(mapX, mapY, map1, map2, CV_16SC2);
    state.SetLabel(state.range(0) == 1 ? "fixed-point maps" : "float maps");
    cv::Mat in(HEIGHT, WIDTH, CV_8UC1), out;
    // Flat indexing works because a newly allocated matrix has no padding between its rows.
    for (int i = 0; i < WIDTH * HEIGHT; ++i) in.data[i] = static_cast<std::uint8_t>(i * 7);
    for (auto _ : state) {
        // The first pass allocates the output, and later passes reuse it because size and type
        // stay the same.
        cv::remap(in, out, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        benchmark::DoNotOptimize(out.data);
    }
}

// Both ends of the range are included, so 0 to 5 covers the six entries of MODEL_NAMES.
BENCHMARK(BM_PixelToRay)->DenseRange(0, 5);
BENCHMARK(BM_RayToPixel)->DenseRange(0, 5);
BENCHMARK(BM_RayToPixelWithJacobian)->DenseRange(0, 5);
BENCHMARK(BM_BuildUndistortionTable)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemapGreyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvRemapGreyFrame)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

} // namespace
