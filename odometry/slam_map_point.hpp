#ifndef VEXOLAN_ODOMETRY_SLAM_MAP_POINT_HPP
#define VEXOLAN_ODOMETRY_SLAM_MAP_POINT_HPP

#include <cstddef>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace odometry {

// A SLAM map point as the SLAM bridge hands it to the odometry.
struct SlamMapPoint {
    // Id of the map point in the SLAM map.
    int id = -1;
    // The odometry track the point belongs to; -1 for none.
    int trackId = -1;
    // World coordinates, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // (key-frame record index, observation index) of every observation.
    std::vector<std::pair<std::size_t, std::size_t>> observations;
};

} // namespace odometry

#endif
