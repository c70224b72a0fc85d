#include "util/image_remap.hpp"

#include "util/error.hpp"

#include <cstring>
#include <vector>

namespace util {
namespace {

constexpr std::uint16_t NO_SOURCE = 0xffff;

// One output pixel: the upper-left corner of its 2x2 source neighbourhood and the
// weights of (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1), summing to at most 255.
struct Entry {
    // Left source column; NO_SOURCE when the output pixel has none.
    std::uint16_t x;
    // Upper source row.
    std::uint16_t y;
    // Weights out of 255 of (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1).
    std::uint8_t w00;
    std::uint8_t w10;
    std::uint8_t w01;
    std::uint8_t w11;
};

class ImageRemapImpl : public ImageRemap {
public:
    ImageRemapImpl(int srcWidth, int srcHeight, int dstWidth, int dstHeight, const Mapping &mapping)
        : srcWidth(srcWidth), srcHeight(srcHeight), dstWidth(dstWidth), dstHeight(dstHeight) {
        // Positions are 16-bit with 0xffff reserved for a missing source.
        if (srcWidth < 0 || srcHeight < 0 || srcWidth >= NO_SOURCE || srcHeight >= NO_SOURCE) {
            fatal("image remap needs source images of 0 to 65534 pixels per side, got %dx%d", srcWidth, srcHeight);
        }
        if (dstWidth < 0 || dstHeight < 0) fatal("image remap got a negative output size %dx%d", dstWidth, dstHeight);
        table.reserve(static_cast<std::size_t>(dstWidth) * dstHeight);
        for (int y = 0; y < dstHeight; ++y) {
            for (int x = 0; x < dstWidth; ++x) table.push_back(makeEntry(mapping(x, y)));
        }
    }

    void remap(const std::uint8_t *source, int channels, int bytesPerChannel, bool interpolate,
        std::uint8_t *destination) const override {
        if (interpolate && bytesPerChannel != 1) {
            fatal("interpolated image remap needs 8-bit channels, got %d bytes per channel", bytesPerChannel);
        }
        switch (channels * bytesPerChannel) {
        case 1: return dispatch<1>(source, interpolate, destination);
        case 2: return dispatch<2>(source, interpolate, destination);
        case 3: return dispatch<3>(source, interpolate, destination);
        case 4: return dispatch<4>(source, interpolate, destination);
        default: fatal("unsupported bytes per pixel");
        }
    }

private:
    Entry makeEntry(const Point &p) const {
        Entry entry{NO_SOURCE, NO_SOURCE, 0, 0, 0, 0};
        // Written so that NaN fails every test; the right and lower neighbours must exist.
        if (!(p.x >= 0 && p.y >= 0 && p.x < srcWidth - 1 && p.y < srcHeight - 1)) return entry;
        const int ix = static_cast<int>(p.x);
        const int iy = static_cast<int>(p.y);
        const float fx = p.x - ix;
        const float fy = p.y - iy;
        entry.x = static_cast<std::uint16_t>(ix);
        entry.y = static_cast<std::uint16_t>(iy);
        const int w00 = static_cast<int>((1 - fx) * (1 - fy) * 255);
        const int w10 = static_cast<int>((1 - fy) * fx * 255);
        const int w01 = static_cast<int>((1 - fx) * fy * 255);
        // fx * fy is never formed: the rounding losses of the other three land here.
        const int w11 = 255 - w00 - w10 - w01;
        entry.w00 = static_cast<std::uint8_t>(w00);
        entry.w10 = static_cast<std::uint8_t>(w10);
        entry.w01 = static_cast<std::uint8_t>(w01);
        entry.w11 = static_cast<std::uint8_t>(w11 > 0 ? w11 : 0);
        return entry;
    }

    // The interpolation choice is made once per image, not once per pixel.
    template <int PIXEL_BYTES>
    void dispatch(const std::uint8_t *source, bool interpolate, std::uint8_t *destination) const {
        if (interpolate) {
            run<PIXEL_BYTES, true>(source, destination);
        } else {
            run<PIXEL_BYTES, false>(source, destination);
        }
    }

    template <int PIXEL_BYTES, bool INTERPOLATE>
    void run(const std::uint8_t *source, std::uint8_t *destination) const {
        const std::size_t rowBytes = static_cast<std::size_t>(srcWidth) * PIXEL_BYTES;
        std::uint8_t *out = destination;
        for (const Entry &e : table) {
            if (e.x == NO_SOURCE) {
                std::memset(out, 0, PIXEL_BYTES);
            } else {
                const std::uint8_t *p = source + (static_cast<std::size_t>(e.y) * srcWidth + e.x) * PIXEL_BYTES;
                if constexpr (INTERPOLATE) {
                    for (int b = 0; b < PIXEL_BYTES; ++b) {
                        // At most 255 * 255 + 127: fits in 16 bits. Rounding to the nearest
                        // level rather than truncating keeps the output from being half a
                        // level darker on average than the exact blend.
                        const std::uint16_t sum = static_cast<std::uint16_t>(
                            e.w00 * p[b] + e.w10 * p[PIXEL_BYTES + b] + e.w01 * p[rowBytes + b] +
                            e.w11 * p[rowBytes + PIXEL_BYTES + b] + 127);
                        out[b] = static_cast<std::uint8_t>(sum / 255);
                    }
                } else {
                    std::memcpy(out, p, PIXEL_BYTES);
                }
            }
            out += PIXEL_BYTES;
        }
    }

    // Source and output image sizes, pixels.
    int srcWidth;
    int srcHeight;
    int dstWidth;
    int dstHeight;
    // One entry per output pixel, row-major.
    std::vector<Entry> table;
};

} // namespace

ImageRemap::~ImageRemap() = default;

std::unique_ptr<ImageRemap> ImageRemap::build(
    int srcWidth, int srcHeight, int dstWidth, int dstHeight, const Mapping &mapping) {
    return std::make_unique<ImageRemapImpl>(srcWidth, srcHeight, dstWidth, dstHeight, mapping);
}

} // namespace util
