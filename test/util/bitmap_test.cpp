/*
 * Pins down how util::Bitmap lays its pixels over an OpenCV matrix. Bitmaps are built through each
 * family of factories (by colour format, by data type, around foreign memory, around an existing
 * cv::Mat), then read back both through the bitmap's own accessors and through the matrix.
 * Comparing data pointers tells a shared view from a copy, and written values show which
 * coordinates reach which bytes. Misuse that ends the process is kept in the BitmapDeathTest
 * suite, where gtest runs the statement in a child process and matches what it prints to stderr.
 */
#include "util/bitmap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

using vexolan::ColorFormat;
using DataType = util::Bitmap::DataType;

namespace {

// Hands back the object from the public factory as a util::Bitmap, so that tests can reach
// asOpenCV, getOpenCvMat and getUint16. Ownership passes from release() straight into the new
// pointer. The static_cast is unchecked and relies on vexolan::Bitmap::create building a
// util::Bitmap.
std::unique_ptr<util::Bitmap> createUtil(int width, int height, ColorFormat format) {
    auto bitmap = vexolan::Bitmap::create(width, height, format);
    return std::unique_ptr<util::Bitmap>(static_cast<util::Bitmap *>(bitmap.release()));
}

TEST(BitmapTest, FormatsMapToChannelsAndElementTypes) {
    struct Case {
        ColorFormat format;
        // Differs from the requested format for BGR and BGRA, because the getter derives the
        // format from the matrix type, and CV_8UC3 looks the same for either channel order.
        ColorFormat reported;
        int channels;
        DataType dataType;
        int bytesPerChannel;
        int cvType;
    };
    const Case cases[] = {
        {ColorFormat::GRAY, ColorFormat::GRAY, 1, DataType::UINT8, 1, CV_8UC1},
        {ColorFormat::RGB, ColorFormat::RGB, 3, DataType::UINT8, 1, CV_8UC3},
        {ColorFormat::RGBA, ColorFormat::RGBA, 4, DataType::UINT8, 1, CV_8UC4},
        // Nothing records the channel order.
        {ColorFormat::BGR, ColorFormat::RGB, 3, DataType::UINT8, 1, CV_8UC3},
        {ColorFormat::BGRA, ColorFormat::RGBA, 4, DataType::UINT8, 1, CV_8UC4},
        {ColorFormat::GRAY16, ColorFormat::GRAY16, 1, DataType::UINT16, 2, CV_16UC1},
        {ColorFormat::FLOAT32, ColorFormat::FLOAT32, 1, DataType::FLOAT32, 4, CV_32FC1},
    };
    for (const Case &c : cases) {
        // Adds the format's number to failure output, since all rows share the same assertion
        // lines.
        SCOPED_TRACE(static_cast<int>(c.format));
        auto bitmap = createUtil(640, 480, c.format);
        EXPECT_EQ(bitmap->getWidth(), 640);
        EXPECT_EQ(bitmap->getHeight(), 480);
        EXPECT_EQ(bitmap->getColorFormat(), c.reported);
        EXPECT_EQ(bitmap->getChannelCount(), c.channels);
        EXPECT_EQ(bitmap->getDataType(), c.dataType);
        EXPECT_EQ(bitmap->getBytesPerChannel(), c.bytesPerChannel);
        EXPECT_EQ(bitmap->getOpenCvMat().type(), c.cvType);
    }
}

TEST(BitmapTest, Gray16ViewSharesPixels) {
    auto bitmap = createUtil(640, 480, ColorFormat::GRAY16);
    cv::Mat view = bitmap->asOpenCV();
    EXPECT_EQ(view.type(), CV_16UC1);
    EXPECT_EQ(view.rows, 480);
    EXPECT_EQ(view.cols, 640);
    EXPECT_EQ(view.data, bitmap->getData());
    // OpenCV indexes by row and then column, while getUint16 takes x and then y. Row 2, column 3
    // is therefore read back as (3, 2). The comparison with a float is exact, as a float holds
    // each 16-bit integer without rounding.
    view.at<std::uint16_t>(2, 3) = 4321;
    EXPECT_EQ(bitmap->getUint16(3, 2, 0), 4321.0f);
}

TEST(BitmapTest, ConversionSwapsRedAndBlueIntoANewMatrix) {
    for (ColorFormat format : {ColorFormat::RGB, ColorFormat::RGBA}) {
        auto bitmap = createUtil(2, 2, format);
        // Only the first pixel is written and compared: 10, 20, 30 becomes 30, 20, 10 in the
        // converted matrix. The last check, that the source still starts with 10, rules out a swap
        // done in place.
        std::uint8_t *pixel = bitmap->getMutableData();
        pixel[0] = 10;
        pixel[1] = 20;
        pixel[2] = 30;
        cv::Mat converted = bitmap->asOpenCV(true);
        EXPECT_NE(converted.data, bitmap->getData());
        EXPECT_EQ(converted.channels(), format == ColorFormat::RGB ? 3 : 4);
        EXPECT_EQ(converted.data[0], 30);
        EXPECT_EQ(converted.data[1], 20);
        EXPECT_EQ(converted.data[2], 10);
        EXPECT_EQ(bitmap->getData()[0], 10);
    }
}

TEST(BitmapTest, FormatsWithoutConversionShareThePixels) {
    // One-channel formats have no red and blue to swap, so asking for conversion still yields a
    // view of the same memory.
    for (ColorFormat format : {ColorFormat::GRAY, ColorFormat::GRAY16}) {
        auto bitmap = createUtil(3, 2, format);
        EXPECT_EQ(bitmap->asOpenCV(true).data, bitmap->getData());
    }
    // A bitmap made as BGRA reports RGBA, so conversion swaps its channels:
    // only the caller knows the order.
    auto bgra = createUtil(3, 2, ColorFormat::BGRA);
    EXPECT_NE(bgra->asOpenCV(true).data, bgra->getData());
    EXPECT_EQ(bgra->asOpenCV(false).data, bgra->getData());
    auto floats = createUtil(3, 2, ColorFormat::FLOAT32);
    // The flag makes no difference to a FLOAT32 bitmap: either way the result is a view on the
    // same floats.
    for (bool convert : {false, true}) {
        cv::Mat view = floats->asOpenCV(convert);
        EXPECT_EQ(view.type(), CV_32FC1);
        EXPECT_EQ(view.data, floats->getData());
    }
}

TEST(BitmapTest, WrapHonoursRowStride) {
    const int width = 10, height = 4;
    // With 26 bytes for each of 4 rows there are 104 bytes, few enough for each byte to equal its
    // own index. A pixel's value thus tells the offset it was read from.
    std::vector<std::uint8_t> memory((width + 16) * height);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i);
    // Zero and negative strides both mean rows without padding, so pixel (1, 0) is byte 10, the
    // width.
    for (int stride : {0, -5}) {
        auto packed = util::Bitmap::wrap(width, height, ColorFormat::GRAY, memory.data(), stride);
        EXPECT_EQ(packed->getOpenCvMat().step[0], static_cast<std::size_t>(width));
        EXPECT_EQ(packed->getOpenCvMat().at<std::uint8_t>(1, 0), width);
    }
    // With a stride of 26 the second row starts at byte 26 instead of 10. Row 3, column 2 below is
    // byte 3 * 26 + 2 = 80.
    auto padded = util::Bitmap::wrap(width, height, ColorFormat::GRAY, memory.data(), width + 16);
    EXPECT_EQ(padded->getData(), memory.data());
    EXPECT_EQ(padded->getOpenCvMat().at<std::uint8_t>(1, 0), width + 16);
    // The OpenCV view of a padded bitmap must step over the padding too.
    cv::Mat view = padded->asOpenCV();
    EXPECT_EQ(view.step[0], static_cast<std::size_t>(width + 16));
    EXPECT_EQ(view.at<std::uint8_t>(3, 2), memory[3 * (width + 16) + 2]);
}

TEST(BitmapTest, WrappedMemoryIsNotCopied) {
    std::vector<std::uint16_t> depth(4 * 3, 0);
    auto bitmap = util::Bitmap::wrapWithDataType(4, 3, 1, DataType::UINT16, depth.data(), 0);
    // Writes after wrapping, to the last element (index 11, which is x = 3, y = 2). The bitmap can
    // only see the value if it reads the vector's own memory.
    depth[2 * 4 + 3] = 1234;
    EXPECT_EQ(bitmap->getUint16(3, 2, 0), 1234.0f);
    // Destroying the bitmap must leave the memory alone, because the vector still owns it and is
    // read afterwards.
    bitmap.reset();
    EXPECT_EQ(depth[2 * 4 + 3], 1234);
}

TEST(BitmapTest, GetUint16InsideAndOutside) {
    auto bitmap = util::Bitmap::createZeroed(5, 4, ColorFormat::GRAY16);
    bitmap->getOpenCvMat().at<std::uint16_t>(3, 4) = 65535;
    EXPECT_EQ(bitmap->getUint16(4, 3, 0), 65535.0f);
    // With a third argument of 1, coordinates outside the bitmap read as 0. With 0 the same kind
    // of access is fatal, as the death test for (5, 0) shows.
    EXPECT_EQ(bitmap->getUint16(-1, 0, 1), 0.0f);
    EXPECT_EQ(bitmap->getUint16(5, 0, 1), 0.0f);
    EXPECT_TRUE(bitmap->isInside(0, 0));
    EXPECT_FALSE(bitmap->isInside(5, 0));
    EXPECT_FALSE(bitmap->isInside(0, -1));
}

TEST(BitmapTest, ReferenceSharesTheBufferAndKeepsItAlive) {
    cv::Mat mat(3, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    const std::uint8_t *data = mat.data;
    auto reference = vexolan::Bitmap::createReference(mat);
    // Drops the caller's reference to the matrix. The pixels survive only because the bitmap holds
    // a counted reference of its own, so the address noted earlier must still be the one it
    // returns.
    mat = cv::Mat();
    EXPECT_EQ(reference->getData(), data);
    EXPECT_EQ(reference->getData()[2], 3);
    EXPECT_EQ(reference->getColorFormat(), ColorFormat::RGB);
}

TEST(BitmapTest, CloneCopiesAndLikeOnlyShapes) {
    auto bitmap = util::Bitmap::createZeroed(4, 4, ColorFormat::RGBA);
    const cv::Mat &mat = bitmap->getOpenCvMat();
    EXPECT_EQ(mat.total() * mat.elemSize(), 64u);
    // countNonZero accepts a single channel only, so the matrix is first reshaped to one channel:
    // 4 * 4 pixels of 4 bytes become 64 values.
    EXPECT_EQ(cv::countNonZero(mat.reshape(1)), 0);

    auto copy = bitmap->clone();
    EXPECT_NE(copy->getData(), bitmap->getData());
    copy->getMutableData()[0] = 9;
    EXPECT_EQ(bitmap->getData()[0], 0);

    // Rows come first in the cv::Mat constructor, hence a width of 5 and a height of 7. The source
    // is left unfilled because createLike takes over only size, channels and element type.
    cv::Mat source(7, 5, CV_16SC2);
    auto like = util::Bitmap::createLike(source);
    EXPECT_EQ(like->getWidth(), 5);
    EXPECT_EQ(like->getHeight(), 7);
    EXPECT_EQ(like->getChannelCount(), 2);
    EXPECT_EQ(like->getDataType(), DataType::INT16);
    EXPECT_NE(like->getData(), source.data);
}

TEST(BitmapTest, ClearAndEmpty) {
    auto bitmap = util::Bitmap::createZeroedWithDataType(3, 3, 2, DataType::INT32);
    EXPECT_FALSE(bitmap->isEmpty());
    bitmap->clear();
    EXPECT_TRUE(bitmap->isEmpty());
    EXPECT_TRUE(util::Bitmap::createEmpty()->isEmpty());
}

TEST(BitmapTest, DataTypesRoundTripThroughOpenCvDepths) {
    // Codes 1 to 6 are the accepted element types; 7 is refused in the death tests below.
    for (int code = 1; code <= 6; ++code) {
        const auto dataType = static_cast<DataType>(code);
        EXPECT_EQ(util::cvDepthToDataType(util::dataTypeToCvDepth(dataType)), dataType);
    }
}

TEST(BitmapDeathTest, FatalErrors) {
    EXPECT_DEATH(vexolan::Bitmap::create(4, 4, ColorFormat::NONE),
        "^Vexolan ERROR: unsupported colorFormat\n");
    // A number outside the supported formats must be refused just as NONE is, not mapped to some
    // default layout.
    EXPECT_DEATH(vexolan::Bitmap::create(4, 4, static_cast<ColorFormat>(4)),
        "^Vexolan ERROR: unsupported colorFormat\n");
    EXPECT_DEATH(util::Bitmap::createLike(cv::Mat(2, 2, CV_64FC1)),
        "^Vexolan ERROR: Unsupported datatype\n");
    EXPECT_DEATH(util::cvDepthToDataType(CV_16F), "^Vexolan ERROR: Unsupported datatype\n");
    EXPECT_DEATH(util::dataTypeToCvDepth(static_cast<DataType>(7)), "^Vexolan ERROR: Unsupported datatype\n");

    auto depth = util::Bitmap::createZeroed(5, 4, ColorFormat::GRAY16);
    EXPECT_DEATH(depth->getUint16(5, 0, 0), "^Vexolan ERROR: Out of bounds!\n");

    // These matrices can be wrapped, and wrapping happens outside the death assertion. Only asking
    // for a colour format is fatal, because none corresponds to these type and channel
    // combinations.
    for (int type : {CV_8UC2, CV_16UC3, CV_32SC1}) {
        cv::Mat mat(2, 2, type);
        auto bitmap = vexolan::Bitmap::createReference(mat);
        EXPECT_DEATH(bitmap->getColorFormat(), "^Vexolan ERROR: unsupported image type\n");
    }

    auto empty = util::Bitmap::createEmpty();
    EXPECT_DEATH(empty->getData(), "");
}

// The coordinates (4, 3) lie inside the 5 by 4 bitmap, so the refusal has to come from the element
// type and not from the bounds check.
TEST(BitmapDeathTest, GetUint16OnAnEightBitBitmapIsFatal) {
    // Reading two bytes per pixel of the last column would run past the row.
    auto gray = util::Bitmap::createZeroed(5, 4, ColorFormat::GRAY);
    EXPECT_DEATH(gray->getUint16(4, 3, 0), "^Vexolan ERROR: getUint16 needs a one-channel 16-bit bitmap\n");
}

} // namespace
