#ifndef VEXOLAN_TOOLS_SYNTHETIC_IMU_SIMULATOR_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_IMU_SIMULATOR_HPP

#include "tools/synthetic/random.hpp"
#include "tools/synthetic/trajectory.hpp"

#include <Eigen/Core>

#include <cstdint>

namespace synthetic {

// IMU error levels, in the meaning the filter gives its keys of the same names
// (`accNoise`, `gyroNoise`, `accBiasNoise`, `gyroBiasNoise`), so a recording can
// tell the filter the truth.
struct ImuNoise {
    // Standard deviation of one accelerometer sample, m/s².
    double accNoise = 0;
    // Standard deviation of one gyroscope sample, rad/s.
    double gyroNoise = 0;
    // Accelerometer bias random walk, m/s² per √s.
    double accBiasNoise = 0;
    // Gyroscope bias random walk, rad/s per √s.
    double gyroBiasNoise = 0;
};

// One IMU reading with the biases that went into it.
struct ImuSample {
    // Seconds.
    double time = 0;
    // Specific force (acceleration minus gravity), IMU frame, m/s².
    Eigen::Vector3d acc = Eigen::Vector3d::Zero();
    // Angular rate, IMU frame, rad/s.
    Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
    // Accelerometer bias included in `acc`.
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    // Gyroscope bias included in `gyro`.
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
};

// Samples an IMU that moves along a trajectory: exact readings plus white noise
// and biases that start at zero and walk randomly between samples.
class ImuSimulator {
public:
    // `gravity` is the magnitude in m/s²; world z points up.
    ImuSimulator(const Trajectory &trajectory, double gravity, const ImuNoise &noise, std::uint32_t seed);

    // The reading at `time`; times must increase from call to call, since the
    // biases walk over the interval since the previous call.
    ImuSample sample(double time);

    // The noise-free reading of a motion state.
    static void exactReading(const MotionState &state, double gravity, Eigen::Vector3d &acc, Eigen::Vector3d &gyro);

private:
    Eigen::Vector3d normalVector();

    const Trajectory &trajectory;
    double gravity;
    ImuNoise noise;
    RandomSource random;
    // Time of the previous sample; negative infinity before the first.
    double lastTime;
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
};

} // namespace synthetic

#endif
