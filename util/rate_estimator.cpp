/*
 * Keeps timestamps in a ring and derives the rate from its two ends.
 */
#include "util/rate_estimator.hpp"

namespace util {

RateEstimator::RateEstimator() : samples(capacity, 0.0) {}

void RateEstimator::add(double t) {
    samples[head] = t;
    head = (head + 1) % capacity;
    if (count < capacity) count++;
}

float RateEstimator::rate() const {
    if (count < 2) return 0;
    const double newest = samples[head == 0 ? capacity - 1 : head - 1];
    // In a full ring, head is at the oldest timestamp.
    const double oldest = count < capacity ? samples[0] : samples[head];
    const double span = newest - oldest;
    if (span <= 0) return 0;
    // Counts intervals: 5 timestamps over 2 s give 2.
    return static_cast<float>(static_cast<double>(count - 1) / span);
}

} // namespace util
