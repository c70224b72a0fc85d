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
// information they add per second does not depend on the frame rate.
void applyVisualStationarity(EKF &filter, const OdometryParameters &parameters, const Eigen::Vector3d &gyroscope,
    double dt);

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
