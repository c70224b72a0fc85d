#include <memory>
#include <utility>

#include "slam/april_tags.hpp"
#include "slam/async_slam.hpp"
#include "slam/map.hpp"
#include "slam/sync_slam_impl.hpp"
#include "util/parameters.hpp"

namespace slam {

std::unique_ptr<Slam> Slam::build(const odometry::Parameters &parameters, api::OutputProcessor &outputProcessor) {
    // The pipeline is made only with the first input: refusing here makes a
    // bad setting or a bad file stop the session at start, not a few seconds
    // into the run.
    refuseUnavailableSlamFeatures(parameters);
    AprilTag::refuseBadDefinitions(parameters);
    // The map to localise in is read now and handed to the pipeline when the
    // first input makes it.
    auto loadedMap = std::make_shared<std::unique_ptr<Map>>(loadMapToLocaliseIn(parameters.slam));
    return buildAsyncSlam(parameters, outputProcessor,
        [loadedMap](const odometry::Parameters &pipelineParameters, const Slam::Input &firstInput,
            api::OutputProcessor &pipelineOutputProcessor, DebugPublisher *publisher) {
            return buildSyncSlam(pipelineParameters, firstInput, pipelineOutputProcessor, publisher,
                std::move(*loadedMap));
        });
}

} // namespace slam
