#ifndef VEXOLAN_TEST_TOOLS_IMU_INTEGRATION_HPP
#define VEXOLAN_TEST_TOOLS_IMU_INTEGRATION_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace test_tools {

// An IMU pose and velocity in a z-up world.
struct InertialState {
    Eigen::Quaterniond imuToWorld = Eigen::Quaterniond::Identity();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// One reading: specific force (m/s²) and angular rate (rad/s), IMU frame.
struct Reading {
    Eigen::Vector3d acc;
    Eigen::Vector3d gyro;
};

// Dead reckoning independent of the generator's own formulas: classical
// fourth-order Runge-Kutta over steps of two sample intervals, with the middle
// sample as the mid-point value, so the error falls as dt⁴ and any remaining
// drift comes from the readings themselves.
inline InertialState integrate(const InertialState &start, const std::vector<Reading> &readings, double dt,
    double gravity) {
    struct Rate {
        Eigen::Vector4d quaternion;
        Eigen::Vector3d velocity;
        Eigen::Vector3d position;
    };
    struct Values {
        Eigen::Vector4d quaternion;  // w, x, y, z
        Eigen::Vector3d velocity;
        Eigen::Vector3d position;
        Values plus(const Rate &rate, double h) const {
            return {quaternion + h * rate.quaternion, velocity + h * rate.velocity, position + h * rate.position};
        }
    };
    const Eigen::Vector3d g(0, 0, -gravity);
    auto derivative = [&](const Values &y, const Reading &reading) {
        const Eigen::Quaterniond q(y.quaternion[0], y.quaternion[1], y.quaternion[2], y.quaternion[3]);
        const Eigen::Quaterniond omega(0, reading.gyro.x(), reading.gyro.y(), reading.gyro.z());
        const Eigen::Quaterniond qDot = q * omega;
        Rate rate;
        rate.quaternion = 0.5 * Eigen::Vector4d(qDot.w(), qDot.x(), qDot.y(), qDot.z());
        rate.velocity = q.normalized() * reading.acc + g;
        rate.position = y.velocity;
        return rate;
    };
    Values y{Eigen::Vector4d(start.imuToWorld.w(), start.imuToWorld.x(), start.imuToWorld.y(), start.imuToWorld.z()),
        start.velocity, start.position};
    const double h = 2 * dt;
    for (std::size_t k = 0; k + 2 < readings.size(); k += 2) {
        const Rate k1 = derivative(y, readings[k]);
        const Rate k2 = derivative(y.plus(k1, h / 2), readings[k + 1]);
        const Rate k3 = derivative(y.plus(k2, h / 2), readings[k + 1]);
        const Rate k4 = derivative(y.plus(k3, h), readings[k + 2]);
        y.quaternion += h / 6 * (k1.quaternion + 2 * k2.quaternion + 2 * k3.quaternion + k4.quaternion);
        y.velocity += h / 6 * (k1.velocity + 2 * k2.velocity + 2 * k3.velocity + k4.velocity);
        y.position += h / 6 * (k1.position + 2 * k2.position + 2 * k3.position + k4.position);
        y.quaternion.normalize();
    }
    InertialState end;
    end.imuToWorld = Eigen::Quaterniond(y.quaternion[0], y.quaternion[1], y.quaternion[2], y.quaternion[3]);
    end.velocity = y.velocity;
    end.position = y.position;
    return end;
}

// Point readings at the sample times from recorded samples that are interval
// means: sample 0 is the reading at its instant and sample k > 0 the mean over
// ((k - 1) dt, k dt]. The value at a boundary between two intervals follows
// from the four means around it to fourth order; the last two samples have no
// two neighbours after them and give no point reading.
inline std::vector<Reading> pointReadings(const std::vector<Reading> &samples) {
    std::vector<Reading> points;
    if (samples.size() < 3) return points;
    points.push_back(samples[0]);
    for (std::size_t k = 1; k + 2 < samples.size(); ++k) {
        // Before the first interval the instantaneous first sample stands in for a mean.
        const Reading &before = samples[k - 1], &left = samples[k], &right = samples[k + 1], &after = samples[k + 2];
        points.push_back({(7 * (left.acc + right.acc) - (before.acc + after.acc)) / 12,
            (7 * (left.gyro + right.gyro) - (before.gyro + after.gyro)) / 12});
    }
    return points;
}

// The time the integration above reaches: readings are used in pairs of intervals.
inline double integratedSpan(std::size_t readingCount, double dt) {
    return readingCount < 3 ? 0.0 : 2.0 * ((readingCount - 1) / 2) * dt;
}

} // namespace test_tools

#endif
