#ifndef VEXOLAN_ODOMETRY_EKF_HPP
#define VEXOLAN_ODOMETRY_EKF_HPP

#include "odometry/ekf_state_layout.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace odometry {

struct Parameters;
class StructuredJacobian;

// A measured pose of one filter pose, for the pose-trail updates.
struct TrailPoseMeasurement {
    // World-frame position, metres.
    Eigen::Vector3d position;
    // Orientation w, x, y, z in the filter's convention (world into IMU).
    Eigen::Vector4d orientation;
    // The measured filter pose: -1 the current pose, 0 the newest trail pose.
    std::int32_t trailIndex;
};

// The inertial extended Kalman filter: one state vector over the inertial blocks,
// a trail of camera poses and optional points (see EkfStateLayout), and its dense
// covariance. Every variance it sets or hands out carries the factor noiseScale^2.
// Quaternions are w, x, y, z. A trail index is -1 for the current pose or 0 (newest)
// to getCamPoseCount() - 1 (oldest). Not thread-safe: one thread drives it.
struct EKF {
    virtual ~EKF();

    // Sets the current and every trail orientation to the tilt that explains the
    // accelerometer sample as the reaction to gravity, with no rotation about the
    // vertical, and resets the orientation variances. A zero or non-finite sample
    // changes nothing.
    virtual void initializeOrientation(const Eigen::Vector3d &accelerometer) = 0;
    // Consumes one IMU sample taken at time t, seconds: the first sample only starts
    // the clock, a stamp that does not advance it changes nothing, and a sample with a
    // non-finite time or vector is ignored. Applies the pseudo-measurements of entering
    // and leaving a stationary period before propagating.
    virtual void predict(double t, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) = 0;

    virtual Eigen::Vector3d getPosition() const = 0;
    virtual Eigen::Vector3d getVelocity() const = 0;
    virtual Eigen::Vector4d getOrientation() const = 0;
    virtual Eigen::Vector3d getGyroBias() const = 0;
    virtual Eigen::Vector3d getAccBias() const = 0;
    // (1, 1, 1) when the state has no accelerometer scale.
    virtual Eigen::Vector3d getAccScale() const = 0;
    virtual Eigen::Vector3d getGyroBiasVariance() const = 0;
    virtual Eigen::Vector3d getAccBiasVariance() const = 0;
    // (0, 0, 0) when the state has no accelerometer scale.
    virtual Eigen::Vector3d getAccScaleVariance() const = 0;
    virtual Eigen::Matrix3d getPositionCovariance() const = 0;
    virtual Eigen::Matrix3d getVelocityCovariance() const = 0;
    // Number of poses in the trail.
    virtual int getCamPoseCount() const = 0;
    virtual Eigen::Vector3d getTrailPosition(int trailIndex) const = 0;
    virtual Eigen::Vector4d getTrailOrientation(int trailIndex) const = 0;
    // Time of a trail pose. -1 without a filter time is a fatal check; an index
    // with no time stamp throws std::out_of_range.
    virtual double getTrailTime(int trailIndex) const = 0;
    virtual double getSpeed() const = 0;
    // Speed in the horizontal (x, y) plane.
    virtual double getHorizontalSpeed() const = 0;

    // Measured velocity with the given variance per axis.
    virtual void velocityUpdate(const Eigen::Vector3d &velocity, double variance) = 0;
    // Velocity (0, 0, 0); also ends the start-up zero-velocity prior for good.
    virtual void zeroVelocityUpdate(double variance) = 0;
    // Start-up zero-velocity prior whose variance grows with the filter time.
    virtual void initialZeroVelocityUpdate() = 0;
    virtual void gyroBiasUpdate(const Eigen::Vector3d &bias, double variance) = 0;
    // The pseudo-measurements of a rig that its images show at rest: velocity
    // (0, 0, 0) with velocityVariance (as zeroVelocityUpdate) and, when
    // gyroBiasVariance is positive, the gyroscope reading as the gyroscope
    // bias. The reading corrects the bias alone, so that the heading, which
    // nothing at rest observes, is left alone; the covariance stays that of the
    // gain used.
    // restConfirmed: the IMU too shows the rig at rest, so that the heading
    // cannot be what moves the velocity, and the zero is taken as if every
    // heading were known; otherwise the heading only keeps its value.
    virtual void stationaryRigUpdate(const Eigen::Vector3d &gyroscope, double velocityVariance,
        double gyroBiasVariance, bool restConfirmed) = 0;
    // Pulls the horizontal speed towards `speed`; skipped at standstill.
    virtual void horizontalSpeedUpdate(double speed, double variance) = 0;
    virtual void positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance, int trailIndex) = 0;
    virtual void positionUpdate(const Eigen::Vector3d &position, double variance, int trailIndex) = 0;
    // Measured z of a pose; takes a standard deviation, not a variance.
    virtual void altitudeUpdate(float altitude, double standardDeviation, int trailIndex) = 0;
    // Measured current orientation; q and -q measure the same rotation.
    virtual void orientationUpdate(const Eigen::Vector4d &orientation, double variance) = 0;
    // Absolute poses of filter poses.
    virtual void poseTrailUpdate(const std::vector<TrailPoseMeasurement> &poses, double variance,
        bool useOrientation) = 0;
    // World-frame differences of consecutive listed poses.
    virtual void relativePoseTrailUpdate(const std::vector<TrailPoseMeasurement> &poses, double variance,
        bool useOrientation) = 0;

    // The inertial part of the state and its covariance block; both are resized.
    virtual void getInertialState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const = 0;
    // Takes the first inertial-size entries and block of larger inputs and forgets the
    // trail time stamps; smaller inputs are fatal.
    virtual void setInertialState(const Eigen::VectorXd &state, const Eigen::MatrixXd &covariance) = 0;
    // Camera-IMU time offset, seconds; 0 when it is not estimated.
    virtual double getTimeOffset() const = 0;
    // Moves the current and every trail position by the same vector.
    virtual void setPosition(const Eigen::Vector3d &position) = 0;
    // Rigidly moves the world frame so that pose trailIndex (any negative index: the
    // current pose) takes the given pose; points, biases and times stay.
    virtual void alignToPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int trailIndex) = 0;

    // Gate of a measurement z with prediction h and Jacobian H over the first H.cols()
    // state entries: 0 accepted, 2 residual RMS above rmsThreshold, 3 chi-square test
    // failed or the residual or its statistic not finite. A negative threshold or
    // sigma turns that test off. Changes neither state nor covariance.
    virtual int outlierTest(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &h,
        const Eigen::Ref<const Eigen::VectorXd> &z, double sigma, double rmsThreshold) = 0;
    // Kalman update with residual z - h and noise sigma^2 per row, then normalises
    // every quaternion. A non-finite residual or an unusable innovation covariance
    // leaves the filter unchanged.
    virtual void update(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &h,
        const Eigen::Ref<const Eigen::VectorXd> &z, double sigma) = 0;
    // The same gate and update for a Jacobian kept in its structure: the products
    // with the covariance are formed block by block and through the low-rank term,
    // never over the whole state per row. Decisions and results equal those of the
    // dense H to rounding.
    virtual int outlierTest(const StructuredJacobian &H, const Eigen::Ref<const Eigen::VectorXd> &h,
        const Eigen::Ref<const Eigen::VectorXd> &z, double sigma, double rmsThreshold) = 0;
    virtual void update(const StructuredJacobian &H, const Eigen::Ref<const Eigen::VectorXd> &h,
        const Eigen::Ref<const Eigen::VectorXd> &z, double sigma) = 0;

    // Copies the current pose into trail pose 0 and drops trail pose dropIndex (-1: the oldest).
    // An index outside -1 and 0 to getCamPoseCount() - 1 throws std::out_of_range
    // before any change; without a filter time it is a fatal check.
    virtual void augmentPoseTrail(int dropIndex) = 0;
    // Every trail pose takes the next older one; the oldest slot is left zero.
    virtual void removeNewestTrailPose() = 0;

    virtual Eigen::Vector3d getPoint(int slot) const = 0;
    // Puts a point into a slot with a wide prior, uncorrelated with the rest of the state.
    virtual void initializePoint(int slot, const Eigen::Vector3d &position) = 0;
    // First state index of a point slot; -1 for -1.
    virtual int getPointStateIndex(int slot) const = 0;
    // Conditions the covariance on the oldest trail pose and gives that pose a wide prior.
    virtual void conditionOnLastPose() = 0;
    // Zeroes the covariance rows and columns of the IMU biases (and scale).
    virtual void lockBiases() = 0;
    virtual void normalizeQuaternions(bool currentOnly) = 0;
    virtual void setTime(double t) = 0;
    // Diagnostic: no eigenvalue of the covariance is negative.
    virtual bool isPositiveSemiDefinite() const = 0;
    virtual void symmetrizeCovariance() = 0;
    // The whole state or covariance; any other size than the filter's is fatal.
    virtual void setState(const Eigen::VectorXd &state) = 0;
    virtual void setCovariance(const Eigen::MatrixXd &covariance) = 0;
    // Time of the last prediction; false (and -1) before the filter has a time.
    virtual bool getTime(double &t) const = 0;
    // Number of trail time stamps plus one for the current pose.
    virtual int getTrailSize() const = 0;
    virtual const Eigen::VectorXd &getState() const = 0;
    virtual Eigen::MatrixXd getStateCovariance() const = 0;
    virtual const Eigen::MatrixXd &getCovariance() const = 0;
    // The matrix that moves the trail by one pose and drops the oldest.
    virtual Eigen::MatrixXd getAugmentationMatrix() const = 0;
    // Identity with the last propagation step's inertial transition in the top-left block.
    virtual Eigen::MatrixXd getInertialTransitionMatrix() const = 0;
    // Two lines: each inertial block's values and the root of its largest variance, then the filter time.
    virtual std::string getStatusString() const = 0;
    virtual int getStateSize() const = 0;
    // Stationarity of the IMU, as the next prediction sees it.
    virtual void setStationary(bool stationary) = 0;
    virtual bool isStationary() const = 0;
    virtual const EkfStateLayout &getLayout() const = 0;

    // Copies the odometry group of the record, so the record may be temporary.
    static std::unique_ptr<EKF> build(const Parameters &parameters);
};

} // namespace odometry

#endif
