#ifndef VEXOLAN_API_BITMAP_COPIES_HPP
#define VEXOLAN_API_BITMAP_COPIES_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace api {

// Pooled bitmaps for copies of input images: one pool per size and pixel type,
// so that a pooled bitmap keeps the size and type it was made with. A change of
// input size then never reallocates pixels that an earlier holder still reads,
// and a bitmap is never handed out with a size other than the one asked for.
// Like its pools it has no lock: one input thread uses it.
class BitmapPools {
public:
    // Every pool carries the name; with zeroed, new bitmaps start all 0.
    BitmapPools(std::string name, bool zeroed);

    // A free bitmap of the size and OpenCV type (CV_8UC3, CV_16UC1, ...).
    std::shared_ptr<util::Bitmap> next(int width, int height, int cvType);

    const std::string &getName() const { return name; }

private:
    std::string name;
    bool zeroed;
    // By (width, height, OpenCV type).
    std::map<std::tuple<int, int, int>, std::unique_ptr<util::Allocator<util::Bitmap>>> pools;
};

// A copy for display and mapping, red first: grey becomes RGB, BGR and BGRA
// become RGB, RGB and RGBA are copied as they are. The format tells the channel
// order, which the bitmap cannot. Other channel counts are fatal.
std::shared_ptr<util::Bitmap> copyAsColorFrame(BitmapPools &pools, const util::Bitmap &source,
    vexolan::ColorFormat colorFormat);

// A grey copy for the tracker: one channel is copied, three are taken as RGB and
// four as RGBA. Other channel counts are fatal.
std::shared_ptr<util::Bitmap> copyAsGrayFrame(BitmapPools &pools, const util::Bitmap &source);

// An exact copy of the pixels.
std::shared_ptr<util::Bitmap> copyFrame(BitmapPools &pools, const util::Bitmap &source);

// A view of the caller's packed pixels in the layout the format gives, valid
// while the caller's buffer is; nothing is copied.
std::unique_ptr<util::Bitmap> wrapPixels(int width, int height, vexolan::ColorFormat colorFormat,
    const std::uint8_t *data);
// A view of a packed depth image: GRAY as 8-bit and GRAY16 as 16-bit values;
// any other format is fatal.
std::unique_ptr<util::Bitmap> wrapDepth(int width, int height, vexolan::ColorFormat depthFormat,
    const std::uint8_t *data);

} // namespace api

#endif
