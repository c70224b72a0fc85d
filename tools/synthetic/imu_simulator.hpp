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
    // Biases at the first sample, from which the walks start: the constant
    // offsets that a real IMU's factory calibration leaves, m/s² and rad/s.
    Eigen::Vector3d accBiasStart = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroBiasStart = Eigen::Vector3d::Zero();
};

// How an IMU turns the motion into a sample.
enum class ImuSampling {
    // The mean over the period since the previous sample, as an IMU that
    // integrates over its output period reports it.
    PeriodMean,
    // The reading at the sample's instant, as an IMU without an anti-alias
    // filter takes it: motion faster than half the sample rate aliases into
    // slower signals that no motion of the rig explains.
    Instant,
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

// Samples an IMU that moves along a trajectory: each reading is the mean
// specific force and angular rate over the interval since the previous sample,
// as an IMU that integrates over its output period reports them (the first is
// the reading at its instant), plus white noise and biases that start at the
// noise record's starting values and walk randomly between samples. Filters
// that hold each sample over the interval it ends then see the motion without
// a lag of half an interval.
class ImuSimulator {
public:
    // `gravity` is the magnitude in m/s²; world z points up.
    ImuSimulator(const Trajectory &trajectory, double gravity, const ImuNoise &noise, std::uint32_t seed,
        ImuSampling sampling = ImuSampling::PeriodMean);

    // The reading at `time` (over the interval since the previous call when
    // sampling period means); times must increase from call to call.
    ImuSample sample(double time);

    // The noise-free reading of a motion state.
    static void exactReading(const MotionState &state, double gravity, Eigen::Vector3d &acc, Eigen::Vector3d &gyro);

    // The noise-free mean reading over [begin, end].
    void meanReading(double begin, double end, Eigen::Vector3d &acc, Eigen::Vector3d &gyro) const;

private:
    Eigen::Vector3d normalVector();

    const Trajectory &trajectory;
    double gravity;
    ImuNoise noise;
    ImuSampling sampling;
    RandomSource random;
    // Time of the previous sample; negative infinity before the first.
    double lastTime;
    Eigen::Vector3d accBias;
    Eigen::Vector3d gyroBias;
};

} // namespace synthetic

#endif
