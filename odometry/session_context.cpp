/*
 * Builds the context that one session hands on to the next.
 */
#include "odometry/session_context.hpp"

#include <memory>

namespace odometry {

// Keeps the address of the parameters, so they must outlive the context.
SessionContext::SessionContext(const Parameters &parameters)
    : parameters(&parameters),
      sessionPointCloudPool([] { return std::make_unique<std::vector<PointFeature>>(); }, "session point cloud", 0),
      slamInputPool([] { return std::make_unique<slam::Slam::Input>(); }, "SLAM input store", 0) {}

} // namespace odometry
