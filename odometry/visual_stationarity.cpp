#include "odometry/visual_stationarity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "odometry/ekf.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/track.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"

namespace odometry {

namespace {

// The share of the IMU's speed that the images' rest may hide. None pins a rig
// that creeps off (measured worse on motion onsets and on swaying still
// starts); a whole or twice the speed loosened the zero beyond what those
// recordings gained from it.
constexpr double UNSEEN_SPEED_SHARE = 0.5;
// Seconds over which the speed forgets: long enough to keep a creep-off of a
// few frames, short enough that the accelerometer noise integrated at rest
// stays far below the speeds of a rig that moves.
constexpr double SPEED_MEMORY_SECONDS = 1.0;
// Seconds over which the rest level follows slow changes (bias drift, a small
// turn of gravity in the IMU frame) rather than motion, once a rest has lasted that long.
constexpr double REST_LEVEL_SECONDS = 2.0;
// Seconds over which the spread of the speed at rest is averaged.
constexpr double REST_SPREAD_SECONDS = 5.0;
// Standard deviations of the speed at rest beyond which the IMU shows motion.
constexpr double REST_SPREAD_MARGIN = 3.0;
// Frame intervals of a rest before its spread is known well enough to judge by.
constexpr int MIN_REST_INTERVALS = 4;

} // namespace

void applyVisualStationarity(EKF &filter, const OdometryParameters &parameters, const Eigen::Vector3d &gyroscope,
    double dt, double imuSpeed) {
    const double gyroBiasVariance =
        parameters.visualStationaryGyroBiasVariance > 0 ? parameters.visualStationaryGyroBiasVariance / dt : 0.0;
    const double unseenSpeed = UNSEEN_SPEED_SHARE * imuSpeed;
    filter.stationaryRigUpdate(
        gyroscope, parameters.visualStationaryVelocityVariance / dt + unseenSpeed * unseenSpeed, gyroBiasVariance);
    filter.normalizeQuaternions(false);
}

void ImuRestSpeed::addAccelerometer(const Eigen::Vector3d &specificForce) {
    sum += specificForce;
    count++;
}

double ImuRestSpeed::endFrame(double dt, bool imagesStill) {
    // No sample since the last frame: nothing new to tell.
    if (count == 0) return unseenSpeed;
    const Eigen::Vector3d mean = sum / count;
    sum.setZero();
    count = 0;
    if (!imagesStill || !(dt > 0) || !mean.allFinite()) {
        restFrames = 0;
        unseenSpeed = 0.0;
        return unseenSpeed;
    }
    if (++restFrames == 1) {
        restLevel = mean;
        velocity.setZero();
        restSquaredSpeed = 0.0;
        return unseenSpeed;
    }
    const Eigen::Vector3d deviation = mean - restLevel;
    velocity = std::exp(-dt / SPEED_MEMORY_SECONDS) * velocity + dt * deviation;
    const double speed = velocity.norm();
    const double threshold = REST_SPREAD_MARGIN * std::sqrt(restSquaredSpeed);
    // A young rest cannot tell its own spread yet: the images' rest holds.
    const bool judged = restFrames > MIN_REST_INTERVALS;
    const bool beyondRest = judged && speed > threshold;
    unseenSpeed = beyondRest ? speed - threshold : 0.0;
    // Plain means over a young rest, moving averages over a longer one. What
    // looks like motion enters only the slow averages, and the spread only up
    // to the threshold, so that a creep-off does not become the rest it is
    // judged against, while a lasting vibration does within seconds.
    const double plain = beyondRest ? 0.0 : 1.0 / restFrames;
    restLevel += std::max(plain, 1.0 - std::exp(-dt / REST_LEVEL_SECONDS)) * deviation;
    const double squaredSpeed = beyondRest ? threshold * threshold : speed * speed;
    restSquaredSpeed +=
        std::max(plain, 1.0 - std::exp(-dt / REST_SPREAD_SECONDS)) * (squaredSpeed - restSquaredSpeed);
    return unseenSpeed;
}

VisualStationarity::VisualStationarity(const Parameters &parameters)
    : parameters(parameters), referenceTime(std::numeric_limits<double>::infinity()) {}

void VisualStationarity::update(const std::vector<tracker::Track> &tracks,
    const std::vector<const tracker::Frame *> &frames, double t, bool &moving, bool &stationary) {
    // The table count is fixed by the first frame set; a stream keeps its cameras.
    if (currentRays.empty()) currentRays.resize(frames.size());
    for (auto &table : currentRays) table.clear();
    for (const tracker::Track &track : tracks) {
        if (!tracker::isValid(track.status[0])) continue;
        const auto camera = static_cast<std::size_t>(track.camera[0]);
        const tracker::Frame &frame = *util::at(frames, camera);
        auto &table = util::at(currentRays, camera);
        Eigen::Vector3d ray;
        if (!frame.camera->pixelToRay(Eigen::Vector2d(track.point[0].x, track.point[0].y), ray)) continue;
        table[track.id] = ray.cast<float>();
    }

    const bool still = isVisuallyStationary();
    moving = !still;
    if (!still) {
        // The current tables are refilled from scratch next time, so trading them is a copy without allocation.
        referenceRays.swap(currentRays);
        referenceTime = t;
    }
    stationary = t - referenceTime >= static_cast<double>(parameters.odometry.visualStationarityTime);
}

bool VisualStationarity::isVisuallyStationary() const {
    if (referenceRays.empty() || currentRays.empty()) return false;
    const TrackerParameters &p = parameters.tracker;
    const float cosine = std::cos(static_cast<float>(p.visualStationarityMaxAngle * M_PI / 180.0));
    int matched = 0, still = 0;
    for (std::size_t c = 0; c < currentRays.size() && c < referenceRays.size(); ++c) {
        for (const auto &[trackId, ray] : currentRays[c]) {
            const auto it = referenceRays[c].find(trackId);
            if (it == referenceRays[c].end()) continue;
            ++matched;
            if (ray.dot(it->second) >= cosine) ++still;
        }
    }
    // As a share of maxTracks, so that exactly the configured share passes (the
    // product 200 x 0.15f rounds above 30 in single precision).
    if (matched == 0 || static_cast<float>(matched) / static_cast<float>(p.maxTracks) < p.visualStationarityMinTrackRatio)
        return false;
    return static_cast<float>(still) / static_cast<float>(matched) >= p.visualStationarityStaticRatio;
}

} // namespace odometry
