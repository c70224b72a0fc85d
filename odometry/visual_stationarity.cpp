#include "odometry/visual_stationarity.hpp"

#include <cmath>
#include <limits>

#include "odometry/ekf.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/track.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"

namespace odometry {

void applyVisualStationarity(EKF &filter, const OdometryParameters &parameters, const Eigen::Vector3d &gyroscope,
    double dt) {
    const double gyroBiasVariance =
        parameters.visualStationaryGyroBiasVariance > 0 ? parameters.visualStationaryGyroBiasVariance / dt : 0.0;
    filter.stationaryRigUpdate(gyroscope, parameters.visualStationaryVelocityVariance / dt, gyroBiasVariance);
    filter.normalizeQuaternions(false);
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
