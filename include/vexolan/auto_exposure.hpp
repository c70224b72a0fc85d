#ifndef VEXOLAN_AUTO_EXPOSURE_HPP
#define VEXOLAN_AUTO_EXPOSURE_HPP

#include <cstdint>

namespace vexolan {

// An exposure request of the auto-exposure controller: the caller applies the
// correction to its camera within the limits.
struct AutoExposureOutput {
    // Brightness correction to apply, -255 to 255.
    std::int32_t correction = 0;
    // Measured mean brightness, truncated.
    std::uint8_t brightness = 0;
    // Exposure-time and gain limits, passed through from the configuration.
    std::int32_t minExposure = 0;
    std::int32_t maxExposure = 0;
    std::int32_t minGain = 0;
    std::int32_t maxGain = 0;
    // Time of the frame, seconds.
    double time = 0;
    // Tag passed with the frame.
    std::int32_t tag = 0;
};

} // namespace vexolan

#endif
