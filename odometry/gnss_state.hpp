#ifndef VEXOLAN_ODOMETRY_GNSS_STATE_HPP
#define VEXOLAN_ODOMETRY_GNSS_STATE_HPP

#include <memory>

#include <Eigen/Core>

namespace odometry {

struct EKF;
struct Parameters;

// One GNSS fix in the local east-north-up frame.
struct GnssSample {
    // Seconds.
    double time = 0;
    // East, north, up, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // Square metres.
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
};

// The filter state expressed in the east-north-up frame, for one output.
struct EnuVioOutput {
    // The IMU position, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // w, x, y, z, in the filter's convention: east-north-up into IMU.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    // The filter velocity, metres per second.
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // Square metres.
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    // Square metres per second squared.
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
};

// GNSS fixes: the first fix taken with a filter and the first one more than
// gnssAlignmentDistance metres away horizontally fix the rotation about the
// vertical and the translation between the filter's world frame and the
// east-north-up frame; every later fix updates the filter's position at the
// antenna (imuToGnss). Bad fixes are ignored without a message. Driven from the
// processing thread only.
struct GnssState {
    virtual ~GnssState();

    // Gates and stores the fix and, with a filter, feeds the alignment or, once
    // aligned and with gnssPositionUpdates, updates the current position with
    // the variance (h gnssAccuracyScale)^2, h the fix's horizontal uncertainty.
    // Ignored: h over gnssMaxDelay metres (when positive), a non-finite h, position or covariance.
    virtual void addSample(const GnssSample &sample, EKF *filter) = 0;
    // The filter's current state in east-north-up coordinates, from the pool
    // "GNSS output"; empty before the alignment. More than 100 held at once is fatal.
    virtual std::shared_ptr<EnuVioOutput> getEnuOutput(const EKF &filter) = 0;
    // The filter's world has moved rigidly, old coordinates x to newFromOld x, as
    // an anchoring pose moves it: the reference antenna position and the
    // alignment move with it, so that they keep naming the same places.
    virtual void moveWorld(const Eigen::Matrix4d &newFromOld) = 0;
    // As ExternalPoseState::getSample, over the last ten stored fixes.
    virtual std::unique_ptr<GnssSample> getSample(double t) = 0;

    // The record is read at every call and must outlive the state.
    static std::unique_ptr<GnssState> build(const Parameters &parameters);
};

} // namespace odometry

#endif
