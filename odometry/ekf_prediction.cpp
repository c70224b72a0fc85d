#include "odometry/ekf_implementation.hpp"

#include "util/error.hpp"

#include <cmath>

namespace odometry {

void EKFImplementation::predict(double t, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
    // One NaN would reach every state entry through the propagation and never leave.
    if (!std::isfinite(t) || !gyroscope.allFinite() || !accelerometer.allFinite()) {
        VEXOLAN_WARN_ONCE("ignoring an IMU sample with a non-finite time or vector");
        return;
    }
    if (!timeInitialized) {
        timeOrigin = t;
        lastTime = t;
        elapsedTime = 0.0;
        timeInitialized = true;
        return;
    }
    // A stamp that does not advance the clock changes nothing, the clock included:
    // taking an earlier stamp as the reference would count the time between it and
    // the previous one twice and run the filter time backwards.
    if (!(t > lastTime)) return;
    const double dt = t - lastTime;
    lastTime = t;
    elapsedTime = t - timeOrigin;

    const double velocityVariance = parameters.stationaryVelocityVariance;
    const double gyroBiasVariance = parameters.stationaryGyroBiasVariance;
    if (stationary) {
        if (!wasStationary) {
            zeroVelocityApplied = true;
            velocityUpdate(Eigen::Vector3d::Zero(), velocityVariance);
            if (gyroBiasVariance > 0) gyroBiasUpdate(gyroscope, gyroBiasVariance);
            normalizeQuaternions(false);
        }
        if (parameters.stationaryGravityUpdate) {
            // The averages describe a rig that does not move; propagating the mean
            // meanwhile would make them disagree with the state they correct.
            VEXOLAN_CHECK(parameters.stationaryNoMotion, 732);
            if (!wasStationary) {
                stationaryWeight = 0.0;
                stationaryGyroSum.setZero();
                stationaryAccSum.setZero();
            }
            stationaryWeight += dt;
            stationaryGyroSum += dt * gyroscope;
            stationaryAccSum += dt * accelerometer;
            // Forget old samples at the rate the gyroscope bias itself is allowed to drift.
            const double decay = std::exp(-dt * parameters.gyroBiasDecay);
            stationaryWeight *= decay;
            stationaryGyroSum *= decay;
            stationaryAccSum *= decay;
        }
    } else if (wasStationary && stationaryWeight > 0 && parameters.stationaryGravityUpdate) {
        // Tilt first, then the bias, then the velocity, each on the state the one before left.
        gravityUpdate(stationaryAccSum / stationaryWeight, velocityVariance);
        if (gyroBiasVariance > 0) gyroBiasUpdate(stationaryGyroSum / stationaryWeight, gyroBiasVariance);
        zeroVelocityApplied = true;
        velocityUpdate(Eigen::Vector3d::Zero(), velocityVariance);
        normalizeQuaternions(false);
    }
    wasStationary = stationary;

    inertial->propagate(dt, gyroscope, accelerometer, stationary, x, writableCovariance(), layout);
}

void EKFImplementation::setTime(double t) {
    timeOrigin = t;
    lastTime = t;
    elapsedTime = 0.0;
    timeInitialized = true;
}

} // namespace odometry
