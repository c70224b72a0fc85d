#ifndef VEXOLAN_TRACKER_ENSURE_IMAGE_PYRAMID_HPP
#define VEXOLAN_TRACKER_ENSURE_IMAGE_PYRAMID_HPP

#include "tracker/image_pyramid.hpp"

namespace tracker {

class Frame;

// Builds the frame's pyramid from its bitmap when it has none yet, so that every
// user of the frame (duplicate check, tracker, triangulation) shares one pyramid.
// A frame without a bitmap is left alone. True when the frame has a pyramid afterwards.
bool ensureImagePyramid(const Frame &frame, ImagePyramid::Factory &factory);

} // namespace tracker

#endif
