#ifndef VEXOLAN_TEST_ODOMETRY_SYNTHETIC_TRACKS_HPP
#define VEXOLAN_TEST_ODOMETRY_SYNTHETIC_TRACKS_HPP

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tools/synthetic/imu_simulator.hpp"
#include "tools/synthetic/landmarks.hpp"
#include "tools/synthetic/random.hpp"
#include "tools/synthetic/rig.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/parameters.hpp"
#include "tracker/track.hpp"

namespace synthetic_tracks {

// The synthetic rig's cameras as the configured frames of one frame set.
struct Rig {
    std::vector<synthetic::RigCamera> cameras;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    tracker::FrameSet frameSet;
    std::vector<const tracker::Frame *> frames;

    explicit Rig(bool stereo) : cameras(synthetic::createRig(synthetic::LensModel::RadialTangential, stereo)) {
        frameSet.resize(cameras.size());
        std::vector<Eigen::Matrix4d> imuToCameras;
        for (std::size_t k = 0; k < cameras.size(); ++k) {
            tracker::Frame &frame = *frameSet.frames[k];
            frame.camera = cameras[k].model;
            frame.setWidth(cameras[k].width);
            frame.setHeight(cameras[k].height);
            imuToCameras.push_back(cameras[k].imuToCamera);
            frames.push_back(&frame);
        }
        odometry::Parameters parameters;
        config->configure(frameSet, imuToCameras, {}, parameters);
    }
};

// The filter's own IMU noise model, for readings the filter should find plausible.
inline synthetic::ImuNoise filterImuNoise(const odometry::OdometryParameters &p) {
    synthetic::ImuNoise noise;
    noise.accNoise = p.accNoise;
    noise.gyroNoise = p.gyroNoise;
    noise.accBiasNoise = p.accBiasNoise;
    noise.gyroBiasNoise = p.gyroBiasNoise;
    return noise;
}

// A constant bias drawn within half the filter's initial standard deviation `std`.
inline Eigen::Vector3d randomBias(synthetic::RandomSource &random, double std) {
    return Eigen::Vector3d(random.normal(), random.normal(), random.normal()) * 0.5 * std;
}

// Points spread uniformly over the faces of a box, by area.
inline std::vector<Eigen::Vector3d> boxLandmarks(
    const Eigen::Vector3d &lower, const Eigen::Vector3d &upper, int count, synthetic::RandomSource &random) {
    const Eigen::Vector3d size = upper - lower;
    const double areas[3] = {size.y() * size.z(), size.x() * size.z(), size.x() * size.y()};
    const double total = 2 * (areas[0] + areas[1] + areas[2]);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i) {
        double pick = random.uniform() * total / 2;
        int axis = 0;
        while (axis < 2 && pick >= areas[axis]) pick -= areas[axis++];
        Eigen::Vector3d p(random.uniform(lower.x(), upper.x()), random.uniform(lower.y(), upper.y()),
            random.uniform(lower.z(), upper.z()));
        p(axis) = random.uniform() < 0.5 ? lower(axis) : upper(axis);
        points.push_back(p);
    }
    return points;
}

// Follows fixed landmarks through the frames of a rig like a feature tracker:
// a landmark keeps its track while the first camera sees it, tracks already
// followed are kept before new ones are started, at most maxTracks at a time,
// and a landmark that leaves the view (or whose track is dropped) starts a new
// track when it comes back. Pixels carry Gaussian noise.
class TrackGenerator {
public:
    TrackGenerator(std::vector<Eigen::Vector3d> landmarks, int maxTracks, double pixelNoise, std::uint32_t seed)
        : landmarks(std::move(landmarks)), maxTracks(maxTracks), pixelNoise(pixelNoise), random(seed) {}

    // The tracks seen by the rig at the IMU pose (imuToWorld, position).
    void tracks(const Rig &rig, const Eigen::Matrix3d &imuToWorld, const Eigen::Vector3d &position,
        std::vector<tracker::Track> &out) {
        out.clear();
        std::vector<Eigen::Matrix4d> cameraToWorld;
        for (const synthetic::RigCamera &camera : rig.cameras)
            cameraToWorld.push_back(synthetic::cameraToWorld(camera, imuToWorld, position));
        std::unordered_map<int, int> next;
        // Continuing tracks first, in landmark order, then new ones.
        for (int pass = 0; pass < 2; ++pass) {
            for (int l = 0; l < static_cast<int>(landmarks.size()); ++l) {
                if (static_cast<int>(out.size()) >= maxTracks) break;
                const auto active = trackOf.find(l);
                if ((pass == 0) != (active != trackOf.end())) continue;
                tracker::Track track;
                if (!observe(rig, cameraToWorld, l, track)) continue;
                track.id = pass == 0 ? active->second : nextId++;
                out.push_back(track);
                next[l] = track.id;
            }
        }
        trackOf.swap(next);
    }

    // The track ends; its landmark starts a new track when seen again.
    void drop(int trackId) {
        for (auto it = trackOf.begin(); it != trackOf.end(); ++it) {
            if (it->second == trackId) {
                trackOf.erase(it);
                return;
            }
        }
    }

    const std::vector<Eigen::Vector3d> &points() const { return landmarks; }

private:
    bool observe(const Rig &rig, const std::vector<Eigen::Matrix4d> &cameraToWorld, int l, tracker::Track &track) {
        for (std::size_t k = 0; k < rig.cameras.size() && k < 2; ++k) {
            Eigen::Vector2d pixel;
            if (!synthetic::projectToPixel(*rig.cameras[k].model, cameraToWorld[k], landmarks[l], pixel)) {
                if (k == 0) return false;
                continue;
            }
            pixel += Eigen::Vector2d(random.normal(), random.normal()) * pixelNoise;
            track.camera[k] = static_cast<std::int32_t>(k);
            track.status[k] = tracker::TrackStatus::OBSERVED;
            track.point[k] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
        return true;
    }

    std::vector<Eigen::Vector3d> landmarks;
    int maxTracks;
    double pixelNoise;
    synthetic::RandomSource random;
    // Landmark index -> id of its current track.
    std::unordered_map<int, int> trackOf;
    int nextId = 1;
};

} // namespace synthetic_tracks

#endif
