/*
 * Checks helpers that work on plain matrices: brightness matching, quarter-turn rotation and the
 * comparison of single matrices or whole pyramids. Brightness and rotation are also run with the
 * same matrix as input and output. Several comparison cases sit right at a threshold, so a change
 * from reaching it to exceeding it would fail them.
 */
#include "tracker/image_utilities.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <vector>

namespace {

cv::Mat ramp(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC1);
    for (int i = 0; i < rows * cols; ++i) image.at<std::uint8_t>(i / cols, i % cols) = static_cast<std::uint8_t>(i * 7 % 200);
    return image;
}

TEST(ImageUtilitiesTest, MatchingStrengthBlendsTowardTheReference) {
    const cv::Mat reference = ramp(6, 5);
    // Halving the contrast and adding 40 is linear, so matching mean and deviation at full
    // strength can undo it, up to the rounding of bytes.
    const cv::Mat brightened = reference * 0.5 + 40;

    cv::Mat unchanged = brightened.clone();
    tracker::matchImageIntensity(reference, unchanged, 0.0);
    EXPECT_EQ(cv::norm(unchanged, brightened, cv::NORM_INF), 0.0);

    cv::Mat restored = brightened.clone();
    tracker::matchImageIntensity(reference, restored, 1.0);
    EXPECT_LE(cv::norm(restored, reference, cv::NORM_INF), 1.0) << "up to rounding";

    cv::Scalar mean, deviation, halfMean, halfDeviation;
    cv::Mat half = brightened.clone();
    tracker::matchImageIntensity(reference, half, 0.5);
    cv::meanStdDev(brightened, mean, deviation);
    cv::meanStdDev(half, halfMean, halfDeviation);
    cv::Scalar referenceMean, referenceDeviation;
    cv::meanStdDev(reference, referenceMean, referenceDeviation);
    EXPECT_NEAR(halfDeviation[0], (deviation[0] + referenceDeviation[0]) / 2, 0.5);
}

TEST(ImageUtilitiesTest, UniformImageOnlyMovesItsMean) {
    cv::Mat uniform(3, 3, CV_8UC1, cv::Scalar(100));
    // A uniform image has deviation 0, so there is no contrast to scale and the target of 40 has
    // no effect. The mean goes halfway from 100 to 150, giving 125.
    tracker::adjustImageIntensity(uniform, uniform, 150, 40, 0.5);
    EXPECT_EQ(cv::norm(uniform, cv::Mat(3, 3, CV_8UC1, cv::Scalar(125)), cv::NORM_INF), 0.0);
    // Results beyond the byte range are clamped.
    cv::Mat dark(2, 2, CV_8UC1, cv::Scalar(10));
    tracker::adjustImageIntensity(dark, dark, -500, 0, 1.0);
    EXPECT_EQ(cv::countNonZero(dark), 0);
}

TEST(ImageUtilitiesTest, QuarterTurnsInPlaceAndIntoAnotherMatrix) {
    const cv::Mat image = (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
    struct Case {
        int k;
        cv::Mat expected;
    };
    // Positive k turns clockwise and counts modulo 4: 5 gives the same result as 1, and -1 is one
    // turn the other way.
    const Case cases[] = {
        {1, (cv::Mat_<std::uint8_t>(3, 2) << 4, 1, 5, 2, 6, 3)},
        {5, (cv::Mat_<std::uint8_t>(3, 2) << 4, 1, 5, 2, 6, 3)},
        {2, (cv::Mat_<std::uint8_t>(2, 3) << 6, 5, 4, 3, 2, 1)},
        {-1, (cv::Mat_<std::uint8_t>(3, 2) << 3, 6, 2, 5, 1, 4)},
        {0, image},
    };
    for (const Case &c : cases) {
        cv::Mat other;
        tracker::rotateImageQuarterTurns(image, other, c.k);
        EXPECT_EQ(cv::norm(other, c.expected, cv::NORM_INF), 0.0) << "k = " << c.k;
        cv::Mat inPlace = image.clone();
        // An odd number of turns changes 2 x 3 into 3 x 2, so the matrix has to take a new shape
        // as well as new pixels. The size is asserted next, as cv::norm raises an error on a
        // mismatch.
        tracker::rotateImageQuarterTurns(inPlace, inPlace, c.k);
        ASSERT_EQ(inPlace.size(), c.expected.size()) << "k = " << c.k;
        EXPECT_EQ(cv::norm(inPlace, c.expected, cv::NORM_INF), 0.0) << "in place, k = " << c.k;
    }
}

// Level lists shaped like a pyramid's: full image first, coarsest entry last.
std::vector<cv::Mat> levels(const cv::Mat &full, const cv::Mat &coarse) { return {full, cv::Mat(), coarse}; }

TEST(ImageUtilitiesTest, PyramidsDifferByCoarseThenFullResolutionEntries) {
    const cv::Mat full(20, 20, CV_8UC1, cv::Scalar(100));
    const cv::Mat coarse(5, 5, CV_8UC1, cv::Scalar(100));
    // One grey level in 39 of 400 pixels: mean difference 0.0975.
    cv::Mat fewDiffer = full.clone();
    for (int i = 0; i < 39; ++i) fewDiffer.at<std::uint8_t>(i / 20, i % 20) += 1;
    cv::Mat tenthDiffer = fewDiffer.clone();
    // The 40th changed pixel brings the mean difference to 40 / 400 = 0.1, which reaches the
    // threshold and must count as different.
    tenthDiffer.at<std::uint8_t>(19, 19) += 1;
    const cv::Mat coarseBy2 = coarse + 2, coarseBy1 = coarse + 1;
    // The threshold applies to the full-size entries; the coarse ones have a limit of their own,
    // as a mean difference of 1 passes at threshold 0.1 while 2 does not. A difference of zero
    // counts as equal even at threshold 0.
    const struct {
        const char *name;
        cv::Mat fullB, coarseB;
        double threshold;
        bool differ;
    } cases[] = {
        {"identical", full.clone(), coarse.clone(), 0.0, false},
        {"coarse mean difference exactly 2", full.clone(), coarseBy2, 0.1, true},
        {"coarse mean difference 1", full.clone(), coarseBy1, 0.1, false},
        {"under a tenth of the pixels by one level", fewDiffer, coarse.clone(), 0.1, false},
        {"a tenth of the pixels by one level", tenthDiffer, coarse.clone(), 0.1, true},
        {"one level anywhere at threshold 0", fewDiffer, coarse.clone(), 0.0, true},
        {"full entries of another size", cv::Mat(20, 21, CV_8UC1, cv::Scalar(100)), coarse.clone(), 0.1, true},
        {"coarse entries of another size", full.clone(), cv::Mat(5, 6, CV_8UC1, cv::Scalar(100)), 0.1, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tracker::pyramidsDiffer(levels(full, coarse), levels(c.fullB, c.coarseB), c.threshold), c.differ)
            << c.name;
    }
    EXPECT_TRUE(tracker::pyramidsDiffer({}, levels(full, coarse), 0.1));
}

TEST(ImageUtilitiesTest, MatricesOverTheSamePixelsAreSimilarUnread) {
    cv::Mat a(4, 4, CV_8UC1, cv::Scalar(7));
    EXPECT_TRUE(tracker::matrixSimilar(a, a, 0.0));
    // Two-channel entries (derivatives) compare over both channels.
    cv::Mat d(3, 3, CV_16SC2, cv::Scalar(5, 5));
    cv::Mat e = d.clone();
    e.at<cv::Vec2s>(1, 1)[1] = 6;
    EXPECT_FALSE(tracker::matrixSimilar(d, e, 0.0));
    EXPECT_TRUE(tracker::matrixSimilar(d, e, 0.2));
    // One channel value of one pixel differs by 1, and the sum is divided by the 9 pixels, not the
    // 18 values: the mean is 1/9, which is no longer similar at a threshold of exactly 1/9.
    EXPECT_FALSE(tracker::matrixSimilar(d, e, 1.0 / 9));
}

} // namespace
