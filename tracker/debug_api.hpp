#ifndef VEXOLAN_TRACKER_DEBUG_API_HPP
#define VEXOLAN_TRACKER_DEBUG_API_HPP

#include <vector>

#include "tracker/track.hpp"

namespace odometry {

// A hook through which components publish intermediate results for debugging;
// supplied from outside the engine, so every operation does nothing unless overridden.
struct DebugAPI {
    virtual ~DebugAPI() = default;

    // A tracker's track list of the current frame.
    virtual void publishTracks(const std::vector<tracker::Track> &tracks) {}
};

} // namespace odometry

#endif
