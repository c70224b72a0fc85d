/*
 * Checks which visualization kinds the engine accepts and what each one offers as a render target
 * before and after frames arrive. Every test gets a freshly built stereo rig and feeds it flat
 * grey image pairs; the frame sets the rig collects then show whether a picture was composed for a
 * frame. Order matters in the frame test: the first pair goes in before VIDEO is created, and the
 * video target is asked for only after a later pair has been pictured.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/visualization_helper.hpp"
#include "test/api/vio_fixtures.hpp"
#include "tracker/frame.hpp"
#include "util/bitmap.hpp"
#include "vexolan/visualization.hpp"

namespace {

using namespace vio_test;

class VioVisualizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style the child process runs the test again from its start, up to the death
        // statement, so it builds its own rig instead of forking one that may already have
        // threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        rig.build(builderWith(stereoYaml, stereoCalibration()));
    }

    // GRAY takes one byte a pixel, hence width * height bytes for each image. The two grey levels
    // differ but are constant, so the images hold no texture to track.
    void stereoFrame(double t, int width, int height) {
        const std::vector<std::uint8_t> left(static_cast<std::size_t>(width * height), 10);
        const std::vector<std::uint8_t> right(static_cast<std::size_t>(width * height), 20);
        rig.vio->addStereoFrames(t, width, height, left.data(), right.data(), vexolan::ColorFormat::GRAY, 0);
    }

    VioRig rig;
};

TEST_F(VioVisualizationTest, KindsAreMatchedWholeAndCaseSensitive) {
    EXPECT_DEATH(rig.vio->createVisualization("video"), "Vexolan ERROR: Unsupported visualization type: video\\.");
    // The trailing space must survive into the message: the name is neither trimmed nor matched by
    // its prefix.
    EXPECT_DEATH(rig.vio->createVisualization("POSE "), "Unsupported visualization type: POSE \\.");
    for (const char *kind : {"VIDEO", "POSE", "COVARIANCE_MAGNITUDES", "CORRELATION", "TRACK_STATISTICS"})
        EXPECT_NE(rig.vio->createVisualization(kind), nullptr) << kind;
}

TEST_F(VioVisualizationTest, FramesArePicturedOnlyOnceVideoExistsAtTheFirstFramesSize) {
    stereoFrame(0.1, 64, 48);
    ASSERT_EQ(rig.frameSets.size(), 1u);
    EXPECT_FALSE(rig.frameSets[0]->visualization) << "no picture is composed before VIDEO exists";

    // A pose view asks for the helper before any picture: a default one is made.
    const std::shared_ptr<vexolan::Visualization> pose = rig.vio->createVisualization("POSE");
    EXPECT_TRUE(pose->isReady());
    const std::shared_ptr<vexolan::Visualization> video = rig.vio->createVisualization("VIDEO");
    EXPECT_DEATH(video->createDefaultRenderTarget(), "render target must not be created before first output");

    stereoFrame(0.2, 64, 48);
    ASSERT_EQ(rig.frameSets.size(), 2u);
    // Borrowed from the frame set, which keeps ownership.
    const odometry::FrameVisualization *record = rig.frameSets[1]->visualization.get();
    ASSERT_NE(record, nullptr);
    // The default helper yielded to one of the frame's size.
    EXPECT_EQ(record->regions, (std::vector<cv::Rect>{cv::Rect(0, 0, 64, 48), cv::Rect(64, 0, 64, 48)}));
    // Both images side by side: 64 + 64 = 128 wide, 48 high.
    const std::unique_ptr<vexolan::Bitmap> target = video->createDefaultRenderTarget();
    EXPECT_EQ(target->getWidth(), 128);
    EXPECT_EQ(target->getHeight(), 48);

    // Later sizes are not followed: the regions keep the first frame's size.
    stereoFrame(0.3, 32, 24);
    ASSERT_EQ(rig.frameSets.size(), 3u);
    ASSERT_TRUE(rig.frameSets[2]->visualization);
    // Following the 32x24 pair would have put the right image at (32, 0).
    EXPECT_EQ(rig.frameSets[2]->visualization->regions[1], cv::Rect(64, 0, 64, 48));
}

TEST_F(VioVisualizationTest, TargetsOfTheOtherKinds) {
    const std::shared_ptr<vexolan::Visualization> statistics = rig.vio->createVisualization("TRACK_STATISTICS");
    const std::unique_ptr<vexolan::Bitmap> empty = statistics->createDefaultRenderTarget();
    EXPECT_EQ(empty->getWidth(), 0);
    EXPECT_FALSE(statistics->isReady());
    // A null output is accepted and does not count as a first output.
    statistics->onVioOutput(nullptr);
    EXPECT_FALSE(statistics->isReady());

    const std::unique_ptr<vexolan::Bitmap> poseTarget =
        rig.vio->createVisualization("POSE")->createDefaultRenderTarget();
    EXPECT_EQ(poseTarget->getWidth(), 500);
    EXPECT_EQ(poseTarget->getHeight(), 1000);
    EXPECT_EQ(poseTarget->getColorFormat(), vexolan::ColorFormat::RGB);

    // Without the odometry there is no covariance: the target is left as it is.
    rig.vio->glCleanup();
    std::unique_ptr<vexolan::Bitmap> target = vexolan::Bitmap::create(5, 5, vexolan::ColorFormat::FLOAT32);
    for (const char *kind : {"COVARIANCE_MAGNITUDES", "CORRELATION"}) {
        rig.vio->createVisualization(kind)->draw(*target);
        EXPECT_EQ(target->getWidth(), 5) << kind;
    }
}

} // namespace
