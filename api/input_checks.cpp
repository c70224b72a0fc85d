#include "api/input_checks.hpp"

#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace api {

void checkTag(const char *input, int tag) {
    if (tag < 0) util::fatal("%s: negative tag %d", input, tag);
}

void checkFeatures(const char *input, const void *features, std::size_t count) {
    if (count != 0 && !features) util::fatal("%s: %zu features given without a feature pointer", input, count);
}

void checkSize(const char *input, int width, int height) {
    if (width < 1 || height < 1) util::fatal("%s: image size %dx%d is not positive", input, width, height);
}

void checkBuffer(const char *input, const char *buffer, const void *data) {
    if (!data) util::fatal("%s: no %s given", input, buffer);
}

void checkFrameSet(const char *input, const vexolan::InputFrameSet &frameSet) {
    if (frameSet.frameCount == 0 || !frameSet.frames) util::fatal("%s: the frame set has no frames", input);
    for (std::size_t i = 0; i < frameSet.frameCount; ++i) {
        const vexolan::InputFrame &frame = frameSet.frames[i];
        if (frame.width < 1 || frame.height < 1)
            util::fatal("%s: frame %zu has the size %dx%d, which is not positive", input, i, frame.width, frame.height);
        if (frame.featureCount != 0 && !frame.features)
            util::fatal("%s: frame %zu gives %zu features without a feature pointer", input, i, frame.featureCount);
        if (!frame.data || frame.stride <= 0) continue;
        // A stride of 0 or less means packed rows; a positive one must hold a whole row.
        const int depth = util::dataTypeToCvDepth(util::colorFormatDataType(frame.colorFormat));
        const long rowBytes =
            static_cast<long>(frame.width) * util::colorFormatChannels(frame.colorFormat) * CV_ELEM_SIZE1(depth);
        if (frame.stride < rowBytes)
            util::fatal("%s: frame %zu has a row stride of %d bytes, shorter than its rows of %ld bytes", input, i,
                frame.stride, rowBytes);
    }
}

} // namespace api
