#ifndef VEXOLAN_ODOMETRY_SLAM_MAP_POINT_HPP
#define VEXOLAN_ODOMETRY_SLAM_MAP_POINT_HPP

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace odometry {

// A point of the SLAM map as the odometry uses it: to score and triangulate
// the tracks that SLAM has mapped, and in the point cloud of an output.
struct SlamMapPoint {
    // Id of the map point.
    std::int32_t id = -1;
    // Id of the odometry track the point was made from; -1 when none.
    std::int32_t trackId = -1;
    // Odometry world coordinates, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // (key-frame record index, observation index) of each observation in the SLAM result.
    std::vector<std::pair<std::size_t, std::size_t>> observations;
};

// The map points of the latest applied SLAM result.
using SlamMapPoints = std::vector<SlamMapPoint>;
// Track id to index into SlamMapPoints.
using SlamTrackIds = std::unordered_map<int, int>;

} // namespace odometry

#endif
