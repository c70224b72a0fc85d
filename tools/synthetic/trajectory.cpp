#include "tools/synthetic/trajectory.hpp"

#include "tools/synthetic/random.hpp"

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <vector>

namespace synthetic {

Trajectory::~Trajectory() = default;

namespace {

// One term A sin(ω τ + φ) of a signal, τ counted from the start of the motion.
struct Wave {
    double amplitude;
    double angularFrequency;
    double phase;
};

// A scalar and its first two time derivatives.
struct Scalar {
    double value = 0;
    double rate = 0;
    double acceleration = 0;
};

// base + s(τ) Σ waves, where s is the quintic smooth step from 0 to 1 over the
// fade: its first and second derivatives vanish at both ends, so the motion
// leaves rest with continuous velocity and acceleration.
class FadedSignal {
public:
    FadedSignal(double base, std::vector<Wave> waves) : base(base), waves(std::move(waves)) {}

    Scalar evaluate(double tau, double fadeSeconds) const {
        Scalar out;
        out.value = base;
        if (tau <= 0) return out;
        double m = 0, dm = 0, ddm = 0;
        for (const Wave &w : waves) {
            const double angle = w.angularFrequency * tau + w.phase;
            m += w.amplitude * std::sin(angle);
            dm += w.amplitude * w.angularFrequency * std::cos(angle);
            ddm -= w.amplitude * w.angularFrequency * w.angularFrequency * std::sin(angle);
        }
        double s = 1, ds = 0, dds = 0;
        if (tau < fadeSeconds) {
            const double x = tau / fadeSeconds;
            s = x * x * x * (10 - 15 * x + 6 * x * x);
            ds = 30 * x * x * (1 - 2 * x + x * x) / fadeSeconds;
            dds = 60 * x * (1 - 3 * x + 2 * x * x) / (fadeSeconds * fadeSeconds);
        }
        out.value = base + s * m;
        out.rate = ds * m + s * dm;
        out.acceleration = dds * m + 2 * ds * dm + s * ddm;
        return out;
    }

private:
    double base;
    std::vector<Wave> waves;
};

// A rotation given by z-y-x Euler angles, with its rate and angular acceleration in the world frame.
struct EulerMotion {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d worldRate;
    Eigen::Vector3d worldAcceleration;
};

EulerMotion eulerMotion(const Scalar &yaw, const Scalar &pitch, const Scalar &roll) {
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(yaw.value, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d Ry = Eigen::AngleAxisd(pitch.value, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Matrix3d Rx = Eigen::AngleAxisd(roll.value, Eigen::Vector3d::UnitX()).toRotationMatrix();
    EulerMotion motion;
    motion.rotation = Rz * Ry * Rx;
    // The world-frame rates of the three Euler axes: z, then the y axis turned
    // by yaw, then the x axis turned by yaw and pitch.
    const Eigen::Vector3d zAxis = Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d yAxis = Rz.col(1);
    const Eigen::Vector3d xAxis = Rz * Ry.col(0);
    const Eigen::Vector3d yawPitchRate = yaw.rate * zAxis + pitch.rate * yAxis;
    motion.worldRate = yawPitchRate + roll.rate * xAxis;
    // Each axis turns with the rotations applied before it: d(yAxis)/dt =
    // yawRate z × yAxis and d(xAxis)/dt = yawPitchRate × xAxis.
    motion.worldAcceleration = yaw.acceleration * zAxis + pitch.acceleration * yAxis +
        pitch.rate * (yaw.rate * zAxis).cross(yAxis) + roll.acceleration * xAxis +
        roll.rate * yawPitchRate.cross(xAxis);
    return motion;
}

class HandHeldTrajectory : public Trajectory {
public:
    HandHeldTrajectory(const Eigen::Vector3d &centre, double restSeconds)
        : restSeconds(restSeconds),
          // Slow sweeps carry the rig across the room; the faster, smaller terms
          // are the shake of a hand, which excites the accelerometer.
          position{{
              FadedSignal(centre.x(), {{1.38, 0.55, 0.0}, {0.1, 2.9, 1.0}}),
              FadedSignal(centre.y(), {{1.05, 0.75, 1.3}, {0.08, 3.7, 0.4}}),
              FadedSignal(centre.z(), {{0.25, 0.9, 2.0}, {0.05, 4.3, 2.5}}),
          }},
          // Yaw, pitch and roll (z-y-x Euler angles); the start is tilted and
          // turned so that no axis of the IMU starts aligned with the world.
          euler{{
              FadedSignal(0.3, {{0.85, 0.32, 0.5}, {0.29, 2.1, 0.0}, {0.075, 5.3, 1.1}}),
              FadedSignal(0.05, {{0.26, 1.15, 0.3}, {0.07, 4.9, 2.2}}),
              FadedSignal(-0.04, {{0.23, 1.45, 1.8}, {0.06, 6.1, 0.7}}),
          }} {}

    MotionState at(double time) const override {
        const double tau = time - restSeconds;
        MotionState state;
        state.time = time;
        for (int i = 0; i < 3; ++i) {
            const Scalar p = position[i].evaluate(tau, fadeSeconds);
            state.position[i] = p.value;
            state.velocity[i] = p.rate;
            state.acceleration[i] = p.acceleration;
        }
        const Scalar yaw = euler[0].evaluate(tau, fadeSeconds);
        const Scalar pitch = euler[1].evaluate(tau, fadeSeconds);
        const Scalar roll = euler[2].evaluate(tau, fadeSeconds);

        const EulerMotion motion = eulerMotion(yaw, pitch, roll);
        state.imuToWorld = motion.rotation;
        // d(Rᵀ ω_world)/dt = Rᵀ dω_world/dt, since the other term is Rᵀ (ω_world × ω_world).
        state.angularVelocity = state.imuToWorld.transpose() * motion.worldRate;
        state.angularAcceleration = state.imuToWorld.transpose() * motion.worldAcceleration;
        return state;
    }

private:
    // Seconds over which the motion fades in after the rest.
    static constexpr double fadeSeconds = 2.0;
    double restSeconds;
    std::array<FadedSignal, 3> position;
    std::array<FadedSignal, 3> euler;
};

// Σ a sin(ω t + φ) and its derivatives, from t = 0 on: no fade, the sway has no start.
Scalar waveSum(const std::vector<Wave> &waves, double t) {
    Scalar out;
    for (const Wave &w : waves) {
        const double angle = w.angularFrequency * t + w.phase;
        out.value += w.amplitude * std::sin(angle);
        out.rate += w.amplitude * w.angularFrequency * std::cos(angle);
        out.acceleration -= w.amplitude * w.angularFrequency * w.angularFrequency * std::sin(angle);
    }
    return out;
}

// Turns a motion state by a further rotation E in the world: R' = E R, so the
// world rate is ω_E + E ω_R, and its derivative α_E + ω_E × (E ω_R) + E α_R.
void turn(const EulerMotion &extra, MotionState &state) {
    const Eigen::Vector3d baseRate = extra.rotation * (state.imuToWorld * state.angularVelocity);
    const Eigen::Vector3d baseAcceleration = extra.rotation * (state.imuToWorld * state.angularAcceleration);
    state.imuToWorld = extra.rotation * state.imuToWorld;
    const Eigen::Vector3d worldRate = extra.worldRate + baseRate;
    const Eigen::Vector3d worldAcceleration =
        extra.worldAcceleration + extra.worldRate.cross(baseRate) + baseAcceleration;
    state.angularVelocity = state.imuToWorld.transpose() * worldRate;
    state.angularAcceleration = state.imuToWorld.transpose() * worldAcceleration;
}

// A base motion with waves added to its position and, as a turn in the world,
// to its orientation; what shakes it decides the waves.
class WaveTrajectory : public Trajectory {
public:
    explicit WaveTrajectory(std::unique_ptr<Trajectory> base) : base(std::move(base)) {}

    MotionState at(double time) const override {
        MotionState state = base->at(time);
        for (int i = 0; i < 3; ++i) {
            const Scalar p = waveSum(position[i], time);
            state.position[i] += p.value;
            state.velocity[i] += p.rate;
            state.acceleration[i] += p.acceleration;
        }
        turn(eulerMotion(waveSum(angles[0], time), waveSum(angles[1], time), waveSum(angles[2], time)), state);
        return state;
    }

protected:
    // Waves of x, y and z (metres) and of the yaw, pitch and roll (radians).
    std::array<std::vector<Wave>, 3> position;
    std::array<std::vector<Wave>, 3> angles;

private:
    std::unique_ptr<Trajectory> base;
};

// The sway of a held or standing rig.
class TremorTrajectory : public WaveTrajectory {
public:
    TremorTrajectory(std::unique_ptr<Trajectory> base, double amplitude, std::uint32_t seed)
        : WaveTrajectory(std::move(base)) {
        RandomSource random(seed);
        // A slow sway, a faster one and a light shake; their amplitudes add up to
        // `amplitude`, so the excursion never exceeds it.
        const double shares[3] = {0.6, 0.3, 0.1};
        const double hertz[3] = {0.35, 1.6, 5.2};
        for (std::vector<Wave> *axis : {&position[0], &position[1], &position[2], &angles[0], &angles[1],
                 &angles[2]}) {
            for (int i = 0; i < 3; ++i) {
                const double frequency = hertz[i] * random.uniform(0.8, 1.2);
                axis->push_back({amplitude * shares[i], 2 * M_PI * frequency, random.uniform(0, 2 * M_PI)});
            }
        }
    }
};

// A rig mount that vibrates: waves spread evenly over a frequency band on
// every axis, as motors, fans or a running engine shake an IMU. Each axis
// carries the same number of waves of one acceleration amplitude, so that the
// band's power is flat and its RMS the asked one.
class VibrationTrajectory : public WaveTrajectory {
public:
    VibrationTrajectory(std::unique_ptr<Trajectory> base, const Vibration &vibration, std::uint32_t seed)
        : WaveTrajectory(std::move(base)) {
        RandomSource random(seed);
        const double waveAmplitude = std::sqrt(2.0 / WAVES_PER_AXIS);
        for (int axis = 0; axis < 6; ++axis) {
            auto &waves = axis < 3 ? position[axis] : angles[axis - 3];
            const double rms = axis < 3 ? vibration.accelerationRms : vibration.angularRateRms;
            for (int i = 0; i < WAVES_PER_AXIS; ++i) {
                // One wave in each of equal slices of the band, at a random place in its slice.
                const double hertz = vibration.lowHertz +
                    (vibration.highHertz - vibration.lowHertz) * (i + random.uniform()) / WAVES_PER_AXIS;
                const double w = 2 * M_PI * hertz;
                // Acceleration amplitude a gives a position amplitude a / ω²; a
                // rate amplitude r gives an angle amplitude r / ω.
                const double amplitude = rms * waveAmplitude / (axis < 3 ? w * w : w);
                waves.push_back({amplitude, w, random.uniform(0, 2 * M_PI)});
            }
        }
    }

private:
    static constexpr int WAVES_PER_AXIS = 24;
};

} // namespace

std::unique_ptr<Trajectory> createHandHeldTrajectory(const Eigen::Vector3d &centre, double restSeconds) {
    return std::make_unique<HandHeldTrajectory>(centre, restSeconds);
}

std::unique_ptr<Trajectory> createTremorTrajectory(std::unique_ptr<Trajectory> base, double amplitude,
    std::uint32_t seed) {
    return std::make_unique<TremorTrajectory>(std::move(base), amplitude, seed);
}

std::unique_ptr<Trajectory> createVibrationTrajectory(std::unique_ptr<Trajectory> base, const Vibration &vibration,
    std::uint32_t seed) {
    return std::make_unique<VibrationTrajectory>(std::move(base), vibration, seed);
}

} // namespace synthetic
