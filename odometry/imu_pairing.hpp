#ifndef VEXOLAN_ODOMETRY_IMU_PAIRING_HPP
#define VEXOLAN_ODOMETRY_IMU_PAIRING_HPP

#include <memory>

#include <Eigen/Core>

namespace odometry {

struct Parameters;

// One gyroscope sample with the accelerometer sample nearest to it in time.
struct ImuPair {
    // Time of the gyroscope sample, seconds; the pair's time.
    double time = 0;
    // Time of the accelerometer sample, seconds.
    double accelerometerTime = 0;
    // Radians per second.
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
    // Specific force, metres per second squared.
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
};

// Pairs the gyroscope stream (the leader) with the accelerometer stream (the
// follower). Both may arrive slightly out of order: a gyroscope sample is paired
// only once enough of them are queued to cover the reordering, and with a
// measured accelerometer sample, never an interpolated one. Locked, so the two
// streams may come from different threads.
struct ImuSampleSync {
    virtual ~ImuSampleSync();
    // Queues one accelerometer sample (time in seconds).
    virtual void addFollower(double t, const Eigen::Vector3d &acceleration) = 0;
    // Queues one gyroscope sample (time in seconds).
    virtual void addLeader(double t, const Eigen::Vector3d &angularRate) = 0;
    // The next pair, or false when none can be formed yet. Callers pop until
    // false after every add.
    virtual bool pop(ImuPair &pair) = 0;

    // Reads the leader minimum, the number of gyroscope samples queued before one is paired.
    static std::unique_ptr<ImuSampleSync> build(const Parameters &parameters);
};

} // namespace odometry

#endif
