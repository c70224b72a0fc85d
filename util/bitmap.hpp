#ifndef VEXOLAN_UTIL_BITMAP_HPP
#define VEXOLAN_UTIL_BITMAP_HPP

#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "vexolan/bitmap.hpp"

namespace util {

// The image buffer every image of the engine travels in: the public bitmap
// plus element types, channel counts, direct OpenCV access and depth reads.
class Bitmap : public vexolan::Bitmap {
public:
    // Element type of one channel.
    enum class DataType : int {
        FLOAT32 = 1,
        UINT8 = 2,
        INT8 = 3,
        UINT16 = 4,
        INT16 = 5,
        INT32 = 6,
    };

    // Releases the pixel buffer; the bitmap becomes empty.
    virtual void clear() = 0;
    virtual bool isEmpty() const = 0;
    // A new owning bitmap with a deep copy of the pixels.
    virtual std::unique_ptr<Bitmap> clone() const = 0;
    virtual int getChannelCount() const = 0;
    virtual DataType getDataType() const = 0;
    // The matrix that holds the pixels; writing through it changes the bitmap.
    virtual const cv::Mat &getOpenCvMat() const = 0;
    virtual cv::Mat &getOpenCvMat() = 0;
    // 0 <= x < width and 0 <= y < height.
    virtual bool isInside(int x, int y) const = 0;
    // The 16-bit value at column x, row y of a one-channel 16-bit bitmap (a
    // depth image). Outside the image it is 0 when outsideMode is 1 and a fatal
    // error otherwise; asking a bitmap of any other pixel size is fatal too.
    virtual float getUint16(int x, int y, int outsideMode) const = 0;

    // Size in bytes of one channel of one pixel.
    int getBytesPerChannel() const;

    // New owning bitmaps; pixels are uninitialised unless the name says zeroed.
    static std::unique_ptr<Bitmap> createWithDataType(
        int width, int height, int channels, DataType dataType);
    static std::unique_ptr<Bitmap> createZeroedWithDataType(
        int width, int height, int channels, DataType dataType);
    static std::unique_ptr<Bitmap> createZeroed(
        int width, int height, vexolan::ColorFormat colorFormat);
    static std::unique_ptr<Bitmap> createEmpty();
    // Same size, channel count and element type as the matrix; nothing is copied.
    static std::unique_ptr<Bitmap> createLike(const cv::Mat &mat);
    // A view of caller-owned memory, never freed by the bitmap. A row stride
    // (in bytes) of 0 or less means packed rows.
    static std::unique_ptr<Bitmap> wrapWithDataType(int width, int height, int channels,
        DataType dataType, void *data, int rowStrideBytes);
    static std::unique_ptr<Bitmap> wrap(int width, int height, vexolan::ColorFormat colorFormat,
        void *data, int rowStrideBytes);
};

// Mappings between colour formats, element types and OpenCV depths; a value
// outside its table is a fatal error.
int colorFormatChannels(vexolan::ColorFormat colorFormat);
Bitmap::DataType colorFormatDataType(vexolan::ColorFormat colorFormat);
int dataTypeToCvDepth(Bitmap::DataType dataType);
Bitmap::DataType cvDepthToDataType(int cvDepth);

} // namespace util

#endif
