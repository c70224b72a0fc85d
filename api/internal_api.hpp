#ifndef VEXOLAN_API_INTERNAL_API_HPP
#define VEXOLAN_API_INTERNAL_API_HPP

#include <functional>
#include <memory>

#include "vexolan/vio.hpp"

namespace odometry {
class DebugAPI;
}
namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace api {

// The engine's internal interface beside the public one: the inputs and hooks
// that the replay, the device plugin and the bindings use but users do not.
class InternalAPI : public vexolan::Vio {
public:
    // The pooled record behind every delivered vexolan::VioOutput (api/output_record.hpp).
    struct Output;

    // One lidar scan; the engine copies it before the call returns.
    virtual void addLidar(const util::LidarSample &scan) = 0;
    // A frame set filled by the caller; its bitmaps are shared, not copied.
    virtual void addTrackerFrameSet(const tracker::FrameSet &frameSet) = 0;
    // Receives every frame set once the engine has processed it.
    virtual void setFrameSetCallback(const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) = 0;
    // Hands the debug hook to the odometry; the hook must outlive the engine.
    virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
};

} // namespace api

#endif
