#ifndef VEXOLAN_UTIL_RATE_ESTIMATOR_HPP
#define VEXOLAN_UTIL_RATE_ESTIMATOR_HPP

#include <cstddef>
#include <vector>

namespace util {

// Estimates an input rate from a ring of the last timestamps. Not locked: its
// owner serialises the calls.
class RateEstimator {
public:
    RateEstimator();
    // Appends a timestamp in seconds, overwriting the oldest when the ring is full.
    void add(double t);
    // Events per second over the held timestamps; 0 with fewer than two or a
    // span that is not positive.
    float rate() const;

private:
    static constexpr std::size_t capacity = 15;
    // The ring of timestamps, zero-filled when built.
    std::vector<double> samples;
    // Index at which the next timestamp is written.
    std::size_t head = 0;
    // Number of valid timestamps, at most capacity.
    std::size_t count = 0;
};

} // namespace util

#endif
