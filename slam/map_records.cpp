/*
 * Joins consecutive odometry links, composing bc after ab so that the result takes a's frame into
 * c's.
 */
#include "slam/map_records.hpp"

namespace slam {

PoseLink joinPoseLinks(const PoseLink &ab, const PoseLink &bc) {
    PoseLink::Uncertainty sum;
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = ab.uncertainty[i] + bc.uncertainty[i];
    return PoseLink(util::composePoses(bc.relativePose, ab.relativePose), sum);
}

} // namespace slam
