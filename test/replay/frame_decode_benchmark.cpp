// Decoding replay pictures: a 752x480 grey PNG stereo pair through the image
// folder reader, and one 1280x720 yuv420p video frame through the ffmpeg reader,
// each beside OpenCV's own decoder of the same files.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "replay/frame_reader.hpp"
#include "test/replay/video_fixtures.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

// Pictures per camera folder, numbered 0 to 29. BM_PngStereoPairOpenCv wraps its index at this
// count, so it must match what Fixture writes.
constexpr int PAIRS = 30;
constexpr int VIDEO_FRAMES = 120;

// Textured grey pictures (a camera image compresses far worse than a flat one).
cv::Mat texturedPicture(int seed) {
    cv::Mat picture(480, 752, CV_8UC1);
    cv::RNG random(seed);
    random.fill(picture, cv::RNG::UNIFORM, 0, 255);
    cv::Mat gradient(480, 752, CV_8UC1);
    // Integer steps from black to nearly white: row 240 gets 127 and row 479 gets 254. The blend
    // below takes 0.7 of this and 0.3 of the noise, so no sum passes 255 and nothing saturates.
    for (int y = 0; y < 480; ++y) gradient.row(y).setTo(y * 255 / 480);
    cv::addWeighted(picture, 0.3, gradient, 0.7, 0, picture);
    return picture;
}

// The recording is made once per process.
struct Fixture {
    Fixture() : folder("vexolan_decode_bench") {
        for (int camera = 1; camera <= 2; ++camera) {
            for (int k = 0; k < PAIRS; ++k) {
                // Seeds run from 100 to 129 for camera 1 and from 200 to 229 for camera 2, so no
                // two pictures share a seed and each run encodes the same set. The benchmarks
                // rebuild these folder and eight-digit file names.
                test_support::writePng(util::format("%s/frames%d/%08d.png", folder.path().c_str(), camera, k),
                    texturedPicture(100 * camera + k));
            }
        }
        // Only exit status 0 counts as made. A failure is kept in videoMade instead of ending the
        // process, so the PNG benchmarks still run and the video ones skip themselves.
        videoMade = test_support::runProgram({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=30", "-frames:v", std::to_string(VIDEO_FRAMES), "-c:v",
                        "libx264", "-pix_fmt", "yuv420p", folder.at("data.mp4")}) == 0;
    }
    test_support::TemporaryFolder folder;
    bool videoMade = false;
};

// The function-local static is built on the first call and shared by the benchmarks from then on.
Fixture &fixture() {
    static Fixture instance;
    return instance;
}

std::unique_ptr<Reader> imageReader(int camera) {
    VideoInputOptions options;
    options.path = fixture().folder.at("frames" + std::to_string(camera));
    options.isImageFolder = true;
    return createReader(options);
}

void BM_PngStereoPair(benchmark::State &state) {
    std::unique_ptr<Reader> left = imageReader(1), right = imageReader(2);
    cv::Mat leftFrame, rightFrame;
    for (auto _ : state) {
        // When the left folder runs out, the right one is not read in that call. Replacing both
        // readers puts them back at picture 0 together, so the pair stays aligned.
        if (!left->readFrame(leftFrame) || !right->readFrame(rightFrame)) {
            state.PauseTiming();
            left = imageReader(1);
            right = imageReader(2);
            left->readFrame(leftFrame);
            right->readFrame(rightFrame);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(leftFrame.data);
    }
}
BENCHMARK(BM_PngStereoPair)->Unit(benchmark::kMillisecond);

void BM_PngStereoPairOpenCv(benchmark::State &state) {
    int k = 0;
    for (auto _ : state) {
        const std::string left = util::format("%s/frames1/%08d.png", fixture().folder.path().c_str(), k);
        const std::string right = util::format("%s/frames2/%08d.png", fixture().folder.path().c_str(), k);
        cv::Mat leftFrame = cv::imread(left, cv::IMREAD_GRAYSCALE);
        cv::Mat rightFrame = cv::imread(right, cv::IMREAD_GRAYSCALE);
        benchmark::DoNotOptimize(leftFrame.data);
        benchmark::DoNotOptimize(rightFrame.data);
        // Wraps from 29 to 0, so imread is not asked for a file that was never written.
        k = (k + 1) % PAIRS;
    }
}
BENCHMARK(BM_PngStereoPairOpenCv)->Unit(benchmark::kMillisecond);

std::unique_ptr<Reader> videoReader() {
    VideoInputOptions options;
    options.path = fixture().folder.at("data.mp4");
    return createReader(options);
}

void BM_VideoFrame1280x720(benchmark::State &state) {
    // Returning before the loop is entered leaves the benchmark reported as an error, with no
    // timings.
    if (!fixture().videoMade) {
        state.SkipWithError("ffmpeg could not make the video");
        return;
    }
    std::unique_ptr<Reader> reader = videoReader();
    cv::Mat frame;
    for (auto _ : state) {
        // The read fails once the recorded frames are used up. A fresh reader starts the file
        // again, because the library may ask for more iterations than the video has frames.
        if (!reader->readFrame(frame)) {
            state.PauseTiming();
            reader = videoReader();
            reader->readFrame(frame);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(frame.data);
    }
}
BENCHMARK(BM_VideoFrame1280x720)->Unit(benchmark::kMillisecond);

void BM_VideoFrame1280x720OpenCv(benchmark::State &state) {
    if (!fixture().videoMade) {
        state.SkipWithError("ffmpeg could not make the video");
        return;
    }
    auto capture = std::make_unique<cv::VideoCapture>(fixture().folder.at("data.mp4"));
    cv::Mat frame;
    for (auto _ : state) {
        if (!capture->read(frame)) {
            state.PauseTiming();
            capture = std::make_unique<cv::VideoCapture>(fixture().folder.at("data.mp4"));
            capture->read(frame);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(frame.data);
    }
}
BENCHMARK(BM_VideoFrame1280x720OpenCv)->Unit(benchmark::kMillisecond);

} // namespace
