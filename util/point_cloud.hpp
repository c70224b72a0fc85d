#ifndef VEXOLAN_UTIL_POINT_CLOUD_HPP
#define VEXOLAN_UTIL_POINT_CLOUD_HPP

#include <vector>

#include <Eigen/Core>

#include "util/color_array.hpp"

namespace util {

// The point cloud of a depth frame, a lidar scan or a key frame.
struct PointCloud {
    // Points in the cloud's frame, metres.
    std::vector<Eigen::Vector3f> positions;
    // Unit normals, one per position when computed, else empty.
    std::vector<Eigen::Vector3f> normals;
    // Empty, or one colour per position.
    ColorArray colors;
    // Mean of the positions, set by whoever fills the cloud; zero when empty.
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
};

} // namespace util

#endif
