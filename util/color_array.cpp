/*
 * Stores colours as flat bytes whose stride is the channel count, which the first add sets and
 * clear() resets. Float colours are reduced to bytes on the way in and divided by 255 on the way
 * out, so a round trip can lose precision: 0.5 is stored as 127 and read back as about 0.498.
 */
#include "util/color_array.hpp"

#include <algorithm>
#include <cmath>

#include "util/checked_access.hpp"
#include "util/error.hpp"

namespace util {
namespace {

// trunc(c * 255) taken as a 16-bit signed value and clamped to a byte.
std::uint8_t floatToByte(float c) {
    const float scaled = std::trunc(c * 255.0f);
    // Keep the integer conversion defined for NaN and huge values.
    if (std::isnan(scaled)) return 0;
    // From 2^31 up the int32 conversion would be undefined. Below that the 16-bit step can wrap:
    // 1.1 gives 280 and clamps to 255, but 129.0 gives 32895, wraps to -32641 and ends as 0.
    if (std::fabs(scaled) >= 2147483648.0f) return scaled > 0 ? 255 : 0;
    const auto value = static_cast<std::int16_t>(static_cast<std::int32_t>(scaled));
    return static_cast<std::uint8_t>(std::clamp<std::int16_t>(value, 0, 255));
}

} // namespace

void ColorArray::addGray(int value) {
    if (channels == 0) channels = 1;
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void ColorArray::addRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (channels == 0) channels = 3;
    bytes.insert(bytes.end(), {r, g, b});
}

void ColorArray::addRgbFloat(float r, float g, float b) {
    addRgb(floatToByte(r), floatToByte(g), floatToByte(b));
}

void ColorArray::clear() {
    bytes.clear();
    channels = 0;
}

bool ColorArray::empty() const {
    return channels == 0 || bytes.size() < static_cast<std::size_t>(channels);
}

std::size_t ColorArray::size() const {
    if (channels == 0) return 0;
    // The division drops an incomplete last colour: 7 bytes at 3 channels count as 2.
    return bytes.size() / static_cast<std::size_t>(channels);
}

void ColorArray::getRgb(std::size_t index, std::uint8_t out[3]) const {
    const std::size_t first = index * static_cast<std::size_t>(channels);
    for (int c = 0; c < channels; ++c) out[c] = at(bytes, first + c);
    if (channels == 1) out[1] = out[2] = out[0];
}

Eigen::Vector3f ColorArray::getRgbFloat(std::size_t index) const {
    // With no channel count getRgb would leave rgb unset, so black is returned for whatever index.
    if (channels == 0) return Eigen::Vector3f::Zero();
    std::uint8_t rgb[3];
    getRgb(index, rgb);
    return Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
}

} // namespace util
