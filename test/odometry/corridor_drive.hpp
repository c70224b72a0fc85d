#ifndef VEXOLAN_TEST_ODOMETRY_CORRIDOR_DRIVE_HPP
#define VEXOLAN_TEST_ODOMETRY_CORRIDOR_DRIVE_HPP

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "tools/synthetic/trajectory.hpp"

// A drive down a long corridor: at rest, then speeding up smoothly to 2 m/s
// along world x while the rig, tilted a little, looks ahead to the left and
// swings its heading gently. 60 m take about 33 s.
class CorridorDrive : public synthetic::Trajectory {
public:
    // Seconds at rest before the drive starts.
    static constexpr double restSeconds = 2.0;
    // Seconds from rest to full speed.
    static constexpr double rampSeconds = 3.0;
    // Full speed, metres per second.
    static constexpr double speed = 2.0;

    synthetic::MotionState at(double time) const override {
        synthetic::MotionState state;
        state.time = time;
        const double tau = std::max(0.0, time - restSeconds);
        double s, ds, dds;
        smoothStep(tau / rampSeconds, s, ds, dds);
        // Distance: the integral of the speed profile, half the ramp at full speed.
        const double u = std::min(1.0, tau / rampSeconds);
        const double ramped = rampSeconds * (2.5 * std::pow(u, 4) - 3 * std::pow(u, 5) + std::pow(u, 6));
        const double x = speed * (ramped + std::max(0.0, tau - rampSeconds));
        state.position = Eigen::Vector3d(x, 0, 1.5);
        state.velocity = Eigen::Vector3d(speed * s, 0, 0);
        state.acceleration = Eigen::Vector3d(speed * ds / rampSeconds, 0, 0);

        const double w = 0.4;
        const double amplitude = 0.15;
        const double sine = std::sin(w * tau), cosine = std::cos(w * tau);
        const double yaw = 0.6 + amplitude * s * sine;
        const double yawRate = amplitude * (ds / rampSeconds * sine + s * w * cosine);
        const double yawAcceleration = amplitude * (dds / (rampSeconds * rampSeconds) * sine +
                                                       2 * ds / rampSeconds * w * cosine - s * w * w * sine);
        state.imuToWorld = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() * tilt;
        state.angularVelocity = state.imuToWorld.transpose() * Eigen::Vector3d(0, 0, yawRate);
        state.angularAcceleration = state.imuToWorld.transpose() * Eigen::Vector3d(0, 0, yawAcceleration);
        return state;
    }

private:
    // Quintic smooth step over [0, 1] and its derivatives by u.
    static void smoothStep(double u, double &s, double &ds, double &dds) {
        if (u >= 1) {
            s = 1;
            ds = dds = 0;
            return;
        }
        s = u * u * u * (10 - 15 * u + 6 * u * u);
        ds = 30 * u * u * (1 - 2 * u + u * u);
        dds = 60 * u * (1 - 3 * u + 2 * u * u);
    }

    const Eigen::Matrix3d tilt = (Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX()) *
                                  Eigen::AngleAxisd(-0.03, Eigen::Vector3d::UnitY()))
                                     .toRotationMatrix();
};

#endif
