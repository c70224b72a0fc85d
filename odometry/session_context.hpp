#ifndef VEXOLAN_ODOMETRY_SESSION_CONTEXT_HPP
#define VEXOLAN_ODOMETRY_SESSION_CONTEXT_HPP

#include <functional>
#include <memory>
#include <vector>

#include "odometry/point_feature.hpp"
#include "slam/slam_records.hpp"
#include "tracker/debug_api.hpp"
#include "util/allocator.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

struct Parameters;

// What a filter back end hands on to the successor that replaces it at a reset:
// the pools whose elements outputs may still hold, the output processor and
// the connected debug hook. It lives as long as the last back end that holds it.
struct SessionContext {
    // The point vectors of outputs, one per output.
    using PointCloudPool = util::Allocator<std::vector<PointFeature>>;
    // The SLAM bridge's inputs, reused once the back end has let go of them.
    using SlamInputPool = util::Allocator<slam::Slam::Input>;
    // Makes the SLAM back end of a session with SLAM on.
    using SlamFactory = std::function<std::unique_ptr<slam::Slam>()>;

    // Empty pools, no output processor and a hook without a sink.
    explicit SessionContext(const Parameters &parameters);
    SessionContext(const SessionContext &) = delete;
    SessionContext &operator=(const SessionContext &) = delete;

    // The shared parameter record; not owned.
    const Parameters *parameters;
    // Where SLAM publishes its mapper outputs; not owned, null until the back end is built.
    api::OutputProcessor *outputProcessor = nullptr;
    // A copy of the hook connected last, so that a host's hook need only live
    // through the connection; the sink it carries must stay alive while connected.
    DebugAPI debugHook;
    // Named "session point cloud".
    PointCloudPool sessionPointCloudPool;
    // Named "SLAM input store".
    SlamInputPool slamInputPool;
    // Empty for the key-frame back end of slam::Slam::build; every session
    // over this context makes its SLAM back end with it.
    SlamFactory slamFactory;
};

} // namespace odometry

#endif
