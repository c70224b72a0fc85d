/*
 * Checks that a frame's image pyramid is built on demand: without a bitmap the call returns false,
 * with one the first level equals the bitmap, and an existing pyramid is kept.
 */
#include "tracker/ensure_image_pyramid.hpp"

#include "frame_fixtures.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace {

TEST(EnsureImagePyramidTest, BuildsOnceFromTheBitmapAndLeavesFramesWithoutOne) {
    const odometry::Parameters parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters.tracker);
    auto frame = tracker::Frame::build();
    EXPECT_FALSE(tracker::ensureImagePyramid(*frame, *factory));
    EXPECT_FALSE(frame->pyramid);

    frame->bitmap = test_fixtures::greyBitmap(64, 48, 90);
    const tracker::Frame &constFrame = *frame;
    ASSERT_TRUE(tracker::ensureImagePyramid(constFrame, *factory));
    // This handle lets the last check tell reuse from a rebuild after the grey value changes from
    // 90 to 10.
    const auto built = frame->pyramid;
    ASSERT_TRUE(built);
    EXPECT_EQ(cv::norm(built->levels().front(), frame->bitmap->getOpenCvMat(), cv::NORM_INF), 0.0);
    // A frame that has a pyramid keeps it, even one its bitmap no longer matches.
    frame->bitmap = test_fixtures::greyBitmap(64, 48, 10);
    EXPECT_TRUE(tracker::ensureImagePyramid(*frame, *factory));
    EXPECT_EQ(frame->pyramid, built);
}

} // namespace
