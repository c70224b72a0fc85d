/*
 * Tests the functions that copy caller images into bitmaps from api::BitmapPools, and wrapDepth,
 * which takes raw depth values and no pool. The helpers fill a 3x2 image with one pixel value and
 * read back the last pixel, where a wrong channel count or row layout would show. Unsupported
 * channel counts and formats must end the process, which the death tests check by the printed
 * message.
 */
#include "api/bitmap_copies.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <opencv2/core.hpp>

namespace {

using vexolan::ColorFormat;

// A 3x2 bitmap whose every pixel holds the given channel values.
std::unique_ptr<util::Bitmap> filled(const std::vector<int> &pixel) {
    auto bitmap = util::Bitmap::createWithDataType(3, 2, static_cast<int>(pixel.size()), util::Bitmap::DataType::UINT8);
    cv::Scalar value;
    // cv::Scalar has four elements, so a pixel may have at most four values.
    for (std::size_t i = 0; i < pixel.size(); ++i) value[static_cast<int>(i)] = pixel[i];
    bitmap->getOpenCvMat().setTo(value);
    return bitmap;
}

// The channel values of the last pixel.
std::vector<int> lastPixel(const util::Bitmap &bitmap) {
    const cv::Mat &mat = bitmap.getOpenCvMat();
    std::vector<int> values;
    // Starting from the row pointer allows for padded rows. With three channels the last pixel of
    // a 3x2 image starts at byte 6 of row 1. Only 8-bit data can be read this way.
    const std::uint8_t *pixel = mat.ptr<std::uint8_t>(mat.rows - 1) + (mat.cols - 1) * mat.channels();
    for (int c = 0; c < mat.channels(); ++c) values.push_back(pixel[c]);
    return values;
}

TEST(BitmapCopiesTest, ColourCopiesAreRedFirstAndKeepAnAlphaTheyDoNotReorder) {
    struct Case {
        std::vector<int> source;
        ColorFormat format;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {{10}, ColorFormat::GRAY, {10, 10, 10}},
        {{1, 2, 3}, ColorFormat::BGR, {3, 2, 1}},
        {{1, 2, 3, 4}, ColorFormat::BGRA, {3, 2, 1}},
        {{1, 2, 3}, ColorFormat::RGB, {1, 2, 3}},
        {{1, 2, 3, 4}, ColorFormat::RGBA, {1, 2, 3, 4}},
    };
    api::BitmapPools pools("colour", false);
    for (const Case &c : cases) {
        // The source is a temporary that is gone after this statement, so the checks below also
        // need the copy to own its pixels, even for RGB where nothing is reordered.
        const std::shared_ptr<util::Bitmap> copy = api::copyAsColorFrame(pools, *filled(c.source), c.format);
        EXPECT_EQ(copy->getWidth(), 3);
        EXPECT_EQ(copy->getHeight(), 2);
        EXPECT_EQ(lastPixel(*copy), c.expected) << "format " << static_cast<int>(c.format);
    }
}

TEST(BitmapCopiesTest, GreyCopiesWeighColourAsRedFirstAndIgnoreAlpha) {
    api::BitmapPools pools("grey", false);
    EXPECT_EQ(lastPixel(*api::copyAsGrayFrame(pools, *filled({200}))), std::vector<int>{200});
    // OpenCV's weights: 0.299 of red.
    EXPECT_EQ(lastPixel(*api::copyAsGrayFrame(pools, *filled({255, 0, 0}))), std::vector<int>{76});
    // 0.299 * 255 is 76.2, hence 76. Read blue first, the same pixel would weigh 0.114 and give
    // 29.
    EXPECT_EQ(lastPixel(*api::copyAsGrayFrame(pools, *filled({255, 0, 0, 255}))), std::vector<int>{76});
}

TEST(BitmapCopiesTest, TwoChannelImagesAreRefused) {
    api::BitmapPools pools("copies", false);
    EXPECT_DEATH(api::copyAsColorFrame(pools, *filled({1, 2}), ColorFormat::NONE),
        "Vexolan ERROR: unsuppored number of channels 2");
    EXPECT_DEATH(api::copyAsGrayFrame(pools, *filled({1, 2})), "Vexolan ERROR: unsuppored number of channels 2");
}

TEST(BitmapCopiesTest, EachSizeAndFormatHasItsOwnPoolSoHeldCopiesKeepTheirPixels) {
    api::BitmapPools pools("copies", true);
    std::shared_ptr<util::Bitmap> small = api::copyFrame(pools, *filled({7}));

    auto large = util::Bitmap::createWithDataType(8, 4, 1, util::Bitmap::DataType::UINT8);
    large->getOpenCvMat().setTo(9);
    std::shared_ptr<util::Bitmap> largeCopy = api::copyFrame(pools, *large);
    // Same size as the first copy but with three channels, so size alone cannot choose the pool.
    std::shared_ptr<util::Bitmap> colourCopy = api::copyFrame(pools, *filled({1, 2, 3}));

    EXPECT_NE(largeCopy.get(), small.get());
    EXPECT_EQ(small->getWidth(), 3);
    // Read again after the later copies: a reused bitmap would no longer hold 7 here.
    EXPECT_EQ(lastPixel(*small), std::vector<int>{7});
    EXPECT_EQ(largeCopy->getWidth(), 8);
    EXPECT_EQ(lastPixel(*largeCopy), std::vector<int>{9});
    EXPECT_EQ(colourCopy->getChannelCount(), 3);

    // Bitmaps come in the size and type asked for, and new ones start zeroed.
    const std::shared_ptr<util::Bitmap> wide = pools.next(3, 2, CV_16UC1);
    EXPECT_EQ(wide->getOpenCvMat().type(), CV_16UC1);
    EXPECT_EQ(wide->getOpenCvMat().size(), cv::Size(3, 2));
    EXPECT_EQ(cv::countNonZero(wide->getOpenCvMat()), 0);
}

TEST(BitmapCopiesTest, DepthViewsTakeGreyAndSixteenBitValuesOnly) {
    std::vector<std::uint16_t> depth(6, 1000);
    const auto view = api::wrapDepth(3, 2, ColorFormat::GRAY16, reinterpret_cast<const std::uint8_t *>(depth.data()));
    EXPECT_EQ(view->getOpenCvMat().type(), CV_16UC1);
    // Row 1, column 2 is value 1 * 3 + 2 = 5, the last of the six.
    EXPECT_EQ(view->getOpenCvMat().at<std::uint16_t>(1, 2), 1000);
    EXPECT_EQ(api::wrapDepth(3, 2, ColorFormat::GRAY, reinterpret_cast<const std::uint8_t *>(depth.data()))
                  ->getOpenCvMat()
                  .type(),
        CV_8UC1);
    EXPECT_DEATH(api::wrapDepth(3, 2, ColorFormat::RGB, reinterpret_cast<const std::uint8_t *>(depth.data())),
        "Vexolan ERROR: Unsupported depth format 2");
}

} // namespace
