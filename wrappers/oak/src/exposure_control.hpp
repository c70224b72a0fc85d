#ifndef VEXOLAN_DAI_PLUGIN_EXPOSURE_CONTROL_HPP
#define VEXOLAN_DAI_PLUGIN_EXPOSURE_CONTROL_HPP

// The device side of auto exposure: the engine reports how much brighter or
// darker a frame should have been, and the session turns that into a manual
// exposure time and sensitivity for the cameras.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "vexolan/auto_exposure.hpp"

namespace vexolan {
namespace daiPlugin {
namespace internal {

// What a frame was taken with.
struct ExposureEntry {
    std::int32_t exposureMicroseconds = 0;
    // ISO.
    std::int32_t sensitivity = 0;
    double timeSeconds = 0;
};

// A manual setting for the cameras.
struct ManualExposure {
    std::int32_t exposureMicroseconds = 0;
    std::int32_t sensitivity = 0;
};

// The exposures of the most recent frames, kept until the engine's report on each
// frame arrives. The reader records, the engine's frame thread reads.
class ExposureHistory {
public:
    static constexpr std::size_t capacity = 10;

    void recordExposure(std::int32_t exposureMicroseconds, std::int32_t sensitivity, double timeSeconds);
    // The entry of the frame at exactly `timeSeconds`, dropping it and every older
    // one; none (with a warning) when it was never recorded or no longer kept.
    std::optional<ExposureEntry> readExposure(double timeSeconds);

private:
    std::mutex mutex;
    std::deque<ExposureEntry> entries;
};

// The shortest exposure within the report's limits for which the sensitivity that
// keeps the corrected brightness stays at most the maximum sensitivity, and that
// sensitivity clamped to its limits. The gain model is linear in exposure time
// times (sensitivity minus a fixed offset).
ManualExposure manualExposureFor(const ExposureEntry &frame, const vexolan::AutoExposureOutput &report);

} // namespace internal
} // namespace daiPlugin
} // namespace vexolan

#endif
