#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <random>
#include <string>

#include "test/api/vio_fixtures.hpp"

namespace {

using namespace vio_test;

constexpr int width = 752;
constexpr int height = 480;

// Blurred noise, so that the images carry texture as camera images do.
cv::Mat texture(unsigned seed) {
    std::mt19937 engine(seed);
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        std::uint8_t *row = image.ptr<std::uint8_t>(y);
        for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(engine());
    }
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    return image;
}

// A grey pair from a stereo rig 11 cm wide, from the input call to the hand-off
// to the odometry. The IMU samples that let the odometry take each frame set
// away are fed outside the timing.
void BM_AddStereoFrames(benchmark::State &state, bool directFrameInput) {
    const std::string calibration = calibrationJson(
        {cameraJson(460, 376, 240, 0, width), cameraJson(460, 376, 240, 0.11, width)});
    VioRig rig;
    rig.keepFrameSets = false;
    rig.build(builderWith(stereoYaml + (directFrameInput ? "" : "directFrameInput: false\n"), calibration));
    const cv::Mat left = texture(1), right = texture(2);
    double t = 0;
    for (auto _ : state) {
        t += frameStep;
        rig.vio->addStereoFrames(t, width, height, left.data, right.data, vexolan::ColorFormat::GRAY, 0);
        state.PauseTiming();
        for (int i = 0; i < 8; ++i) rig.addImu(t + i * imuStep);
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(BM_AddStereoFrames, tracker_images, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AddStereoFrames, copied_frame_set, false)->Unit(benchmark::kMicrosecond);

// What the pixels cost at least: OpenCV copying the pair into reused matrices.
void BM_OpenCvCopyPair(benchmark::State &state) {
    const cv::Mat left = texture(1), right = texture(2);
    cv::Mat copies[2] = {cv::Mat(height, width, CV_8UC1), cv::Mat(height, width, CV_8UC1)};
    for (auto _ : state) {
        left.copyTo(copies[0]);
        right.copyTo(copies[1]);
        benchmark::DoNotOptimize(copies[1].data);
    }
}
BENCHMARK(BM_OpenCvCopyPair)->Unit(benchmark::kMicrosecond);

} // namespace
