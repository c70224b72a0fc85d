/*
 * Times the duplicate check on stereo pairs of 752 by 480 images and, as a yardstick, OpenCV's L1
 * norm over the same kind of pair. A stream object prepares two frame sets with their pyramids
 * before timing starts, so the loops measure comparison and not image preparation. The check
 * benchmark feeds the two sets in alternation to one check object, which judges a set by what it
 * was given earlier; the norm benchmark reads both sets directly.
 */
#include "odometry/duplicate_frame_check.hpp"

#include "test/tracker/frame_fixtures.hpp"
#include "test/tracker/synthetic_images.hpp"
#include "tracker/ensure_image_pyramid.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/parameters.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace {

constexpr int WIDTH = 752;
constexpr int HEIGHT = 480;

// Two stereo frame sets of a stream, their pyramids already attached as the
// tracker's image preparation leaves them.
struct StereoStream {
    odometry::Parameters parameters;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramids;
    std::shared_ptr<tracker::FrameSet> first, second;

    explicit StereoStream(bool changed) {
        parameters.tracker.stereoOverlapMode = 1;
        // The frameSet calls below dereference this factory, so it has to be built first.
        pyramids = tracker::ImagePyramid::Factory::build(parameters.tracker);
        const cv::Mat left = test::blockTexture(WIDTH, HEIGHT, 1), right = test::blockTexture(WIDTH, HEIGHT, 2);
        first = frameSet({left, right});
        // The repeated set gets clones, equal pixels in separate buffers, so a repeat has to be
        // found by reading pixels and not by comparing pointers.
        second = changed ? frameSet({test::blockTexture(WIDTH, HEIGHT, 3), test::blockTexture(WIDTH, HEIGHT, 4)})
                         : frameSet({left.clone(), right.clone()});
    }

    std::shared_ptr<tracker::FrameSet> frameSet(const std::vector<cv::Mat> &pictures) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->resize(pictures.size());
        set->reset(0, 0, config);
        for (std::size_t i = 0; i < pictures.size(); ++i) set->frames[i]->bitmap = test_fixtures::bitmapOf(pictures[i]);
        config->configure(*set, {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, {}, parameters);
        for (const auto &frame : set->frames) tracker::ensureImagePyramid(*frame, *pyramids);
        return set;
    }
};

// Each call compares the pair with the other one, repeated (0: every level is read)
// or changed (1: the coarse levels decide).
void BM_IsNewFrame(benchmark::State &state) {
    StereoStream stream(state.range(0) != 0);
    auto check = odometry::DuplicateFrameCheck::build(stream.parameters);
    double t = 0;
    bool odd = false;
    for (auto _ : state) {
        auto &set = odd ? stream.second : stream.first;
        odd = !odd;
        // The same two sets serve the whole run, so each pass stamps a later time on the set, as a
        // stream of 30 frames per second would.
        t += 1.0 / 30;
        set->time = t;
        benchmark::DoNotOptimize(check->isNewFrame(set));
    }
}
BENCHMARK(BM_IsNewFrame)->Arg(0)->Arg(1)->ArgName("changed")->Unit(benchmark::kMicrosecond);

// OpenCV's mean absolute difference of both full-resolution images of the pair.
void BM_OpenCvL1NormOfPair(benchmark::State &state) {
    StereoStream stream(false);
    for (auto _ : state) {
        double sum = 0;
        // Together the two images hold 2 * 752 * 480 = 721,920 pixels, and the norm has no early
        // exit.
        for (int i = 0; i < 2; ++i)
            sum += cv::norm(stream.first->frames[i]->bitmap->getOpenCvMat(),
                stream.second->frames[i]->bitmap->getOpenCvMat(), cv::NORM_L1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_OpenCvL1NormOfPair)->Unit(benchmark::kMicrosecond);

} // namespace
