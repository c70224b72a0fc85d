#ifndef VEXOLAN_SLAM_SYNC_SLAM_IMPL_HPP
#define VEXOLAN_SLAM_SYNC_SLAM_IMPL_HPP

// The synchronous SLAM pipeline: the live map and its components, built with
// the first key-frame candidate, and the per-key-frame work of process().

#include <memory>

#include "slam/map.hpp"
#include "slam/slam.hpp"

namespace api {
class OutputProcessor;
}

namespace slam {

// Fatal for settings the pipeline cannot run, with the key to change: a map to
// load without the fixed-map flag; AprilTags without a definition file or a
// positive tag size; and a map to save from FREAK descriptors, which the map
// file cannot hold.
void refuseUnavailableSlamFeatures(const odometry::Parameters &parameters);

// The map of `mapLoadPath` to localise in, null without one. Fatal, naming the
// file, for every file that cannot be used: one that cannot be opened or read,
// malformed content, key frames without map points or the reverse, and ids so
// large that the ids of new key frames or map points would overflow. Building
// the back end calls it, so that a bad map stops the session before it starts.
std::unique_ptr<Map> loadMapToLocaliseIn(const odometry::SlamParameters &slam);

// The pipeline for buildAsyncSlam: refuses unavailable features, then creates
// the components from the first input's frame set. A mapper is made only when
// the output processor has a mapper callback. The parameters, the output
// processor and the publisher (may be null) must outlive the pipeline, whose
// destruction runs the final optimisation and delivers the final mapper output.
// The map of `mapLoadPath` is taken from loadedMap, or loaded here without one.
std::unique_ptr<SyncSlam> buildSyncSlam(const odometry::Parameters &parameters, const Slam::Input &firstInput,
    api::OutputProcessor &outputProcessor, DebugPublisher *publisher, std::unique_ptr<Map> loadedMap = nullptr);

} // namespace slam

#endif
