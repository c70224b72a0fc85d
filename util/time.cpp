/*
 * Reads the monotonic clock and converts whole nanoseconds into fractional seconds.
 */
#include "util/time.hpp"

#include <chrono>

namespace util {

double currentTimeSeconds() {
    const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 1e9;
}

} // namespace util
