#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "api/display_settings.hpp"
#include "api/output_record.hpp"
#include "replay/internal_replay.hpp"
#include "test/support/temporary_folder.hpp"
#include "tools/synthetic/recording_writer.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "vexolan/output.hpp"
#include "vexolan/visualization.hpp"

namespace {

// The video pictures of one replay, by the camera picture they were drawn on.
struct Pictures {
    std::map<std::string, cv::Mat> drawn;
    // How many of them show something beyond the camera picture.
    int withOverlays = 0;
};

// Replays a short generated stereo recording with and without the low-latency
// front end, drawing the "VIDEO" visualisation of every output that carries a
// frame's record, with the overlays the tracker and the filter fill.
class FrontEndPicturesTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        recording = new test_support::TemporaryFolder("front_end_pictures");
        synthetic::RecordingOptions options;
        options.durationSeconds = 4.0;
        options.threads = 2;
        synthetic::writeRecording(options, recording->path());
    }

    static void TearDownTestSuite() {
        delete recording;
        recording = nullptr;
    }

    static Pictures replay(bool frontEnd) {
        vexolan::Vio::Builder vioBuilder = vexolan::Vio::builder();
        if (frontEnd) vioBuilder.setConfigurationJSON(R"({"useFrontEnd": "true"})");
        ReplayBuilderData data(recording->path(), vioBuilder);
        std::unique_ptr<InternalReplay> replay = buildInternalReplay(data);
        replay->setPlaybackSpeed(0);
        api::DisplaySettings settings;
        settings.showTrackDots = true;
        settings.showTrackOverlays = true;
        settings.showActiveTrails = true;
        settings.showFlowByStatus = true;
        replay->setDebugData(settings);
        const std::shared_ptr<vexolan::Visualization> video = replay->createVisualization("VIDEO");

        Pictures pictures;
        std::mutex mutex;
        replay->setOutputCallback([&](std::shared_ptr<const vexolan::VioOutput> output) {
            const auto *record = dynamic_cast<const api::InternalAPI::Output *>(output.get());
            if (!record || !record->frameVisualization) return;
            const cv::Mat &camera = record->frameVisualization->image;
            const std::string key(camera.datastart, camera.dataend);
            std::lock_guard<std::mutex> lock(mutex);
            video->onVioOutput(output);
            std::unique_ptr<vexolan::Bitmap> target = util::Bitmap::createEmpty();
            video->draw(*target);
            const cv::Mat drawn = static_cast<util::Bitmap &>(*target).getOpenCvMat().clone();
            if (drawn.size() == camera.size() && drawn.type() == camera.type() && cv::norm(drawn, camera) > 0) {
                pictures.withOverlays++;
            }
            pictures.drawn[key] = drawn;
        });
        replay->runReplay();
        replay.reset();
        return pictures;
    }

    static test_support::TemporaryFolder *recording;
};

test_support::TemporaryFolder *FrontEndPicturesTest::recording = nullptr;

TEST_F(FrontEndPicturesTest, TheFrontEndKeepsTheOverlaysOfTheVideoPicture) {
    const Pictures plain = replay(false);
    const Pictures served = replay(true);
    // 80 frames, of which the first second or so initialises.
    ASSERT_GE(plain.drawn.size(), 40u);
    ASSERT_GE(plain.withOverlays, static_cast<int>(plain.drawn.size()) * 9 / 10) << "the tracker draws overlays";

    // The front end serves a frame's pose before the filter has drawn its
    // picture, so each picture comes with a later output; frames whose picture
    // went with an output that was not delivered are missing.
    int common = 0;
    for (const auto &[key, drawn] : served.drawn) {
        const auto match = plain.drawn.find(key);
        if (match == plain.drawn.end()) continue;
        common++;
        ASSERT_EQ(drawn.size(), match->second.size());
        EXPECT_EQ(cv::norm(drawn, match->second, cv::NORM_INF), 0) << "picture " << common;
    }
    EXPECT_GE(common, static_cast<int>(plain.drawn.size()) * 9 / 10);
    EXPECT_GE(served.withOverlays, common);
}

} // namespace
