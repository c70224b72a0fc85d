#ifndef VEXOLAN_API_INPUT_CHECKS_HPP
#define VEXOLAN_API_INPUT_CHECKS_HPP

#include <cstddef>

#include "vexolan/input_frame.hpp"

// Checks of the caller's arguments at the engine's inputs. Invalid input is
// refused on the caller's thread with std::invalid_argument, before anything
// is recorded or processed, and the message names the input it was given to.
namespace api {

// Pictures are resampled through tables of 16-bit positions (util::ImageRemap),
// which hold sides below 65535 pixels.
constexpr int MAX_IMAGE_SIDE = 65534;

// Tags travel with frames and outputs; a negative one is refused.
void checkTag(const char *input, int tag);
// A count of features needs the features themselves.
void checkFeatures(const char *input, const void *features, std::size_t count);
// Image sizes are 1 to MAX_IMAGE_SIDE pixels per side.
void checkSize(const char *input, int width, int height);
// A buffer the input cannot do without.
void checkBuffer(const char *input, const char *buffer, const void *data);
// Frames, sizes, colour formats, feature lists and row strides of a frame set.
void checkFrameSet(const char *input, const vexolan::InputFrameSet &frameSet);
// Depth that the engine reads is 16-bit (GRAY16).
void checkReadableDepth(const char *input, vexolan::ColorFormat depthFormat);
// Refuses an argument the input cannot take, with the input's name before the reason.
[[noreturn]] void refuseInput(const char *input, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace api

#endif
