/*
 * Each check returns silently when its argument is acceptable and otherwise ends in refuseInput,
 * which formats the reason and throws. The checks keep no state and change nothing, so they can
 * run in any order. Within a check the order matters: pointers and sizes are tested before the
 * code that depends on them, and the first violation found is the one reported.
 */
#include "api/input_checks.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "util/bitmap.hpp"

namespace api {
namespace {

// The formats a frame's pixels can have; depth frames may also be 16-bit.
bool imageFormat(vexolan::ColorFormat format) {
    // GRAY16 falls to the default, as do values outside the enumeration that a caller may have
    // cast.
    switch (format) {
    case vexolan::ColorFormat::GRAY:
    case vexolan::ColorFormat::RGB:
    case vexolan::ColorFormat::RGBA:
    case vexolan::ColorFormat::BGR:
    case vexolan::ColorFormat::BGRA:
        return true;
    default:
        return false;
    }
}

} // namespace

// A reason longer than 255 characters is cut, while the input's name is added afterwards and stays
// whole. Tag -3 given to an input called "x" reads "x: negative tag -3".
void refuseInput(const char *input, const char *format, ...) {
    char reason[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, sizeof(reason), format, arguments);
    // Must precede the throw, since nothing after it runs.
    va_end(arguments);
    throw std::invalid_argument(std::string(input) + ": " + reason);
}

void checkTag(const char *input, int tag) {
    if (tag < 0) refuseInput(input, "negative tag %d", tag);
}

// A null pointer is accepted with a count of 0.
void checkFeatures(const char *input, const void *features, std::size_t count) {
    if (count != 0 && !features) refuseInput(input, "%zu features given without a feature pointer", count);
}

void checkSize(const char *input, int width, int height) {
    if (width < 1 || height < 1) refuseInput(input, "image size %dx%d is not positive", width, height);
    // The limit itself is allowed: a side of 65534 passes and 65535 is refused.
    if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE) {
        refuseInput(input, "image size %dx%d is beyond %d pixels per side", width, height, MAX_IMAGE_SIDE);
    }
}

void checkBuffer(const char *input, const char *buffer, const void *data) {
    if (!data) refuseInput(input, "no %s given", buffer);
}

// Frames are tested in order and numbered from 0 in the messages.
void checkFrameSet(const char *input, const vexolan::InputFrameSet &frameSet) {
    if (frameSet.frameCount == 0 || !frameSet.frames) refuseInput(input, "the frame set has no frames");
    for (std::size_t i = 0; i < frameSet.frameCount; ++i) {
        const vexolan::InputFrame &frame = frameSet.frames[i];
        if (frame.width < 1 || frame.height < 1)
            refuseInput(input, "frame %zu has the size %dx%d, which is not positive", i, frame.width, frame.height);
        if (frame.width > MAX_IMAGE_SIDE || frame.height > MAX_IMAGE_SIDE) {
            refuseInput(input, "frame %zu has the size %dx%d, beyond %d pixels per side", i, frame.width,
                frame.height, MAX_IMAGE_SIDE);
        }
        if (frame.featureCount != 0 && !frame.features)
            refuseInput(input, "frame %zu gives %zu features without a feature pointer", i, frame.featureCount);
        // A frame without pixels has no format or stride to check, but its size and features have
        // been checked by now.
        if (!frame.data) continue;
        // The pixels are wrapped in their format: without one they could not
        // be. Depth is grey, of 8 or 16 bits; a 16-bit picture is only depth.
        if (frame.hasDepth) {
            if (frame.colorFormat != vexolan::ColorFormat::GRAY && frame.colorFormat != vexolan::ColorFormat::GRAY16)
                refuseInput(input, "depth frame %zu has the colour format %d; depth is GRAY or GRAY16", i,
                    static_cast<int>(frame.colorFormat));
        } else if (frame.colorFormat == vexolan::ColorFormat::GRAY16) {
            refuseInput(input, "frame %zu is a 16-bit (GRAY16) picture without the depth flag; camera images are 8-bit",
                i);
        } else if (!imageFormat(frame.colorFormat)) {
            refuseInput(input, "frame %zu has pixels in the colour format %d, which is no picture format", i,
                static_cast<int>(frame.colorFormat));
        }
        if (frame.stride <= 0) continue;
        // A stride of 0 or less means packed rows; a positive one must hold a whole row.
        const int depth = util::dataTypeToCvDepth(util::colorFormatDataType(frame.colorFormat));
        // The format tests above ensure that only picture formats are looked up here. The cast
        // makes the product a long; 640 pixels of three one-byte channels need 1920 bytes.
        const long rowBytes =
            static_cast<long>(frame.width) * util::colorFormatChannels(frame.colorFormat) * CV_ELEM_SIZE1(depth);
        // A stride equal to the row passes, and so does a longer one, whose extra bytes are
        // padding.
        if (frame.stride < rowBytes) {
            refuseInput(input, "frame %zu has a row stride of %d bytes, shorter than its rows of %ld bytes", i,
                frame.stride, rowBytes);
        }
    }
}

// Stricter than checkFrameSet, which lets 8-bit depth through: this one is for depth whose values
// are going to be read.
void checkReadableDepth(const char *input, vexolan::ColorFormat depthFormat) {
    // Other formats are not depth at all, which the depth view says.
    if (depthFormat != vexolan::ColorFormat::GRAY) return;
    refuseInput(input, "8-bit (GRAY) depth cannot be read as depth, which is 16-bit (GRAY16); with "
                       "`useStereo: false` the image is tracked without its depth");
}

} // namespace api
