#include "tools/synthetic/imu_simulator.hpp"

#include <cmath>
#include <limits>

namespace synthetic {

ImuSimulator::ImuSimulator(const Trajectory &trajectory, double gravity, const ImuNoise &noise, std::uint32_t seed)
    : trajectory(trajectory), gravity(gravity), noise(noise), random(seed),
      lastTime(-std::numeric_limits<double>::infinity()) {}

void ImuSimulator::exactReading(
    const MotionState &state, double gravity, Eigen::Vector3d &acc, Eigen::Vector3d &gyro) {
    // An accelerometer at rest reads +gravity upwards: it measures a - g with g = (0, 0, -gravity).
    const Eigen::Vector3d specificForce = state.acceleration + Eigen::Vector3d(0, 0, gravity);
    acc = state.imuToWorld.transpose() * specificForce;
    gyro = state.angularVelocity;
}

Eigen::Vector3d ImuSimulator::normalVector() {
    const double x = random.normal();
    const double y = random.normal();
    const double z = random.normal();
    return Eigen::Vector3d(x, y, z);
}

ImuSample ImuSimulator::sample(double time) {
    if (std::isfinite(lastTime) && time > lastTime) {
        const double root = std::sqrt(time - lastTime);
        if (noise.accBiasNoise > 0) accBias += noise.accBiasNoise * root * normalVector();
        if (noise.gyroBiasNoise > 0) gyroBias += noise.gyroBiasNoise * root * normalVector();
    }
    lastTime = time;

    ImuSample out;
    out.time = time;
    exactReading(trajectory.at(time), gravity, out.acc, out.gyro);
    out.accBias = accBias;
    out.gyroBias = gyroBias;
    out.acc += accBias;
    out.gyro += gyroBias;
    if (noise.accNoise > 0) out.acc += noise.accNoise * normalVector();
    if (noise.gyroNoise > 0) out.gyro += noise.gyroNoise * normalVector();
    return out;
}

} // namespace synthetic
