/*
 * Checks the tracker's image pyramids against OpenCV. A factory turns a picture into a list of
 * levels, where full pyramids alternate an image with its derivatives and partial ones list the
 * images alone until derivatives are added in place. The tests compare both kinds with OpenCV's
 * own pyramid, borders included, and feed both to its flow tracker. Others cover the factory's
 * pool, with its reuse of buffers and its cap, and the debug picture drawn from a pyramid.
 */
#include "tracker/image_pyramid.hpp"

#include "test/tracker/synthetic_images.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct EmptyPyramid : tracker::ImagePyramid {
    const std::vector<cv::Mat> &levels() const override { return entries; }
    std::vector<cv::Mat> entries;
};

bool equal(const cv::Mat &a, const cv::Mat &b) {
    // Size and type come first because cv::norm raises an error for matrices that do not match;
    // the short circuit turns a mismatch into false.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(ImagePyramidTest, LevelsAlternateImagesAndDerivativesWhileLargerThanTheWindow) {
    // Here levels is the highest level allowed beyond the full image, and sizes holds the images
    // expected. For 30 x 40, level 1 is 15 x 20; the next would be 8 x 10, not above the window of
    // 11, so two images remain although three further levels were allowed.
    const struct {
        int width, height, levels;
        std::vector<cv::Size> sizes;
    } cases[] = {
        {128, 96, 3, {{128, 96}, {64, 48}, {32, 24}, {16, 12}}},
        {64, 48, 1, {{64, 48}, {32, 24}}},
        {64, 48, 0, {{64, 48}}},
        // The default window is 11: a level is built only while both sides exceed it.
        {64, 48, 3, {{64, 48}, {32, 24}, {16, 12}}},
        {30, 40, 3, {{30, 40}, {15, 20}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        SCOPED_TRACE(c.levels);
        odometry::TrackerParameters parameters;
        parameters.pyramidLevels = c.levels;
        auto factory = tracker::ImagePyramid::Factory::build(parameters);
        std::unique_ptr<util::Bitmap> bitmap =
            util::Bitmap::createLike(cv::Mat(c.height, c.width, CV_8UC1));
        test::blockTexture(c.width, c.height, 3).copyTo(bitmap->getOpenCvMat());
        const auto pyramid = factory->createFromBitmap(*bitmap);
        const std::vector<cv::Mat> &levels = pyramid->levels();
        ASSERT_EQ(levels.size(), 2 * c.sizes.size());
        for (std::size_t k = 0; k < c.sizes.size(); ++k) {
            EXPECT_EQ(levels[2 * k].size(), c.sizes[k]) << k;
            EXPECT_EQ(levels[2 * k].type(), CV_8UC1) << k;
            EXPECT_EQ(levels[2 * k + 1].size(), c.sizes[k]) << k;
            EXPECT_EQ(levels[2 * k + 1].type(), CV_16SC2) << k;
        }
        EXPECT_TRUE(equal(levels[0], bitmap->getOpenCvMat()));
    }
}

// The matrix with the border the flow window reads around it.
cv::Mat withBorder(cv::Mat entry, int border) {
    // The header is passed by value, so widening its view leaves the caller's matrix as it was.
    // adjustROI stops at the allocated area, so a border that was never allocated gives a smaller
    // matrix, which equal rejects by size.
    entry.adjustROI(border, border, border, border);
    return entry;
}

TEST(ImagePyramidTest, DerivativesLeftOutOrAddedLaterAreOpenCvsToTheBorders) {
    const struct {
        int width, height, levels;
    } cases[] = {{752, 480, 3}, {64, 48, 3}, {30, 40, 3}, {64, 48, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.levels << " levels");
        odometry::TrackerParameters parameters;
        parameters.pyramidLevels = c.levels;
        const int window = parameters.flowWindow;
        const cv::Mat image = test::blockTexture(c.width, c.height, 4);
        std::vector<cv::Mat> expected;
        // The reference pyramid has derivatives included, image borders mirrored and derivative
        // borders zero. Its padding is as wide as the window, which is why the comparisons below
        // widen each entry by that amount.
        cv::buildOpticalFlowPyramid(image, expected, cv::Size(window, window), c.levels, true,
            cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);

        auto factory = tracker::ImagePyramid::Factory::build(parameters);
        const auto full = factory->create(image);
        const auto partial = factory->createWithoutDerivatives(image);
        EXPECT_TRUE(full->hasDerivatives());
        EXPECT_FALSE(partial->hasDerivatives());
        ASSERT_EQ(full->levels().size(), expected.size());
        ASSERT_EQ(2 * partial->levels().size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_TRUE(equal(withBorder(full->levels()[k], window), withBorder(expected[k], window))) << k;
            if (k % 2 == 0) {
                // The partial pyramid has no derivative entries in its list, so its images are
                // numbered without gaps: entry 4 of the full list is entry 2 here.
                EXPECT_TRUE(equal(withBorder(partial->levels()[k / 2], window), withBorder(expected[k], window)))
                    << k;
            }
        }
        EXPECT_TRUE(equal(full->coarsestDerivatives(), expected.back()));
        // This must run before addDerivatives: it shows that the coarsest level's derivatives are
        // available even while hasDerivatives is false.
        EXPECT_TRUE(equal(partial->coarsestDerivatives(), expected.back()));

        // The pyramid is changed in place and its list doubles, for instance from 4 to 8 entries
        // for 752 x 480, so levels() is read anew afterwards.
        factory->addDerivatives(*partial);
        EXPECT_TRUE(partial->hasDerivatives());
        ASSERT_EQ(partial->levels().size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k)
            EXPECT_TRUE(equal(withBorder(partial->levels()[k], window), withBorder(expected[k], window))) << k;
    }
}

TEST(ImagePyramidTest, FlowIntoATargetWithoutDerivativesIsUnchanged) {
    odometry::TrackerParameters parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters);
    const auto source = factory->create(test::smoothTexture(752, 480));
    const cv::Mat moved = test::smoothTexture(752, 480, 3.7, -2.2);
    const auto target = factory->create(moved);
    // The flow tracker takes its gradients from the source pyramid, so the same target pixels
    // without derivatives must give identical results.
    const auto targetWithout = factory->createWithoutDerivatives(moved);
    std::vector<cv::Point2f> points;
    for (int y = 30; y < 480; y += 45)
        for (int x = 20; x < 752; x += 61) points.emplace_back(x + 0.25f, y + 0.5f);
    const int window = parameters.flowWindow;
    const cv::TermCriteria criteria(
        cv::TermCriteria::COUNT + cv::TermCriteria::EPS, parameters.flowMaxIterations, parameters.flowEpsilon);
    std::vector<cv::Point2f> tracked[2];
    std::vector<std::uint8_t> found[2];
    std::vector<float> errors[2];
    const tracker::ImagePyramid *targets[2] = {target.get(), targetWithout.get()};
    for (int i = 0; i < 2; ++i) {
        cv::calcOpticalFlowPyrLK(source->levels(), targets[i]->levels(), points, tracked[i], found[i], errors[i],
            cv::Size(window, window), parameters.pyramidLevels, criteria, 0, parameters.flowMinEigenvalue);
    }
    EXPECT_EQ(tracked[0], tracked[1]);
    EXPECT_EQ(found[0], found[1]);
    // Two runs that lost all points would also agree, so more than 50 of the 120 grid points (10
    // rows of 12) have to be found.
    EXPECT_GT(std::count(found[0].begin(), found[0].end(), 1), 50);
}

TEST(ImagePyramidTest, PooledPyramidIsRebuiltInItsOwnBuffers) {
    odometry::TrackerParameters parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters);
    // The pool grows by five and hands its elements out in turn.
    std::vector<const tracker::ImagePyramid *> objects;
    std::vector<const std::uint8_t *> buffers;
    for (int i = 0; i < 5; ++i) {
        const auto pyramid = factory->create(test::blockTexture(64, 48, i));
        objects.push_back(pyramid.get());
        buffers.push_back(pyramid->levels()[2].data);
    }
    for (int i = 0; i < 5; ++i) {
        // Same size as before but other pixels: equal addresses show that the buffer was reused,
        // and the check of level 0 shows that the old picture is gone.
        const cv::Mat image = test::smoothTexture(64, 48, i, 0);
        const auto pyramid = factory->create(image);
        EXPECT_EQ(pyramid.get(), objects[i]) << i;
        EXPECT_EQ(pyramid->levels()[2].data, buffers[i]) << i;
        EXPECT_TRUE(equal(pyramid->levels()[0], image)) << i;
    }
}

TEST(ImagePyramidDeathTest, HeldPyramidsAreCappedAtOneHundred) {
    odometry::TrackerParameters parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters);
    const cv::Mat image = test::blockTexture(32, 32, 1);
    std::vector<std::shared_ptr<tracker::ImagePyramid>> held;
    for (int i = 0; i < 100; ++i) held.push_back(factory->create(image));
    // Releasing one first leaves room for another.
    held.pop_back();
    held.push_back(factory->create(image));
    EXPECT_DEATH(factory->create(image),
        "^Vexolan ERROR: Allocator `CPU image pyramid` reached max capacity: 100\\.\n");
}

class PyramidPictureTest : public ::testing::Test {
protected:
    odometry::TrackerParameters parameters;
    // Built before the tests change pyramidLevels, so the factory has to see later changes to the
    // member. It must also stay declared after parameters, since members are initialised in that
    // order.
    std::unique_ptr<tracker::ImagePyramid::Factory> factory = tracker::ImagePyramid::Factory::build(parameters);
    cv::Mat image = test::smoothTexture(64, 48);
};

TEST_F(PyramidPictureTest, LevelsTopLeftAndLevelOneDerivativesBottomLeft) {
    parameters.pyramidLevels = 2;
    const auto pyramid = factory->create(image);
    const std::vector<cv::Mat> &levels = pyramid->levels();
    ASSERT_EQ(levels.size(), 6u);
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        // Larger than level 0, and dirty: everything not drawn must be cleared.
        cv::Mat out(50, 70, CV_8UC(channels), cv::Scalar::all(77));
        factory->visualize(*pyramid, out);

        auto expectGrey = [&](int x, int y, const cv::Mat &level) {
            const std::uint8_t value = level.at<std::uint8_t>(y, x);
            for (int c = 0; c < 3; ++c) EXPECT_EQ(out.ptr<std::uint8_t>(y, x)[c], value) << x << "," << y;
            if (channels == 4) {
                EXPECT_EQ(out.ptr<std::uint8_t>(y, x)[3], 255);
            }
        };
        expectGrey(3, 4, levels[4]);    // level 2 covers 16 x 12
        expectGrey(20, 5, levels[2]);   // level 1 around it, 32 x 24
        expectGrey(40, 30, levels[0]);  // level 0 beyond
        expectGrey(63, 47, levels[0]);

        // Level 1's derivatives, 32 x 24, sit on the bottom rows of level 0.
        const cv::Mat &derivatives = levels[3];
        for (const cv::Point &p : {cv::Point(0, 0), cv::Point(17, 9), cv::Point(31, 23)}) {
            const cv::Vec2s d = derivatives.at<cv::Vec2s>(p);
            // Level 0 has 48 rows and the derivatives 24, so they start at row 48 - 24 = 24; the
            // two extra rows of the larger picture do not count.
            const std::uint8_t *pixel = out.ptr<std::uint8_t>(24 + p.y, p.x);
            EXPECT_EQ(pixel[0], 127);
            // Zero maps to the mid-grey 127 and the scale is 3/32: a derivative of 320 gives 30 +
            // 127 = 157. Large values are clamped to 0 or 255.
            EXPECT_EQ(pixel[1], cv::saturate_cast<std::uint8_t>(d[0] * 0.09375 + 127));
            EXPECT_EQ(pixel[2], cv::saturate_cast<std::uint8_t>(d[1] * 0.09375 + 127));
            if (channels == 4) {
                EXPECT_EQ(pixel[3], 255);
            }
        }
        // Column 69, row 49 lies outside the 64 x 48 level 0, so the fill of 77 must have been
        // cleared.
        EXPECT_EQ(out.ptr<std::uint8_t>(49, 69)[0], 0);
    }
}

TEST_F(PyramidPictureTest, LevelZeroAloneHasNoDerivativePicture) {
    parameters.pyramidLevels = 0;
    const auto pyramid = factory->create(image);
    cv::Mat out(48, 64, CV_8UC3, cv::Scalar::all(77));
    factory->visualize(*pyramid, out);
    cv::Mat grey;
    cv::extractChannel(out, grey, 1);
    EXPECT_TRUE(equal(grey, image));
}

TEST_F(PyramidPictureTest, EmptyPyramidLeavesThePictureAlone) {
    cv::Mat out(48, 64, CV_8UC4, cv::Scalar::all(77));
    factory->visualize(EmptyPyramid(), out);
    // countNonZero takes a single channel, so the four channels are laid out side by side first;
    // the count is then the number of bytes that changed.
    EXPECT_EQ(cv::countNonZero(out.reshape(1) != 77), 0);
}

} // namespace
