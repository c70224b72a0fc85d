#include "odometry/stationary_imu_detector.hpp"

#include "util/parameters.hpp"

#include <cmath>
#include <limits>

namespace odometry {
namespace {

// The configured length truncated toward zero; 0 for a value that is not finite,
// below 1 or too large for an int, which would otherwise be undefined to convert.
int windowLengthOf(double configured) {
    if (!(configured >= 1 && configured < static_cast<double>(std::numeric_limits<int>::max()))) return 0;
    return static_cast<int>(configured);
}

} // namespace

StationaryImuDetector::AxisWindow::AxisWindow(int length)
    : windowLength(length), levels(static_cast<std::size_t>(length)), increments(static_cast<std::size_t>(length)) {}

void StationaryImuDetector::AxisWindow::push(double value) {
    if (windowLength <= 0) return;
    if (writePosition == -1) {
        previousValue = value;
        writePosition = 0;
        return;
    }
    if (filled < windowLength) ++filled;
    levels[static_cast<std::size_t>(writePosition)] = previousValue;
    increments[static_cast<std::size_t>(writePosition)] = value - previousValue;
    if (++writePosition == windowLength) writePosition = 0;
    previousValue = value;
    if (filled == windowLength) computeStatistics();
}

void StationaryImuDetector::AxisWindow::computeStatistics() {
    // The order of the pairs in the ring does not matter to a regression.
    const double count = windowLength;
    double sumX = 0, sumY = 0;
    for (int i = 0; i < windowLength; ++i) {
        sumX += levels[static_cast<std::size_t>(i)];
        sumY += increments[static_cast<std::size_t>(i)];
    }
    const double meanX = sumX / count, meanY = sumY / count;
    double sxy = 0, sxx = 0;
    for (int i = 0; i < windowLength; ++i) {
        const double dx = levels[static_cast<std::size_t>(i)] - meanX;
        sxy += dx * (increments[static_cast<std::size_t>(i)] - meanY);
        sxx += dx * dx;
    }
    // A constant signal gives sxx = 0 and a slope that is not a number: never stationary.
    slope = sxy / sxx;
    const double intercept = meanY - slope * meanX;
    double squaredResiduals = 0;
    for (int i = 0; i < windowLength; ++i) {
        const double r = increments[static_cast<std::size_t>(i)]
            - (slope * levels[static_cast<std::size_t>(i)] + intercept);
        squaredResiduals += r * r;
    }
    const double residualVariance = squaredResiduals / (count - 2);
    slopeStandardError = std::sqrt(residualVariance / sxx);
    standardDeviation = std::sqrt(sxx / (count - 1));
}

StationaryImuDetector::StationaryImuDetector(const OdometryParameters &parameters)
    : parameters(parameters),
      windows{AxisWindow(windowLengthOf(parameters.stationarityWindow)),
          AxisWindow(windowLengthOf(parameters.stationarityWindow)),
          AxisWindow(windowLengthOf(parameters.stationarityWindow))} {}

void StationaryImuDetector::push(const Eigen::Vector3d &accelerometer) {
    for (int axis = 0; axis < 3; ++axis) windows[static_cast<std::size_t>(axis)].push(accelerometer(axis));
}

bool StationaryImuDetector::isStationary() const {
    for (const AxisWindow &window : windows)
        if (!window.full()) return false;
    // Strict comparisons, written so that a statistic that is not a number fails them.
    for (const AxisWindow &window : windows)
        if (!(window.slope / window.slopeStandardError < parameters.stationaritySlopeThreshold)) return false;
    for (const AxisWindow &window : windows)
        if (!(window.standardDeviation < parameters.stationarityStdThreshold)) return false;
    return true;
}

} // namespace odometry
