#ifndef VEXOLAN_TOOLS_SYNTHETIC_TRAJECTORY_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_TRAJECTORY_HPP

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace synthetic {

// The exact motion of the IMU at one instant. World z points up.
struct MotionState {
    // Seconds.
    double time = 0;
    // IMU origin in world coordinates, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // Rotation taking IMU coordinates into world coordinates.
    Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
    // Velocity of the IMU origin, world frame, m/s.
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // Acceleration of the IMU origin, world frame, m/s² (gravity not included).
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    // Angular velocity, IMU frame, rad/s.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    // Time derivative of the angular velocity, IMU frame, rad/s².
    Eigen::Vector3d angularAcceleration = Eigen::Vector3d::Zero();
};

// A smooth rig motion with analytic derivatives, so that IMU samples are exact.
struct Trajectory {
    virtual ~Trajectory();
    // The motion at any time; before the motion starts the rig is at rest.
    virtual MotionState at(double time) const = 0;
};

// Hand-held motion around `centre`: at rest until `restSeconds`, then fading in
// over two seconds to a mix of slow sweeps and faster shakes on all six degrees
// of freedom, up to 1.5 m/s and 90°/s. The excursion stays within ±1.5 m,
// ±1.15 m and ±0.3 m of the centre along x, y and z; the forward (x) axis of
// the IMU sweeps up to 90° either side of +x, with pitch and roll within ±25°.
std::unique_ptr<Trajectory> createHandHeldTrajectory(const Eigen::Vector3d &centre, double restSeconds = 1.0);

// `base` with the small sway of a rig that is held or stands on a stand: a few
// waves from 0.3 to 6 Hz on every axis, position waves of up to `amplitude`
// metres in all and turns about the world axes of up to as many radians per
// metre (0.5 mm sways by 0.5 mrad, 0.03°). The sway lasts the whole motion,
// rest included, and its derivatives are analytic like the base's, so the IMU
// senses exactly it. `seed` draws the waves' phases and frequencies.
std::unique_ptr<Trajectory> createTremorTrajectory(std::unique_ptr<Trajectory> base, double amplitude,
    std::uint32_t seed);

// The vibration of a rig's mount, the same on every axis.
struct Vibration {
    // RMS of the acceleration on each axis, m/s², and of the angular rate about
    // each axis, rad/s, of the motion itself: an IMU that averages over its
    // sample period reads less of the highest frequencies (at 200 Hz, 0.5 m/s²
    // over 5-100 Hz reads about 0.44).
    double accelerationRms = 0;
    double angularRateRms = 0;
    // The band the vibration's power spreads over evenly, Hz.
    double lowHertz = 5;
    double highHertz = 100;
};

// `base` shaken by a vibration: many waves spread over its band on every axis
// of position and turn, at random phases, lasting the whole motion. Its
// derivatives are analytic, so the IMU senses exactly it and the cameras see
// the sub-millimetre motion it makes. `seed` draws the waves.
std::unique_ptr<Trajectory> createVibrationTrajectory(std::unique_ptr<Trajectory> base, const Vibration &vibration,
    std::uint32_t seed);

} // namespace synthetic

#endif
