#ifndef VEXOLAN_ODOMETRY_POINT_FEATURE_HPP
#define VEXOLAN_ODOMETRY_POINT_FEATURE_HPP

#include <array>
#include <cstdint>

#include <Eigen/Core>

namespace odometry {

// One point of the point cloud of a frame.
struct PointFeature {
    // Id of the track the point belongs to (minus the map-point id for a SLAM
    // point without a track).
    std::int32_t trackId = -1;
    // 1 newly triangulated, 2 kept in the filter state, 3 SLAM map point, 4
    // rejected by the outlier test.
    std::int32_t kind = 0;
    // The track's pixel in its first camera; (-1, -1) when unknown.
    std::array<float, 2> pixel = {-1.0f, -1.0f};
    // World coordinates, metres.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

} // namespace odometry

#endif
