/*
 * Creates a frame's missing pyramid on first request and stores it through the const reference, so
 * later calls skip the factory.
 */
#include "tracker/ensure_image_pyramid.hpp"

#include "tracker/frame.hpp"
#include "util/bitmap.hpp"
#include "util/timing_statistics.hpp"

namespace tracker {

bool ensureImagePyramid(const Frame &frame, ImagePyramid::Factory &factory) {
    if (!frame.pyramid && frame.bitmap) {
        util::StageTimer timing("pyramids");
        frame.pyramid = factory.createFromBitmap(*frame.bitmap);
    }
    return static_cast<bool>(frame.pyramid);
}

} // namespace tracker
