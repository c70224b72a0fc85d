/*
 * Checks stereo depth computed from 16-bit disparity images whose values count sixteenths of a
 * pixel. Hand-written disparities go through point lookup, range lookup and two picture painters,
 * so the expected depths follow from focal length 100 and baseline 0.1. One test runs the block
 * matcher on a shifted texture instead and feeds its output to the range lookup. All instances are
 * built for a single image size, and images of another size end the process.
 */
#include "tracker/stereo_disparity.hpp"

#include "synthetic_images.hpp"
#include "util/bitmap.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <memory>

namespace {

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;
constexpr double FOCAL = 100, CX = 80, CY = 60, BASELINE = 0.1;

// The disparity-to-depth matrix of a rectified pair: (x, y, d, 1) -> (x - cx, y - cy, f, d / B).
Eigen::Matrix4d rectifiedQ() {
    Eigen::Matrix4d q = Eigen::Matrix4d::Zero();
    q(0, 0) = 1;
    q(0, 3) = -CX;
    q(1, 1) = 1;
    q(1, 3) = -CY;
    q(2, 3) = FOCAL;
    // Dividing by the fourth component applies the baseline: a disparity of 2 gives w = 2 / 0.1 =
    // 20, so z = 100 / 20 = 5.
    q(3, 2) = 1 / BASELINE;
    return q;
}

// The fill is a raw value in sixteenths of a pixel, so 16 means one pixel; tests overwrite single
// entries afterwards.
std::unique_ptr<util::Bitmap> disparityImage(std::int16_t fill) {
    auto bitmap = util::Bitmap::createWithDataType(WIDTH, HEIGHT, 1, util::Bitmap::DataType::INT16);
    bitmap->getOpenCvMat().setTo(fill);
    return bitmap;
}

std::unique_ptr<util::Bitmap> wrap(cv::Mat &mat) {
    return util::Bitmap::wrapWithDataType(mat.cols, mat.rows, 1, util::Bitmap::DataType::UINT8, mat.data,
        static_cast<int>(mat.step));
}

TEST(StereoDisparityTest, SearchRangeIsTheNextMultipleOf32AboveATenthOfTheWidth) {
    // An exact multiple stays as it is: a tenth of 640 is 64. A tenth of 752 is 75.2 and goes up
    // to 96, and a width of 100 still gets the smallest step, 32.
    EXPECT_EQ(tracker::stereoDisparityCount(640), 64);
    EXPECT_EQ(tracker::stereoDisparityCount(752), 96);
    EXPECT_EQ(tracker::stereoDisparityCount(1280), 128);
    EXPECT_EQ(tracker::stereoDisparityCount(100), 32);
}

TEST(StereoDisparityTest, PointsNeedOnePixelOfDisparityAndAFinitePoint) {
    auto stereo = tracker::StereoDisparity::build(WIDTH, HEIGHT, rectifiedQ());
    auto disparity = disparityImage(0);
    cv::Mat &values = disparity->getOpenCvMat();
    values.at<std::int16_t>(10, 0) = 32;  // 2 pixels
    values.at<std::int16_t>(20, 30) = 15; // 0.9375 pixels
    values.at<std::int16_t>(20, 31) = 16; // 1 pixel
    values.at<std::int16_t>(20, 32) = -16;
    const Eigen::Vector3f untouched(7, 7, 7);
    const struct {
        float x, y;
        bool found;
        int column, row;
        float d;
    } cases[] = {
        {-0.5f, 10.0f, true, 0, 10, 2.0f}, // truncated toward zero: column 0
        {0.9f, 10.0f, true, 0, 10, 2.0f},
        {-1.0f, 10.0f, false, 0, 0, 0},
        {30.0f, 20.0f, false, 0, 0, 0},
        {31.0f, 20.0f, true, 31, 20, 1.0f},
        {32.0f, 20.0f, false, 0, 0, 0},
        {5.0f, 5.0f, false, 0, 0, 0}, // no disparity
        {WIDTH, 10.0f, false, 0, 0, 0},
        {10.0f, HEIGHT, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        Eigen::Vector3f point = untouched;
        // getPoint returns the squared distance and getRange the distance itself; both report
        // failure as -1, which no real distance can equal.
        const float squared = stereo->getPoint(*disparity, Eigen::Vector2f(c.x, c.y), point);
        const float range = stereo->getRange(*disparity, Eigen::Vector2f(c.x, c.y));
        if (!c.found) {
            EXPECT_EQ(squared, -1.0f);
            EXPECT_EQ(range, -1.0f);
            EXPECT_EQ(point, untouched);
            continue;
        }
        // Column 0, row 10 with disparity 2 has scale 0.05, giving (-80 * 0.05, -50 * 0.05, 100 *
        // 0.05) = (-4, -2.5, 5).
        const float scale = static_cast<float>(BASELINE) / c.d;
        const Eigen::Vector3f expected(
            (c.column - static_cast<float>(CX)) * scale, (c.row - static_cast<float>(CY)) * scale, FOCAL * scale);
        EXPECT_LT((point - expected).norm(), 1e-5f);
        EXPECT_FLOAT_EQ(squared, expected.squaredNorm());
        EXPECT_FLOAT_EQ(range, expected.norm());
    }

    // An unrectified pair has Q = 0: no point rather than NaN.
    auto unrectified = tracker::StereoDisparity::build(WIDTH, HEIGHT, Eigen::Matrix4d::Zero());
    Eigen::Vector3f point = untouched;
    // This pixel holds a valid disparity of 2, so the refusal comes from the matrix: w is 0 and
    // the division would be 0 / 0.
    EXPECT_EQ(unrectified->getPoint(*disparity, Eigen::Vector2f(0, 10), point), -1.0f);
    EXPECT_EQ(point, untouched);
    EXPECT_EQ(unrectified->getRange(*disparity, Eigen::Vector2f(0, 10)), -1.0f);
}

TEST(StereoDisparityTest, BlockMatchingFindsTheShiftOfATexturedPair) {
    const int shift = 8;
    cv::Mat left = test::blockTexture(WIDTH, HEIGHT, 3);
    // The right camera sees the scene shifted left by the disparity.
    cv::Mat right(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(0));
    // Right column x holds left column x + 8, so a left pixel finds its match 8 columns further
    // left, a raw disparity of 128. The last 8 right columns stay black.
    left.colRange(shift, WIDTH).copyTo(right.colRange(0, WIDTH - shift));
    auto stereo = tracker::StereoDisparity::build(WIDTH, HEIGHT, rectifiedQ());
    std::shared_ptr<util::Bitmap> disparity = stereo->compute(*wrap(left), *wrap(right));
    ASSERT_EQ(disparity->getOpenCvMat().type(), CV_16SC1);
    ASSERT_EQ(disparity->getWidth(), WIDTH);
    // Flat patches of the texture give no match; where the matcher answers it is right.
    int valid = 0, matched = 0, total = 0;
    // Starting at column 60 leaves room on the left for the whole search range of 32 disparities.
    for (int y = 20; y < HEIGHT - 20; ++y) {
        for (int x = 60; x < WIDTH - 20; ++x) {
            ++total;
            const int value = disparity->getOpenCvMat().at<std::int16_t>(y, x);
            if (value <= 0) continue;
            ++valid;
            // Two raw steps are an eighth of a pixel, so values from 126 to 130 count as matches.
            if (std::abs(value - shift * 16) <= 2) ++matched;
        }
    }
    EXPECT_GT(valid, total / 2);
    EXPECT_GT(matched, valid * 95 / 100);
    // At the principal point x and y vanish, so the range is the depth: 100 * 0.1 / 8 = 1.25. The
    // tolerance is tighter than one raw step, which would move the range by about 0.01.
    const float range = stereo->getRange(*disparity, Eigen::Vector2f(CX, CY));
    EXPECT_NEAR(range, FOCAL * BASELINE / shift, 1e-4);

    // Held disparity images are not handed out again; a released one is.
    std::shared_ptr<util::Bitmap> second = stereo->compute(*wrap(left), *wrap(right));
    EXPECT_NE(second, disparity);
    const util::Bitmap *secondAddress = second.get();
    second.reset();
    disparity.reset();
    // Holding all five results forces a different image from each call, so the released one has to
    // turn up among them even if another free image is handed out first.
    std::shared_ptr<util::Bitmap> reused[5];
    bool secondReused = false;
    for (auto &image : reused) {
        image = stereo->compute(*wrap(left), *wrap(right));
        secondReused = secondReused || image.get() == secondAddress;
    }
    EXPECT_TRUE(secondReused);
}

TEST(StereoDisparityTest, PicturesPaintMissingAndSubPixelDisparitiesInFixedColours) {
    auto stereo = tracker::StereoDisparity::build(WIDTH, HEIGHT, rectifiedQ());
    auto disparity = disparityImage(0);
    cv::Mat &values = disparity->getOpenCvMat();
    values.at<std::int16_t>(0, 1) = 8;      // 0.5 pixels
    values.at<std::int16_t>(0, 2) = 4 * 16; // 4 pixels
    values.at<std::int16_t>(0, 3) = -16;
    values.at<std::int16_t>(0, 4) = 20 * 16; // 20 pixels: depth 0.5
    auto picture = stereo->createVisualizationBitmap();
    ASSERT_EQ(picture->getOpenCvMat().type(), CV_8UC4);
    stereo->visualizeDisparity(*disparity, *picture);
    const cv::Mat &p = picture->getOpenCvMat();
    const cv::Vec4b grey(170, 170, 170, 255), red(0, 0, 255, 255);
    EXPECT_EQ(p.at<cv::Vec4b>(0, 0), grey);
    EXPECT_EQ(p.at<cv::Vec4b>(0, 3), grey);
    EXPECT_EQ(p.at<cv::Vec4b>(0, 1), red);
    // 32 disparities for this width: v = 4 * 255 over 32, 64 / 3 and 32 / 3.
    EXPECT_EQ(p.at<cv::Vec4b>(0, 2), cv::Vec4b(31, 47, 95, 255));

    stereo->visualizeDepth(*disparity, *picture);
    // 4 pixels of disparity: depth 100 * 0.1 / 4 = 2.5; v = 637.5.
    EXPECT_EQ(p.at<cv::Vec4b>(0, 2), cv::Vec4b(15, 23, 47, 255));
    EXPECT_EQ(p.at<cv::Vec4b>(0, 4), red); // depth 0.5
    // A raw -16 is -1 pixel, so the depth is 100 * 0.1 / -1 = -10.
    EXPECT_EQ(p.at<cv::Vec4b>(0, 3), grey); // behind the camera
    EXPECT_EQ(p.at<cv::Vec4b>(0, 0), cv::Vec4b(255, 255, 255, 255)); // no disparity: infinitely far
}

TEST(StereoDisparityDeathTest, ImagesOfAnotherSizeAreRefused) {
    auto stereo = tracker::StereoDisparity::build(WIDTH, HEIGHT, rectifiedQ());
    cv::Mat full(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(0)), narrow(HEIGHT, WIDTH - 1, CV_8UC1, cv::Scalar(0));
    // The left image has the right size, so the message must name the right one.
    EXPECT_DEATH(stereo->compute(*wrap(full), *wrap(narrow)),
        "^Vexolan ERROR: Stereo disparity serves 160x120 images, got a 159x120 right image\n");
    auto disparity = disparityImage(0);
    auto small = util::Bitmap::createWithDataType(WIDTH / 2, HEIGHT, 4, util::Bitmap::DataType::UINT8);
    EXPECT_DEATH(stereo->visualizeDisparity(*disparity, *small),
        "^Vexolan ERROR: Stereo disparity serves 160x120 images, got a 80x120 picture\n");
}

} // namespace
