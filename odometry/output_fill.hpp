#ifndef VEXOLAN_ODOMETRY_OUTPUT_FILL_HPP
#define VEXOLAN_ODOMETRY_OUTPUT_FILL_HPP

#include <algorithm>
#include <memory>
#include <utility>

#include "odometry/output.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {

// Fills the filter-derived fields of an output: velocity, covariances, biases,
// the current pose (not its time or frame number), the trail and the angular
// velocity. Filter is the inertial filter (its state, bias and trail getters);
// FrameTrail gives its element count with size() and each element's time and
// frame number, element 0 being the current frame and element i + 1 the frame of
// filter trail pose i. A null trail vector leaves the output without a trail.
template <class Filter, class FrameTrail>
void fillOutputFromEkf(
    Output &output, const Filter &filter, const FrameTrail &frameTrail, std::shared_ptr<Output::PoseTrail> trail) {
    output.velocity = filter.getVelocity();
    output.positionCovariance = filter.getPositionCovariance();
    output.velocityCovariance = filter.getVelocityCovariance();
    output.gyroscopeBias = filter.getGyroBias();
    output.accelerometerBias = filter.getAccBias();
    output.accelerometerTransform = filter.getAccScale();
    output.gyroscopeBiasVariance = filter.getGyroBiasVariance();
    output.accelerometerBiasVariance = filter.getAccBiasVariance();
    output.accelerometerTransformVariance = filter.getAccScaleVariance();
    output.pose.position = filter.getPosition();
    output.pose.orientation = filter.getOrientation();

    const int frameCount = static_cast<int>(frameTrail.size());
    if (trail) {
        trail->clear();
        const int m = std::min(static_cast<int>(filter.getTrailSize()), frameCount);
        // Each pose is stamped with its own frame's time but the number of the
        // frame behind it, so the trail stops one short of the frame trail.
        for (int i = 1; i < m && i + 1 < frameCount; ++i) {
            Output::PoseTrailPose pose;
            pose.time = frameTrail.getTime(i);
            pose.frameNumber = frameTrail.getFrameNumber(i + 1);
            pose.position = filter.getTrailPosition(i);
            pose.orientation = filter.getTrailOrientation(i);
            trail->push_back(pose);
        }
    }
    output.poseTrail = std::move(trail);

    if (frameCount < 2) {
        output.angularVelocity.setZero();
    } else {
        const double dt = frameTrail.getTime(0) - frameTrail.getTime(1);
        output.angularVelocity =
            util::angularVelocityBetween(filter.getTrailOrientation(0), filter.getOrientation(), dt).template cast<float>();
    }
}

} // namespace odometry

#endif
