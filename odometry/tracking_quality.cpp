/*
 * Judges how well tracking goes from the counts of each visual update. A call to update rates the
 * frame good or bad, pushes the rating into both windows, lets the short one lift the state to
 * TRACKING, and then lets the long one settle it. The long window can therefore lower the state,
 * or overrule a rise made in the same call.
 */
#include "odometry/tracking_quality.hpp"

#include "util/error.hpp"
#include "util/parameters.hpp"

namespace odometry {

QualityWindow::QualityWindow(std::uint64_t capacity) : capacity(capacity) {
    // push takes the write index modulo capacity, so 0 would divide by zero.
    VEXOLAN_CHECK(capacity > 0, 168);
    values.assign(capacity, 0.0f);
}

void QualityWindow::push(float rating) {
    values[writeIndex] = rating;
    writeIndex = (writeIndex + 1) % capacity;
    if (count < capacity) ++count;
}

float QualityWindow::mean() const {
    if (count == 0) return 0.0f;
    float sum = 0.0f;
    // Until the ring is full, slots 0 to count - 1 hold the data; afterwards all of them do, and
    // the sum needs no order.
    for (std::uint64_t i = 0; i < count; ++i) sum += values[i];
    return sum / static_cast<float>(count);
}

TrackingQualityEstimator::~TrackingQualityEstimator() = default;

namespace {

enum State { INIT = 0, TRACKING = 1, DEGRADED = 2, LOST = 3 };

std::uint64_t windowCapacity(const OdometryParameters &odometry, double fps, float seconds) {
    const auto capacity =
        static_cast<std::uint64_t>(fps / odometry.frameStride * static_cast<double>(seconds));
    // At 30 fps, a stride of 3 and 2 seconds, the capacity is 30 / 3 * 2 = 20. A result that
    // truncates to 0 becomes 1, since QualityWindow rejects 0.
    return capacity == 0 ? 1 : capacity;
}

class TrackingQualityEstimatorImpl : public TrackingQualityEstimator {
public:
    TrackingQualityEstimatorImpl(const Parameters &parameters, double fps)
        : parameters(parameters),
          longWindow(windowCapacity(parameters.odometry, fps, parameters.odometry.trackingQualityLongWindow)),
          shortWindow(windowCapacity(parameters.odometry, fps, parameters.odometry.trackingQualityShortWindow)) {}

    int getTrackingStatus() const override {
        switch (state) {
        case INIT: return 0;
        case TRACKING:
        case DEGRADED: return 2;
        case LOST: return 3;
        default: util::fatal("invalid state %d", state);
        }
    }

    bool isTracking() const override { return state == TRACKING; }

    std::string getStateName() const override {
        switch (state) {
        case INIT: return "INIT";
        case TRACKING: return "";
        case DEGRADED: return "DEGRADED";
        case LOST: return "LOST";
        default: util::fatal("invalid state %d", state);
        }
    }

    void update(bool forceGood, const int counts[2], double t) override {
        const OdometryParameters &p = parameters.odometry;
        const auto attempted = static_cast<float>(counts[0]);
        const auto applied = static_cast<float>(counts[1]);
        // With the three parameters at 20, 0.5 and 0.5, a frame with 30 attempted and 18 applied
        // is good: 18 >= 10, and 15 > 12 failures. With nothing attempted the second test is 0 >
        // 0, so only forceGood makes the frame good.
        const bool good = forceGood ||
            (applied >= static_cast<float>(p.maxSuccessfulVisualUpdates) * p.goodFrameMinUpdateFraction &&
                attempted * p.goodFrameMinUsedFraction > attempted - applied);
        if (!started) {
            started = true;
            startTime = t + static_cast<double>(p.trackingQualityMinTime);
        }
        longWindow.push(good ? 1.0f : 0.0f);
        shortWindow.push(good ? 1.0f : 0.0f);

        // The state before this call, still needed below after the short window may have raised
        // it.
        const int entry = state;
        if (entry != TRACKING) {
            const float threshold = entry == INIT ? p.trackingQualityStartThreshold : p.trackingQualityRecoverThreshold;
            const bool passes =
                static_cast<float>(shortWindow.getCount()) >=
                    static_cast<float>(shortWindow.getCapacity()) * p.trackingQualityFill &&
                shortWindow.mean() >= threshold && t > startTime;
            if (passes) {
                state = TRACKING;
            } else if (entry != DEGRADED) {
                // INIT and LOST stay as they are until the short window passes; DEGRADED goes on,
                // as the long window alone may lift or lower it.
                return;
            }
        }
        // Up to half full, the long window has no say: of 20 slots, 11 must be filled.
        if (!(static_cast<double>(longWindow.getCount()) > static_cast<double>(longWindow.getCapacity()) * 0.5))
            return;
        const float m = longWindow.mean();
        if (m < p.trackingQualityLostThreshold) {
            state = LOST;
        } else if (m < p.trackingQualityDegradedThreshold) {
            // A mean in this middle range undoes a rise from INIT or LOST made above, putting the
            // old state back.
            state = entry == TRACKING || entry == DEGRADED ? DEGRADED : entry;
        } else {
            state = TRACKING;
        }
    }

private:
    const Parameters &parameters;
    QualityWindow longWindow;
    QualityWindow shortWindow;
    int state = INIT;
    bool started = false;
    // The short window may raise the state only after this time, seconds.
    double startTime = 0;
};

} // namespace

std::unique_ptr<TrackingQualityEstimator> TrackingQualityEstimator::build(const Parameters &parameters) {
    // Checked before the constructor divides by frameStride.
    if (parameters.odometry.frameStride < 1)
        util::fatal("frameStride must be at least 1, got %d", parameters.odometry.frameStride);
    const double rate = parameters.tracker.targetFrameRate;
    return std::make_unique<TrackingQualityEstimatorImpl>(parameters, rate > 0 ? rate : 30.0);
}

} // namespace odometry
