/*
 * Turns a trajectory into IMU readings: the noise-free motion is evaluated first, then the biases
 * and white noise are added on top. Sampling is stateful. The previous time, the walking biases
 * and the random stream carry over from call to call, so a reading depends on the seed and on all
 * the times asked for before it. The trajectory is kept by reference and must outlive the
 * simulator.
 */
#include "tools/synthetic/imu_simulator.hpp"

#include <cmath>
#include <limits>

namespace synthetic {

ImuSimulator::ImuSimulator(
    const Trajectory &trajectory, double gravity, const ImuNoise &noise, std::uint32_t seed, ImuSampling sampling)
    : trajectory(trajectory), gravity(gravity), noise(noise), sampling(sampling), random(seed),
      lastTime(-std::numeric_limits<double>::infinity()), accBias(noise.accBiasStart), gyroBias(noise.gyroBiasStart) {}

void ImuSimulator::exactReading(
    const MotionState &state, double gravity, Eigen::Vector3d &acc, Eigen::Vector3d &gyro) {
    // An accelerometer at rest reads +gravity upwards: it measures a - g with g = (0, 0, -gravity).
    const Eigen::Vector3d specificForce = state.acceleration + Eigen::Vector3d(0, 0, gravity);
    // The transpose inverts the rotation and so takes the world vector into the IMU frame.
    acc = state.imuToWorld.transpose() * specificForce;
    gyro = state.angularVelocity;
}

Eigen::Vector3d ImuSimulator::normalVector() {
    // Named locals fix the order of the draws. Inside the constructor call the order would be up
    // to the compiler, and a seed could give swapped components.
    const double x = random.normal();
    const double y = random.normal();
    const double z = random.normal();
    return Eigen::Vector3d(x, y, z);
}

void ImuSimulator::meanReading(double begin, double end, Eigen::Vector3d &acc, Eigen::Vector3d &gyro) const {
    // Four-point Gauss-Legendre quadrature: exact for polynomials of degree
    // seven, far below noise for the trajectory's smooth waves over one interval.
    static const double nodes[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563,
        0.8611363115940526};
    static const double weights[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
        0.3478548451374538};
    acc.setZero();
    gyro.setZero();
    for (int i = 0; i < 4; ++i) {
        Eigen::Vector3d a, w;
        // Maps the nodes from [-1, 1] to [begin, end]: for 0 to 0.01 s the first falls at about
        // 0.0007 s. The weights sum to 2, so the factor 0.5 below makes the sum a mean.
        exactReading(trajectory.at(0.5 * (begin + end) + 0.5 * (end - begin) * nodes[i]), gravity, a, w);
        acc += 0.5 * weights[i] * a;
        gyro += 0.5 * weights[i] * w;
    }
}

ImuSample ImuSimulator::sample(double time) {
    ImuSample out;
    out.time = time;
    if (std::isfinite(lastTime) && time > lastTime) {
        // A random walk's deviation grows with the root of time, so the sample rate does not
        // matter: four steps of 0.25 s add the same variance as one of 1 s.
        const double root = std::sqrt(time - lastTime);
        if (noise.accBiasNoise > 0) accBias += noise.accBiasNoise * root * normalVector();
        if (noise.gyroBiasNoise > 0) gyroBias += noise.gyroBiasNoise * root * normalVector();
    }
    // The first sample has no interval before it; a begin of minus infinity would make the nodes
    // non-finite.
    if (std::isfinite(lastTime) && time > lastTime && sampling == ImuSampling::PeriodMean) {
        meanReading(lastTime, time, out.acc, out.gyro);
    } else {
        exactReading(trajectory.at(time), gravity, out.acc, out.gyro);
    }
    lastTime = time;

    out.accBias = accBias;
    out.gyroBias = gyroBias;
    out.acc += accBias;
    out.gyro += gyroBias;
    if (noise.accNoise > 0) out.acc += noise.accNoise * normalVector();
    if (noise.gyroNoise > 0) out.gyro += noise.gyroNoise * normalVector();
    return out;
}

} // namespace synthetic
