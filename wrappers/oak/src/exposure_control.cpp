#include "wrappers/oak/src/exposure_control.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vexolan {
namespace daiPlugin {
namespace internal {

namespace {

// Sensitivity offset of the gain model.
constexpr float sensitivityOffset = 6.9099274f;

} // namespace

void ExposureHistory::recordExposure(std::int32_t exposureMicroseconds, std::int32_t sensitivity, double timeSeconds) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(ExposureEntry{exposureMicroseconds, sensitivity, timeSeconds});
    if (entries.size() > capacity) entries.pop_front();
}

std::optional<ExposureEntry> ExposureHistory::readExposure(double timeSeconds) {
    std::lock_guard<std::mutex> lock(mutex);
    while (!entries.empty() && entries.front().timeSeconds < timeSeconds) entries.pop_front();
    if (!entries.empty() && entries.front().timeSeconds == timeSeconds) {
        ExposureEntry entry = entries.front();
        entries.pop_front();
        return entry;
    }
    std::fprintf(stderr, "Vexolan SDK: WARN: Could not get exposure time and gain for image with timestamp=%f\n",
        timeSeconds);
    return std::nullopt;
}

ManualExposure manualExposureFor(const ExposureEntry &frame, const vexolan::AutoExposureOutput &report) {
    // Single precision throughout, as the cameras' own controller computes it. A
    // dark frame after a long exposure asks for far more than any sensitivity (a
    // black frame divides by 0.1 alone): the gains are kept in 64 bits and
    // saturate there, so that they compare above the maximum and the search moves
    // to longer exposures instead of wrapping to a negative gain.
    const std::uint32_t brightness = report.brightness;
    const std::int32_t target = report.correction + static_cast<std::int32_t>(brightness);
    const float scaled = (static_cast<float>(static_cast<std::uint32_t>(frame.sensitivity)) - sensitivityOffset) *
        static_cast<float>(static_cast<std::uint32_t>(frame.exposureMicroseconds)) * static_cast<float>(target);
    auto gain = [&](std::int32_t exposure) -> std::int64_t {
        const float exposed = static_cast<float>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(exposure)) *
            brightness);
        const float value = std::round(scaled / (exposed + 0.1f) + sensitivityOffset);
        // 2^62, exactly representable: far beyond any sensitivity, well inside 64 bits.
        constexpr float limit = 4611686018427387904.0f;
        if (!(value < limit)) return static_cast<std::int64_t>(limit);
        if (!(value > -limit)) return -static_cast<std::int64_t>(limit);
        return static_cast<std::int64_t>(value);
    };

    std::int32_t exposure = report.maxExposure;
    if (report.minExposure <= report.maxExposure) {
        // The gain falls as the exposure grows: find the shortest exposure whose
        // gain is at most the maximum (a gain below the minimum counts as fitting).
        std::int64_t low = report.minExposure;
        std::int64_t high = report.maxExposure;
        while (low <= high) {
            const std::int64_t middle = low + (high - low) / 2;
            const std::int64_t needed = gain(static_cast<std::int32_t>(middle));
            if (needed < report.minGain || needed <= report.maxGain) {
                high = middle - 1;
            } else {
                low = middle + 1;
            }
        }
        exposure = static_cast<std::int32_t>(
            std::min<std::int64_t>(std::max<std::int64_t>(low, report.minExposure), report.maxExposure));
    }
    const std::int64_t sensitivity =
        std::min<std::int64_t>(std::max<std::int64_t>(gain(exposure), report.minGain), report.maxGain);
    return ManualExposure{exposure, static_cast<std::int32_t>(sensitivity)};
}

} // namespace internal
} // namespace daiPlugin
} // namespace vexolan
