#ifndef VEXOLAN_ODOMETRY_TRACKING_QUALITY_HPP
#define VEXOLAN_ODOMETRY_TRACKING_QUALITY_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace odometry {

struct Parameters;

// A ring of good (1) and bad (0) frame ratings.
class QualityWindow {
public:
    // A capacity of 0 is a fatal internal check.
    explicit QualityWindow(std::uint64_t capacity);
    void push(float rating);
    // Fraction of good ratings among the stored ones; 0 when empty.
    float mean() const;
    std::uint64_t getCount() const { return count; }
    std::uint64_t getCapacity() const { return capacity; }

private:
    std::vector<float> values;
    std::uint64_t writeIndex = 0;
    std::uint64_t count = 0;
    std::uint64_t capacity;
};

// Rates each update frame from the visual update's outcome and turns the
// fractions of good frames over a long and a short window into the tracking
// state: INIT, TRACKING, DEGRADED or LOST.
struct TrackingQualityEstimator {
    virtual ~TrackingQualityEstimator();
    // 0 initialising, 2 tracking (also degraded), 3 lost.
    virtual int getTrackingStatus() const = 0;
    // True only in TRACKING.
    virtual bool isTracking() const = 0;
    // One update frame at time t (seconds): counts[0] tracks attempted,
    // counts[1] applied; forceGood rates the frame good regardless.
    virtual void update(bool forceGood, const int counts[2], double t) = 0;
    // "INIT", "" (tracking), "DEGRADED" or "LOST".
    virtual std::string getStateName() const = 0;

    // Window sizes come from the frame rate (30 when not given) over frameStride;
    // the record must outlive the estimator. A frameStride below 1 is fatal.
    static std::unique_ptr<TrackingQualityEstimator> build(const Parameters &parameters);
};

} // namespace odometry

#endif
