#ifndef VEXOLAN_SLAM_PM_DATA_POINTS_FILTERS_HPP
#define VEXOLAN_SLAM_PM_DATA_POINTS_FILTERS_HPP

#include "slam/pm/modules.hpp"

namespace slam::pm {

// Unit normals by principal components of each point's neighbourhood: up to
// `neighbours` nearest points (the point itself included) within `maxDistance`;
// fewer than 3 give the zero normal. Each normal is turned to face the origin
// of the cloud's frame.
Eigen::Matrix3Xf estimateNormals(const DataPoints &cloud, int neighbours, float maxDistance);

} // namespace slam::pm

#endif
