#ifndef VEXOLAN_ODOMETRY_NEXT_GEN_VIO_ADAPTER_HPP
#define VEXOLAN_ODOMETRY_NEXT_GEN_VIO_ADAPTER_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/vio_adapter.hpp"

namespace odometry {

struct Output;

// The read view of the odometry over the next-generation estimator's latest
// output instead of the filter, so that tracker control, the point-cloud
// handler and the pose priors run unchanged beside that estimator. It tracks
// while the output's status is 2; until then every camera pose is the identity
// and the trail is empty. Track positions are the output's point features.
struct NextGenVioAdapter : VioAdapter {
    // Follows the IMU-propagated pose between outputs: the held pose becomes
    // the only trail pose, and (position, orientation w first) at time t the current one.
    virtual void setOutputPose(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) = 0;
    // Holds a copy of the output; its point features with a track id place
    // those tracks, a later feature of the same id over an earlier one.
    virtual void setOutput(const Output &output) = 0;

    static std::unique_ptr<NextGenVioAdapter> build();
};

} // namespace odometry

#endif
