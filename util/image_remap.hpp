#ifndef VEXOLAN_UTIL_IMAGE_REMAP_HPP
#define VEXOLAN_UTIL_IMAGE_REMAP_HPP

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

// Table-driven image resampling: for every output pixel the table holds its
// source pixel and four 8-bit bilinear weights, so remapping a frame is integer
// arithmetic only. Source images are limited to sides below 65535 pixels.
struct ImageRemap {
    // A position in the source image, pixels; (-1, -1) marks an output pixel without source.
    struct Point {
        // Column, pixels.
        float x;
        // Row, pixels.
        float y;
    };
    // From an output pixel (column, row) to its source position.
    using Mapping = std::function<Point(int x, int y)>;

    virtual ~ImageRemap();

    // Resamples packed rows of source pixels into packed rows of destination
    // pixels of channels x bytesPerChannel bytes each (1 to 4). Output pixels
    // without source are 0. Interpolation needs 8-bit channels; each byte is the
    // weighted sum of its four neighbours divided by 255, rounded to the nearest level.
    virtual void remap(const std::uint8_t *source, int channels, int bytesPerChannel, bool interpolate,
        std::uint8_t *destination) const = 0;

    // Builds the table from the source position of every output pixel, row by row.
    // Sources of 65535 pixels or more per side are fatal.
    static std::unique_ptr<ImageRemap> build(
        int srcWidth, int srcHeight, int dstWidth, int dstHeight, const Mapping &mapping);
};

} // namespace util

#endif
