#ifndef VEXOLAN_ODOMETRY_VISUAL_STATIONARITY_HPP
#define VEXOLAN_ODOMETRY_VISUAL_STATIONARITY_HPP

#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

namespace tracker {
class Frame;
struct Track;
} // namespace tracker

namespace odometry {

struct EKF;
struct OdometryParameters;
struct Parameters;

// The pseudo-measurements of a frame set that the tracks show at rest, dt > 0
// seconds after the previous one: zero velocity and the gyroscope reading as
// the gyroscope bias, their configured variances divided by dt so that the
// information they add per second does not depend on the frame rate. The zero
// is no more certain than half of `imuSpeed` (m/s, see ImuRestSpeed), the
// motion that the IMU shows and the images may not yet.
void applyVisualStationarity(EKF &filter, const OdometryParameters &parameters, const Eigen::Vector3d &gyroscope,
    double dt, double imuSpeed);

// The speed that the IMU alone shows while the images look still, beyond what
// a rest shows by itself: the mean specific force of each frame interval
// against the level it keeps at rest (gravity and the accelerometer bias,
// whatever the filter makes of them), integrated with a memory of about a
// second, less a few times the spread that this speed has at rest.
//
// That spread is predicted from the scatter of the accelerometer's samples
// within each frame interval, and from how alike neighbouring samples are,
// known from the rest's first interval on: the vibration of a mount and the
// sensor's noise scatter the samples, and the means of the intervals and the
// rest level taken from them by what that predicts. It is never taken below
// the spread the speed has shown during the rest, which covers the slow sway
// of a held or standing rig that the samples of one interval cannot show, and
// it gives way to that spread as the rest outlasts the speed's memory. A
// spread learned from the speed alone would be known only after a few
// intervals, and a vibrating IMU exceeds it in a young rest.
//
// The images' test of rest cannot see a rig that creeps off slowly, so an exact
// zero velocity would pin it; this speed loosens the zero by what the sensor
// shows. It uses no estimate of the filter: were the zero loosened by the
// filter's own velocity, a filter that drifts at rest (a gyroscope bias tilts
// it, and the tilt leaks gravity into the velocity) would loosen the very
// correction that should stop the drift.
class ImuRestSpeed {
public:
    // One accelerometer sample of the current frame interval, IMU frame, m/s².
    void addAccelerometer(const Eigen::Vector3d &specificForce);

    // Ends a frame interval of dt seconds and returns the speed, m/s.
    // imagesStill: the images have not moved since their reference; when they
    // have, the rest is taken anew once they are still again.
    double endFrame(double dt, bool imagesStill);

private:
    // Sums over the samples of the current interval: of the samples, their
    // squares and the products of neighbours, with the first and last sample.
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    Eigen::Vector3d sumOfSquares = Eigen::Vector3d::Zero();
    Eigen::Vector3d lagProducts = Eigen::Vector3d::Zero();
    Eigen::Vector3d first = Eigen::Vector3d::Zero();
    Eigen::Vector3d last = Eigen::Vector3d::Zero();
    int count = 0;
    // Frame intervals of the current rest; 0 while the images move.
    int restFrames = 0;
    // Seconds since the end of the rest's first interval.
    double restSeconds = 0.0;
    // Mean specific force at rest, IMU frame, m/s².
    Eigen::Vector3d restLevel = Eigen::Vector3d::Zero();
    // Variance of an interval's mean at rest that its samples predict, summed over the axes, m²/s⁴.
    double restMeanVariance = 0.0;
    // Integrated deviation from the rest level, m/s.
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // Predicted at rest, summed over the axes: the variance of `velocity`
    // (m²/s²), its covariance with the error of the rest level (m²/s³) and
    // that error's variance (m²/s⁴).
    double velocityVariance = 0.0;
    double velocityLevelCovariance = 0.0;
    double levelVariance = 0.0;
    // Mean square of the speed's norm during the rest, m²/s².
    double restSquaredSpeed = 0.0;
    // The last speed returned, m/s.
    double unseenSpeed = 0.0;
};

// Judges from the viewing rays of the tracks whether the camera stands still:
// the rays of a reference frame set are kept while enough tracks match them
// and nearly all of those turned by less than a small angle.
class VisualStationarity {
public:
    // The record must outlive the test.
    explicit VisualStationarity(const Parameters &parameters);

    // One frame set at time t (seconds). moving: the features moved since the
    // reference, which then becomes this frame set; stationary: they have not
    // moved for the configured duration. A track whose first camera lies
    // outside frames throws std::out_of_range.
    void update(const std::vector<tracker::Track> &tracks, const std::vector<const tracker::Frame *> &frames,
        double t, bool &moving, bool &stationary);

private:
    // Unit rays by track id, one table per frame to track.
    using RayTables = std::vector<absl::flat_hash_map<int, Eigen::Vector3f>>;

    bool isVisuallyStationary() const;

    const Parameters &parameters;
    // The rays of the reference frame set; none before the first.
    RayTables referenceRays;
    RayTables currentRays;
    // Time of the reference frame set, seconds.
    double referenceTime;
};

} // namespace odometry

#endif
