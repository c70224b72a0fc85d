/*
 * Checks how the frame set accessors choose between prepared tracker images and raw frames. The
 * fixture gives two 64 by 48 frames a grey value each and leaves the images unset, so the first
 * tests see the accessors fall back to the frames. Once prepareImages has run, pixel questions are
 * answered from the images and a missing image is an error, while cameras still come from the
 * frames. The last test stands apart and checks when descriptors count as present for the tracks.
 */
#include "slam/frame_set_access.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "slam/slam_records.hpp"
#include "test/tracker/frame_fixtures.hpp"
#include "tracker/image.hpp"
#include "util/parameters.hpp"

namespace {

// A configured stereo pair of frames with grey pixels of their own.
struct PairFixture : ::testing::Test {
    PairFixture() : config(tracker::FrameSetConfig::build()) {
        frameSet.resize(2);
        for (int i = 0; i < 2; ++i) {
            tracker::Frame &frame = *frameSet.frames[i];
            frame.camera = test_fixtures::pinhole(300, 64, 48);
            frame.setWidth(64);
            frame.setHeight(48);
            // Frame 0 is filled with 10 and frame 1 with 20, so a single pixel value tells which
            // frame an accessor answered from.
            frame.bitmap = test_fixtures::greyBitmap(64, 48, static_cast<std::uint8_t>(10 + 10 * i));
        }
        parameters.tracker.stereoOverlapMode = 1;
        config->configure(frameSet, {Eigen::Matrix4d::Identity(), rightOfLeft()}, {}, parameters);
        frameSet.config = config;
    }

    static Eigen::Matrix4d rightOfLeft() {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m(0, 3) = -0.1;
        return m;
    }

    // Prepared tracker images of the frames' bitmaps, first only or both.
    void prepareImages(int count) {
        // The count may be at most 2, because the frames are indexed without a check. A second
        // call builds a new factory and replaces the images from index 0 on.
        factory = tracker::Image::Factory::build(parameters);
        const tracker::Extrinsics extrinsics = {Eigen::Matrix4d::Identity(), rightOfLeft()};
        for (int i = 0; i < count; ++i) {
            frameSet.images[i] =
                factory->createImage(*frameSet.frames[i]->bitmap, frameSet.frames[i]->camera, 0, extrinsics);
        }
    }

    odometry::Parameters parameters;
    std::shared_ptr<tracker::FrameSetConfig> config;
    tracker::FrameSet frameSet;
    std::unique_ptr<tracker::Image::Factory> factory;
    slam::FrameList frames;
};

TEST_F(PairFixture, FramesAnswerWithoutPreparedImages) {
    const tracker::FrameSet &set = frameSet;
    EXPECT_EQ(slam::frameSetImageCount(set, frames), 2u);
    EXPECT_EQ(slam::frameSetImage(set, 1, frames).at<std::uint8_t>(3, 4), 20);
    EXPECT_EQ(slam::frameSetBitmapPointer(set, 0, frames), set.frames[0]->bitmap.get());
    EXPECT_EQ(slam::frameSetAttachment(set, 1, frames), set.frames[1]->bitmap);
    EXPECT_EQ(slam::frameSetSharedBitmap(set, 0, frames), nullptr);
    EXPECT_EQ(slam::frameSetCamera(set, 1, frames), set.frames[1]->camera);
    EXPECT_EQ(slam::frameSetDepthFrame(set, frames), nullptr);
    EXPECT_FALSE(slam::frameSetHasDisparity(set, frames));
    EXPECT_THROW(slam::frameSetImage(set, 2, frames), std::out_of_range);
    EXPECT_THROW(slam::frameSetCamera(set, 2, frames), std::out_of_range);
}

TEST_F(PairFixture, FrameWithoutPixelsGivesAnEmptyImage) {
    // The frame itself stays in the set, so index 1 is still in range and the answer is an empty
    // image rather than an exception.
    frameSet.frames[1]->bitmap.reset();
    EXPECT_TRUE(slam::frameSetImage(frameSet, 1, frames).empty());
}

TEST_F(PairFixture, PreparedImagesAnswerFirst) {
    prepareImages(1);
    const tracker::FrameSet &set = frameSet;
    // One prepared image lowers the count from 2 to 1, because images are counted instead of
    // frames as soon as there is one.
    EXPECT_EQ(slam::frameSetImageCount(set, frames), 1u);
    EXPECT_EQ(slam::frameSetImage(set, 0, frames).data, set.images[0]->getMat().data);
    EXPECT_EQ(slam::frameSetBitmapPointer(set, 0, frames), set.images[0]->getBitmapPointer());
    // The second image does not exist although the second frame does.
    EXPECT_THROW(slam::frameSetBitmapPointer(set, 1, frames), std::out_of_range);
    // Cameras always come from the frames.
    EXPECT_EQ(slam::frameSetCamera(set, 1, frames), set.frames[1]->camera);
    prepareImages(2);
    EXPECT_EQ(slam::frameSetImageCount(set, frames), 2u);
    EXPECT_EQ(slam::frameSetImage(set, 1, frames).at<std::uint8_t>(5, 5), 20);
}

TEST(SlamRecordsTest, DescriptorStoreCountsOnlyWithOneEntryPerTrack) {
    slam::Slam::Input input;
    input.tracks.resize(3);
    // Two and four entries for three tracks are both refused, so the rule is equality and not a
    // minimum.
    input.descriptors.entries.resize(2);
    EXPECT_FALSE(slam::hasTrackDescriptors(input));
    input.descriptors.entries.resize(4);
    EXPECT_FALSE(slam::hasTrackDescriptors(input));
    input.descriptors.entries.resize(3);
    EXPECT_TRUE(slam::hasTrackDescriptors(input));
}

} // namespace
