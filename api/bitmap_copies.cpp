/*
 * Copies input images into pooled bitmaps and wraps raw pixel buffers as bitmaps without copying.
 * Each copy function reads the source's size and type from its OpenCV matrix, takes a bitmap of
 * the wanted type from BitmapPools and lets OpenCV fill it. The colour and grey variants fall back
 * to the plain copy when no conversion is needed. The wrap functions use no pool, and what they
 * return depends on the caller's buffer.
 */
#include "api/bitmap_copies.hpp"

#include <utility>

#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace api {

BitmapPools::BitmapPools(std::string name, bool zeroed) : name(std::move(name)), zeroed(zeroed) {}

std::shared_ptr<util::Bitmap> BitmapPools::next(int width, int height, int cvType) {
    // Looking up a new key inserts an empty pointer. The reference to it lets the block below fill
    // the map entry itself, so a pool is made at the first request for its size and type.
    std::unique_ptr<util::Allocator<util::Bitmap>> &pool = pools[std::make_tuple(width, height, cvType)];
    if (!pool) {
        const int channels = CV_MAT_CN(cvType);
        const util::Bitmap::DataType dataType = util::cvDepthToDataType(CV_MAT_DEPTH(cvType));
        // A local copy, because naming the member inside the lambda would capture this and tie the
        // pool's factory to the address of this object.
        const bool zero = zeroed;
        pool = std::make_unique<util::Allocator<util::Bitmap>>(
            [=] {
                return zero ? util::Bitmap::createZeroedWithDataType(width, height, channels, dataType)
                            : util::Bitmap::createWithDataType(width, height, channels, dataType);
            },
            name, 0);
    }
    return pool->next();
}

std::shared_ptr<util::Bitmap> copyAsColorFrame(BitmapPools &pools, const util::Bitmap &source,
    vexolan::ColorFormat colorFormat) {
    const cv::Mat &from = source.getOpenCvMat();
    const int channels = from.channels();
    if (channels != 1 && channels != 3 && channels != 4) util::fatal("unsuppored number of channels %d", channels);
    const bool blueFirst = colorFormat == vexolan::ColorFormat::BGR || colorFormat == vexolan::ColorFormat::BGRA;
    // RGBA leaves here with its alpha, so a colour copy can have four channels. For one channel
    // the format is ignored.
    if (channels != 1 && !blueFirst) return copyFrame(pools, source);
    // The depth is kept and only the channel count changes: CV_16UC4 in BGRA order gives a
    // CV_16UC3 copy.
    std::shared_ptr<util::Bitmap> copy = pools.next(from.cols, from.rows, CV_MAKETYPE(from.depth(), 3));
    const int code = channels == 1 ? cv::COLOR_GRAY2RGB : channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGB;
    cv::cvtColor(from, copy->getOpenCvMat(), code);
    return copy;
}

std::shared_ptr<util::Bitmap> copyAsGrayFrame(BitmapPools &pools, const util::Bitmap &source) {
    const cv::Mat &from = source.getOpenCvMat();
    const int channels = from.channels();
    if (channels == 1) return copyFrame(pools, source);
    if (channels != 3 && channels != 4) util::fatal("unsuppored number of channels %d", channels);
    std::shared_ptr<util::Bitmap> copy = pools.next(from.cols, from.rows, CV_MAKETYPE(from.depth(), 1));
    cv::cvtColor(from, copy->getOpenCvMat(), channels == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY);
    return copy;
}

std::shared_ptr<util::Bitmap> copyFrame(BitmapPools &pools, const util::Bitmap &source) {
    const cv::Mat &from = source.getOpenCvMat();
    std::shared_ptr<util::Bitmap> copy = pools.next(from.cols, from.rows, from.type());
    // The pooled bitmap already has the source's size and type, so copyTo fills its pixels instead
    // of allocating others.
    from.copyTo(copy->getOpenCvMat());
    return copy;
}

std::unique_ptr<util::Bitmap> wrapPixels(int width, int height, vexolan::ColorFormat colorFormat,
    const std::uint8_t *data) {
    // The view is only read from; the bitmap type has no read-only form.
    return util::Bitmap::wrap(width, height, colorFormat, const_cast<std::uint8_t *>(data), 0);
}

std::unique_ptr<util::Bitmap> wrapDepth(int width, int height, vexolan::ColorFormat depthFormat,
    const std::uint8_t *data) {
    if (depthFormat != vexolan::ColorFormat::GRAY && depthFormat != vexolan::ColorFormat::GRAY16)
        util::fatal("Unsupported depth format %d", static_cast<int>(depthFormat));
    return wrapPixels(width, height, depthFormat, data);
}

} // namespace api
