/*
 * Turns the mean brightness of a sparse pixel grid into exposure corrections. build checks the
 * configuration and creates the implementation, whose onFrame drops frames that come too soon,
 * measures the others, updates the error integral and then either calls the callback or marks the
 * controller converged. The integral and the time of the last accepted frame carry over between
 * frames without a lock, so calls to onFrame must not overlap.
 */
#include "util/auto_exposure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "util/error.hpp"
#include "util/timing_statistics.hpp"
#include "vexolan/bitmap.hpp"

namespace util {
namespace {

// Bounds the accumulated error so that a long dark or bright spell cannot wind it up: an error of
// 100 held for a dt of 3 would add 300 but stops at 255.
constexpr float integralClamp = 255.0f;
constexpr float correctionClamp = 255.0f;

// Only formats with one byte per channel are accepted, because measureBrightness sums single
// bytes.
int bytesPerPixel(int colorFormat) {
    switch (static_cast<vexolan::ColorFormat>(colorFormat)) {
    case vexolan::ColorFormat::GRAY: return 1;
    case vexolan::ColorFormat::RGB:
    case vexolan::ColorFormat::BGR: return 3;
    case vexolan::ColorFormat::RGBA:
    case vexolan::ColorFormat::BGRA: return 4;
    default: fatal("Auto-exposure: Unsupported color format: %d", colorFormat);
    }
}

class AutoExposureImpl : public AutoExposure {
public:
    // Keeps a reference to the parameters, which must outlive this object. An integral time of 0
    // or less gives a gain of 0, leaving a purely proportional controller; a time of 2 gives 0.5.
    AutoExposureImpl(const odometry::OdometryParameters &parameters, Callback callback)
        : parameters(parameters), callback(std::move(callback)),
          targetBrightness(static_cast<float>(parameters.aeTargetBrightness)),
          integralGain(parameters.aeIntegralTime > 0 ? 1.0f / parameters.aeIntegralTime : 0.0f) {}

    void onFrame(double t, int width, int height, const std::uint8_t *pixels, int colorFormat, int rowStride,
        int tag) override {
        if (const std::shared_ptr<TimingStatistics> timer = globalTimer(GlobalTimer::AUTO_EXPOSURE))
            timer->nextFrame();
        // The first frame only starts the clock, since there is no interval to integrate over yet.
        // A negative lastTime means no frame so far, so timestamps must not be negative.
        if (lastTime < 0) {
            lastTime = t;
            return;
        }
        const float dt = static_cast<float>(t - lastTime);
        // A dropped frame leaves lastTime alone, so the interval keeps growing: with a minimum of
        // 0.1 and frames 0.04 apart, the third one is measured with dt 0.12.
        if (dt < parameters.aeMinInterval) return;
        lastTime = t;
        const float brightness = measureBrightness(width, height, pixels, colorFormat, rowStride,
            static_cast<int>(parameters.aeBorder), static_cast<int>(parameters.aeStride));

        const float error = targetBrightness - brightness;
        // Updated before the dead band test, so the integral also follows small errors that
        // trigger no correction. A positive error means the image is darker than the target.
        integral = std::clamp(integral + error * dt, -integralClamp, integralClamp);
        if (std::abs(brightness - targetBrightness) > static_cast<float>(parameters.aeTolerance)) {
            if (!callback) return;
            // With target 120, brightness 100, an integral of 10, gain 0.5 and damping 0.5 this is
            // (5 + 20) * 0.5 = 12.5, sent as 13.
            const float correction = std::clamp((integral * integralGain + error) * parameters.aeDampingFactor,
                -correctionClamp, correctionClamp);
            vexolan::AutoExposureOutput output;
            output.correction = static_cast<std::int32_t>(std::round(correction));
            output.brightness = static_cast<std::uint8_t>(brightness);
            output.minExposure = static_cast<std::int32_t>(parameters.aeMinExposure);
            output.maxExposure = static_cast<std::int32_t>(parameters.aeMaxExposure);
            output.minGain = static_cast<std::int32_t>(parameters.aeMinSensitivity);
            output.maxGain = static_cast<std::int32_t>(parameters.aeMaxSensitivity);
            output.time = t;
            output.tag = tag;
            callback(output);
        } else {
            converged = true;
        }
    }

    bool isConverged() const override { return converged; }

    void setDebugOutput(slam::DebugPublisher *sink) override { debugOutput = sink; }

private:
    // Most limits are read through this reference on each frame, while targetBrightness and
    // integralGain are fixed at construction.
    const odometry::OdometryParameters &parameters;
    const Callback callback;
    slam::DebugPublisher *debugOutput = nullptr;
    const float targetBrightness;
    const float integralGain;
    float integral = 0;
    double lastTime = -1;
    bool converged = false;
};

} // namespace

std::unique_ptr<AutoExposure> AutoExposure::build(const odometry::Parameters &parameters, Callback callback) {
    const odometry::OdometryParameters &odometry = parameters.odometry;
    if (odometry.aeTargetBrightness > 255) {
        fatal("Auto-exposure: invalid target brightness value %d (0-255)",
            static_cast<int>(odometry.aeTargetBrightness));
    }
    if (odometry.aeDampingFactor < 0.1f || odometry.aeDampingFactor > 1.0f) {
        fatal("Auto-exposure: aeDampingFactor (%f) must be in interval (0.1, 1.0)",
            static_cast<double>(odometry.aeDampingFactor));
    }
    // A step of 0 would keep the sampling loops from ever advancing.
    if (odometry.aeStride == 0) fatal("Auto-exposure: aeStride must be > 0");
    return std::make_unique<AutoExposureImpl>(odometry, std::move(callback));
}

float AutoExposure::measureBrightness(int width, int height, const std::uint8_t *pixels, int colorFormat,
    int rowStride, int border, int stride) {
    const int bytes = bytesPerPixel(colorFormat);
    // 64-bit, so that the row offset y * rowBytes cannot overflow int on large images.
    const std::int64_t rowBytes = rowStride == 0 ? static_cast<std::int64_t>(width) * bytes : rowStride;
    // The margin is unsigned in the configuration; a negative one passed here reads nothing outside the image.
    const int margin = std::max(border, 0);
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    // With width 100, margin 10 and stride 20 the sampled columns are 10, 30, 50 and 70; 90
    // already belongs to the margin.
    for (int y = margin; y < height - margin; y += stride) {
        const std::uint8_t *row = pixels + y * rowBytes;
        for (int x = margin; x < width - margin; x += stride) {
            const std::uint8_t *pixel = row + static_cast<std::int64_t>(x) * bytes;
            // The sum does not depend on channel order, so RGB and BGR give the same result, and a
            // fourth byte is ignored. Bytes 10, 20 and 31 count as 20.
            sum += bytes == 1 ? pixel[0] : (pixel[0] + pixel[1] + pixel[2]) / 3;
            ++count;
        }
    }
    if (count == 0) return 0.0f;
    return static_cast<float>(sum) / static_cast<float>(count);
}

} // namespace util
