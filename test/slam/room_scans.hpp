#ifndef VEXOLAN_TEST_SLAM_ROOM_SCANS_HPP
#define VEXOLAN_TEST_SLAM_ROOM_SCANS_HPP

#include <cmath>
#include <functional>
#include <memory>

#include <Eigen/Geometry>

#include "tools/synthetic/random.hpp"
#include "tools/synthetic/room.hpp"
#include "util/point_cloud.hpp"
#include "util/pose.hpp"

namespace slam::test {

// How a scan of the room is cast.
struct ScanSettings {
    // Rays spread evenly over the sphere.
    int rays = 6000;
    // Standard deviation of the noise added to each coordinate, metres.
    double noise = 0.005;
    // Hits farther from the sensor are dropped.
    double maxRange = 1e9;
    // Whether the cloud carries the faces' normals (in the sensor frame, facing the sensor).
    bool normals = true;
    // Keeps a hit (world point, face index) when set and true.
    std::function<bool(const Eigen::Vector3d &, int)> keep;
    std::uint32_t seed = 1;
};

// A scan from a sensor at `sensorToWorld`, in the sensor's frame, as a depth
// sensor or a lidar inside the room would see it.
inline std::shared_ptr<util::PointCloud> scanRoom(const synthetic::Room &room, const util::Pose &sensorToWorld,
    const ScanSettings &settings = {}) {
    auto cloud = std::make_shared<util::PointCloud>();
    synthetic::RandomSource random(settings.seed);
    const util::Pose worldToSensor = util::invertPose(sensorToWorld);
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (int i = 0; i < settings.rays; ++i) {
        const double z = 1.0 - 2.0 * (i + 0.5) / settings.rays;
        const double radius = std::sqrt(1.0 - z * z);
        const Eigen::Vector3d direction(radius * std::cos(golden * i), radius * std::sin(golden * i), z);
        int plane = -1;
        Eigen::Vector3d hit;
        if (!room.intersect(sensorToWorld.position, sensorToWorld.orientation * direction, plane, hit)) continue;
        if ((hit - sensorToWorld.position).norm() > settings.maxRange) continue;
        if (settings.keep && !settings.keep(hit, plane)) continue;
        const Eigen::Vector3d noise(random.normal(), random.normal(), random.normal());
        const Eigen::Vector3f local = (worldToSensor.transformPoint(hit) + settings.noise * noise).cast<float>();
        cloud->positions.push_back(local);
        sum += local;
        if (settings.normals)
            cloud->normals.push_back((worldToSensor.orientation * room.planes()[plane].normal).cast<float>());
    }
    if (!cloud->positions.empty()) cloud->centroid = sum / static_cast<float>(cloud->positions.size());
    return cloud;
}

inline util::Pose poseFrom(const Eigen::Vector3d &position, double yawDegrees = 0, double pitchDegrees = 0,
    double rollDegrees = 0) {
    const double toRadians = M_PI / 180;
    const Eigen::Quaterniond q = Eigen::AngleAxisd(yawDegrees * toRadians, Eigen::Vector3d::UnitZ()) *
        Eigen::AngleAxisd(pitchDegrees * toRadians, Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(rollDegrees * toRadians, Eigen::Vector3d::UnitX());
    return util::Pose(position, q);
}

// Angle of the rotation between two orientations, degrees.
inline double angleDegrees(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    return a.normalized().angularDistance(b.normalized()) * 180 / M_PI;
}

} // namespace slam::test

#endif
