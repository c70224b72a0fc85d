#ifndef VEXOLAN_UTIL_CHI_SQUARE_HPP
#define VEXOLAN_UTIL_CHI_SQUARE_HPP

#include <array>
#include <cstddef>

namespace util {

constexpr std::size_t CHI_SQUARE_TABLE_SIZE = 201;

// Entry k is the 0.95 quantile of the chi-square distribution with k degrees
// of freedom (entry 0 is 0): the gate on a squared Mahalanobis distance of a
// k-dimensional measurement.
extern const std::array<double, CHI_SQUARE_TABLE_SIZE> chiSquareQuantiles95;

} // namespace util

#endif
