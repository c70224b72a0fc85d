#ifndef VEXOLAN_TEST_REPLAY_VIDEO_FIXTURES_HPP
#define VEXOLAN_TEST_REPLAY_VIDEO_FIXTURES_HPP

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <lodepng.h>
#include <opencv2/core.hpp>

#include "util/format.hpp"
#include "util/process.hpp"

namespace test_support {

// Writes an 8-bit grey (one channel), RGB (three) or 16-bit grey picture as PNG.
inline void writePng(const std::string &path, const cv::Mat &image, unsigned bitDepth = 0) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::vector<unsigned char> pixels;
    LodePNGColorType type = image.channels() == 3 ? LCT_RGB : LCT_GREY;
    if (image.depth() == CV_16U) {
        // PNG samples are big-endian.
        for (int i = 0; i < static_cast<int>(image.total()); ++i) {
            const std::uint16_t v = image.at<std::uint16_t>(i / image.cols, i % image.cols);
            pixels.push_back(static_cast<unsigned char>(v >> 8));
            pixels.push_back(static_cast<unsigned char>(v & 0xff));
        }
        lodepng::encode(path, pixels, image.cols, image.rows, LCT_GREY, 16);
        return;
    }
    pixels.assign(image.datastart, image.dataend);
    if (bitDepth == 0 || bitDepth == 8) {
        lodepng::encode(path, pixels, image.cols, image.rows, type, 8);
        return;
    }
    // Fewer bits per sample: the raw input is 8-bit grey, stored at the given depth.
    lodepng::State state;
    state.info_raw.colortype = LCT_GREY;
    state.info_raw.bitdepth = 8;
    state.info_png.color.colortype = LCT_GREY;
    state.info_png.color.bitdepth = bitDepth;
    state.encoder.auto_convert = 0;
    std::vector<unsigned char> file;
    lodepng::encode(file, pixels, image.cols, image.rows, state);
    lodepng::save_file(file, path);
}

// Runs a program to its end; its exit status.
inline int runProgram(const std::vector<std::string> &arguments) {
    auto process = util::ChildProcess::start(arguments);
    if (!process) return -1;
    char buffer[256];
    while (process->read(buffer, sizeof(buffer)) > 0) {
    }
    return process->wait();
}

// A grey picture whose every pixel is 20 × (k + 1) modulo 256, so frames tell apart.
inline cv::Mat numberedPicture(int k, int width, int height) {
    return cv::Mat(height, width, CV_8UC1, cv::Scalar((20 * (k + 1)) % 256));
}

// A lossless grey video of `count` numbered pictures: frame k is numberedPicture(k).
// Made through PNG files, so that ffmpeg is given nothing but paths and options.
inline bool makeGreyVideo(const std::string &path, int count, int width, int height, int fps = 30) {
    const std::string folder = path + ".frames";
    for (int k = 0; k < count; ++k) {
        writePng(util::format("%s/%08d.png", folder.c_str(), k), numberedPicture(k, width, height));
    }
    const int status = runProgram({"ffmpeg", "-y", "-loglevel", "error", "-framerate", std::to_string(fps), "-i",
        folder + "/%08d.png", "-c:v", "ffv1", "-pix_fmt", "gray", path});
    std::filesystem::remove_all(folder);
    return status == 0;
}

// A colour test-pattern video in yuv420p, encoded without loss except in mp4 files.
inline bool makeColourVideo(const std::string &path, int count, int width, int height, const std::string &fps = "30") {
    const bool mp4 = path.size() > 4 && path.compare(path.size() - 4, 4, ".mp4") == 0;
    return runProgram({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
               util::format("testsrc=size=%dx%d:rate=%s", width, height, fps.c_str()), "-frames:v",
               std::to_string(count), "-c:v", mp4 ? "mpeg4" : "ffv1", "-pix_fmt", "yuv420p", path}) == 0;
}

} // namespace test_support

#endif
