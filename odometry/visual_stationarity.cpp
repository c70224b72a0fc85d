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
// Seconds over which the spread that the speed shows at rest is averaged.
constexpr double REST_SPREAD_SECONDS = 5.0;
// Standard deviations of the speed at rest beyond which the IMU shows motion.
constexpr double REST_SPREAD_MARGIN = 3.0;
// Frame intervals of a rest before the spread its speed shows is known well enough to judge by.
constexpr int MIN_REST_INTERVALS = 4;

// The largest correlation of neighbouring samples taken from an interval: one
// more would let a few samples of a slow wave predict a mean without scatter
// of its own (the variance below divides by 1 - correlation).
constexpr double MAX_SAMPLE_CORRELATION = 0.99;

} // namespace

void applyVisualStationarity(EKF &filter, const OdometryParameters &parameters, const Eigen::Vector3d &gyroscope,
    double dt, double imuSpeed) {
    const double gyroBiasVariance =
        parameters.visualStationaryGyroBiasVariance > 0 ? parameters.visualStationaryGyroBiasVariance / dt : 0.0;
    const double unseenSpeed = UNSEEN_SPEED_SHARE * imuSpeed;
    filter.stationaryRigUpdate(gyroscope, parameters.visualStationaryVelocityVariance / dt + unseenSpeed * unseenSpeed,
        gyroBiasVariance, !(imuSpeed > 0));
    filter.normalizeQuaternions(false);
}

void ImuRestSpeed::addAccelerometer(const Eigen::Vector3d &specificForce) {
    if (count == 0) first = specificForce;
    else lagProducts += specificForce.cwiseProduct(last);
    sum += specificForce;
    sumOfSquares += specificForce.cwiseAbs2();
    last = specificForce;
    count++;
}

double ImuRestSpeed::endFrame(double dt, bool imagesStill) {
    // No sample since the last frame: nothing new to tell.
    if (count == 0) return unseenSpeed;
    const Eigen::Vector3d mean = sum / count;
    // The variance of the interval's mean that its samples predict: their
    // variance about it over their count, for as many independent samples as
    // the correlation of neighbours leaves, (1 - ρ) / (1 + ρ) of them. The
    // noise of a sensor is white and keeps them all; the slower waves of a
    // vibration move the samples of an interval together, so its mean
    // scatters nearly as much as one sample.
    double meanVariance = 0.0;
    if (count > 1) {
        const double squares = (sumOfSquares - count * mean.cwiseAbs2()).sum();
        const double lagged = (lagProducts - mean.cwiseProduct(2 * sum - first - last)).sum() +
            (count - 1) * mean.squaredNorm();
        const double correlation = squares > 0 ? std::clamp(lagged / squares, 0.0, MAX_SAMPLE_CORRELATION) : 0.0;
        meanVariance = std::max(0.0, squares) / (count - 1) *
            std::min(1.0, (1 + correlation) / ((1 - correlation) * count));
    }
    sum.setZero();
    sumOfSquares.setZero();
    lagProducts.setZero();
    count = 0;
    if (!imagesStill || !(dt > 0) || !mean.allFinite() || !std::isfinite(meanVariance)) {
        restFrames = 0;
        unseenSpeed = 0.0;
        return unseenSpeed;
    }
    if (++restFrames == 1) {
        restLevel = mean;
        restMeanVariance = meanVariance;
        restSeconds = 0.0;
        velocity.setZero();
        velocityVariance = 0.0;
        velocityLevelCovariance = 0.0;
        levelVariance = meanVariance;
        restSquaredSpeed = 0.0;
        return unseenSpeed;
    }
    const double decay = std::exp(-dt / SPEED_MEMORY_SECONDS);
    const Eigen::Vector3d deviation = mean - restLevel;
    velocity = decay * velocity + dt * deviation;
    const double speed = velocity.norm();
    // The speed a rest shows by itself: the integration above applied to
    // interval means that scatter as the rest's samples predict, less a rest
    // level that carries the error of the means it was taken from.
    velocityVariance = decay * decay * velocityVariance - 2 * decay * dt * velocityLevelCovariance +
        dt * dt * (levelVariance + restMeanVariance);
    // The spread that the speed shows becomes known once the rest outlasts the
    // speed's memory; until then the prediction stands in for it. The
    // prediction takes the interval means as independent, which overstates
    // what a vibration's waves, cancelling over a few intervals, integrate to,
    // and would pin a creep-off on a vibrating IMU long after the rest is known.
    restSeconds += dt;
    const double predictedShare = std::exp(-restSeconds / SPEED_MEMORY_SECONDS);
    const double threshold =
        REST_SPREAD_MARGIN * std::sqrt(std::max(predictedShare * velocityVariance, restSquaredSpeed));
    // The images' rest holds over the first few intervals, while the spread
    // that the speed shows is still unknown.
    const bool judged = restFrames > MIN_REST_INTERVALS;
    const bool beyondRest = judged && speed > threshold;
    unseenSpeed = beyondRest ? speed - threshold : 0.0;
    // Plain means over a young rest, moving averages over a longer one. What
    // looks like motion enters only the slow averages, and the spread only up
    // to the threshold, so that a creep-off does not become the rest it is
    // judged against, while a lasting vibration does within seconds.
    const double plain = beyondRest ? 0.0 : 1.0 / restFrames;
    const double levelWeight = std::max(plain, 1.0 - std::exp(-dt / REST_LEVEL_SECONDS));
    restLevel += levelWeight * deviation;
    const double keep = 1.0 - levelWeight;
    velocityLevelCovariance =
        decay * keep * velocityLevelCovariance - dt * keep * levelVariance + dt * levelWeight * restMeanVariance;
    levelVariance = keep * keep * levelVariance + levelWeight * levelWeight * restMeanVariance;
    if (!beyondRest) restMeanVariance += levelWeight * (meanVariance - restMeanVariance);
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
