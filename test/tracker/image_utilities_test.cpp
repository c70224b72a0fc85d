#include "tracker/image_utilities.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace {

cv::Mat ramp(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC1);
    for (int i = 0; i < rows * cols; ++i) image.at<std::uint8_t>(i / cols, i % cols) = static_cast<std::uint8_t>(i * 7 % 200);
    return image;
}

TEST(ImageUtilitiesTest, MatchingStrengthBlendsTowardTheReference) {
    const cv::Mat reference = ramp(6, 5);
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
        tracker::rotateImageQuarterTurns(inPlace, inPlace, c.k);
        ASSERT_EQ(inPlace.size(), c.expected.size()) << "k = " << c.k;
        EXPECT_EQ(cv::norm(inPlace, c.expected, cv::NORM_INF), 0.0) << "in place, k = " << c.k;
    }
}

} // namespace
