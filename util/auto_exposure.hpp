#ifndef VEXOLAN_UTIL_AUTO_EXPOSURE_HPP
#define VEXOLAN_UTIL_AUTO_EXPOSURE_HPP

#include <cstdint>
#include <functional>
#include <memory>

#include "util/parameters.hpp"
#include "vexolan/auto_exposure.hpp"

namespace slam {
class DebugPublisher;
}

namespace util {

// Steers a camera's exposure towards a target brightness: the mean of a sparse
// pixel grid drives a damped proportional-integral controller whose
// corrections go to the callback while the brightness lies outside the dead
// band. Frames come from one thread; the callback runs on it.
class AutoExposure {
public:
    using Callback = std::function<void(const vexolan::AutoExposureOutput &)>;

    // Row stride 0: packed rows. May call the callback before it returns.
    virtual void onFrame(double t, int width, int height, const std::uint8_t *pixels, int colorFormat,
        int rowStride, int tag) = 0;
    // The brightness has once come within the dead band; it stays true.
    virtual bool isConverged() const = 0;
    // Kept for the host's debugging; the controller sends nothing to it.
    virtual void setDebugOutput(slam::DebugPublisher *sink) = 0;
    virtual ~AutoExposure() = default;

    // Invalid target brightness, damping factor or grid step are fatal. The
    // callback may be empty.
    static std::unique_ptr<AutoExposure> build(const odometry::Parameters &parameters, Callback callback);

    // Mean of the grid samples inside the border margin, every stride-th pixel
    // of every stride-th row; a colour sample is the integer mean of its first
    // three bytes. 0 when the margins leave no sample. An unsupported colour
    // format is fatal.
    static float measureBrightness(int width, int height, const std::uint8_t *pixels, int colorFormat,
        int rowStride, int border, int stride);
};

} // namespace util

#endif
