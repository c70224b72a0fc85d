#ifndef VEXOLAN_UTIL_TIME_HPP
#define VEXOLAN_UTIL_TIME_HPP

namespace util {

// The steady clock in seconds; only differences are meaningful.
double currentTimeSeconds();

} // namespace util

#endif
