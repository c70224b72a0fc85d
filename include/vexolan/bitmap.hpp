#ifndef VEXOLAN_BITMAP_HPP
#define VEXOLAN_BITMAP_HPP

#include <cstdint>
#include <memory>

#include "vexolan/export.hpp"

// The OpenCV matrix type appears only in the signatures below; code that calls
// asOpenCV or createReference includes <opencv2/core/mat.hpp> itself.
namespace cv {
class Mat;
}

namespace vexolan {

// Pixel layout of a bitmap. Value 4 is not a bitmap format.
enum class ColorFormat : int {
    NONE = 0,
    // One 8-bit channel.
    GRAY = 1,
    // Three 8-bit channels, red first.
    RGB = 2,
    // Four 8-bit channels, red first, alpha last.
    RGBA = 3,
    // Three 8-bit channels, blue first.
    BGR = 5,
    // Four 8-bit channels, blue first.
    BGRA = 6,
    // One 16-bit unsigned channel, used for depth images.
    GRAY16 = 7,
    // One 32-bit float channel, for internal images.
    FLOAT32 = 8,
};

// An image buffer: size, colour format and pixels, with a view as an OpenCV matrix.
class VEXOLAN_API Bitmap {
public:
    virtual ~Bitmap();
    // Number of columns.
    virtual int getWidth() const = 0;
    // Number of rows.
    virtual int getHeight() const = 0;
    // Derived from the element type and channel count; BGR and BGRA bitmaps
    // report RGB and RGBA, so the caller must know the channel order.
    virtual ColorFormat getColorFormat() const = 0;
    // First pixel byte; the bitmap must not be empty.
    virtual std::uint8_t *getMutableData() = 0;
    virtual const std::uint8_t *getData() const = 0;

    // A matrix over the bitmap's pixels (no copy). With convert, RGB and RGBA
    // bitmaps are copied into new BGR and BGRA matrices, OpenCV's channel order.
    cv::Mat asOpenCV(bool convert = false) const;

    // A new owning bitmap with uninitialised pixels.
    static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);
    // A bitmap sharing the matrix's pixel buffer (no pixel copy); an
    // OpenCV-owned buffer stays alive as long as the bitmap.
    static std::unique_ptr<Bitmap> createReference(cv::Mat &mat);
};

} // namespace vexolan

#endif
