#ifndef VEXOLAN_ODOMETRY_STATIONARY_IMU_DETECTOR_HPP
#define VEXOLAN_ODOMETRY_STATIONARY_IMU_DETECTOR_HPP

#include <Eigen/Core>

#include <array>
#include <vector>

namespace odometry {

struct OdometryParameters;

// Decides from the latest accelerometer samples alone whether the rig stands still.
// Per axis it regresses each sample-to-sample increment on the sample before it (a
// unit-root test with a constant): a signal that fluctuates about a fixed level
// gives a slope near -1 with a small standard error, a drifting one does not. The
// samples must also spread little.
class StationaryImuDetector {
public:
    // The window of one accelerometer axis: the last N (level, increment) pairs in a
    // ring, and their statistics once the ring is full.
    struct AxisWindow {
        // N; 0 when the configured length is unusable, and then the window stores nothing.
        int windowLength;
        // The last value pushed.
        double previousValue = 0;
        // The value before each stored increment (the regressor).
        std::vector<double> levels;
        // The stored increments (the response).
        std::vector<double> increments;
        // Number of slots holding data, 0 to N.
        int filled = 0;
        // Slot of the next pair; -1 until the first value arrives.
        int writePosition = -1;
        // Least-squares slope of the increments on the levels.
        double slope = 0;
        double slopeStandardError = 0;
        // Sample standard deviation of the stored levels.
        double standardDeviation = 0;

        explicit AxisWindow(int windowLength);
        void push(double value);
        // The window has N pairs.
        bool full() const { return windowLength > 0 && filled == windowLength; }

    private:
        void computeStatistics();
    };

    // The window length is read now, truncated toward zero; the thresholds at each test.
    // A length that is not finite or below 1 gives a detector that never answers stationary.
    explicit StationaryImuDetector(const OdometryParameters &parameters);

    // Adds one accelerometer sample, m/s^2.
    void push(const Eigen::Vector3d &accelerometer);
    // Every axis has a strongly negative slope t-statistic and a small spread.
    bool isStationary() const;

    // The x, y and z windows.
    const std::array<AxisWindow, 3> &getWindows() const { return windows; }

private:
    // Must outlive the detector.
    const OdometryParameters &parameters;
    std::array<AxisWindow, 3> windows;
};

} // namespace odometry

#endif
