#include "slam/async_slam.hpp"
#include "slam/sync_slam_impl.hpp"

namespace slam {

std::unique_ptr<Slam> Slam::build(const odometry::Parameters &parameters, api::OutputProcessor &outputProcessor) {
    // The pipeline is made only with the first input: refusing here makes a
    // bad setting stop the session at start, not a few seconds into the run.
    refuseUnavailableSlamFeatures(parameters);
    return buildAsyncSlam(parameters, outputProcessor, &buildSyncSlam);
}

} // namespace slam
