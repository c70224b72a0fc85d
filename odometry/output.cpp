/*
 * Implements the trail access of the output record and the mapping from internal labels to public
 * status. The four getters go through one checked lookup, whereas the setter can grow the trail.
 */
#include "odometry/output.hpp"

#include "util/checked_access.hpp"
#include "util/error.hpp"

namespace odometry {

int Output::poseTrailSize() const { return poseTrail ? static_cast<int>(poseTrail->size()) : 0; }

// The reference is good only until the trail is resized or released.
const Output::PoseTrailPose &Output::trailPose(int i) const {
    // A negative index converts to a huge one and fails the same check.
    if (!poseTrail) util::throwOutOfRange("invalid vector subscript");
    return util::at(*poseTrail, static_cast<std::size_t>(i));
}

double Output::getPoseTrailTime(int i) const { return trailPose(i).time; }
int Output::getPoseTrailFrameNumber(int i) const { return trailPose(i).frameNumber; }
Eigen::Vector3d Output::getPoseTrailPosition(int i) const { return trailPose(i).position; }
Eigen::Vector4d Output::getPoseTrailOrientation(int i) const { return trailPose(i).orientation; }

void Output::setPoseTrailPose(
    int i, double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    // Writes go through the shared pointer, so copies of this output that share the trail see
    // them.
    if (!poseTrail) return;
    if (i < 0) util::throwOutOfRange("invalid vector subscript");
    const std::size_t index = static_cast<std::size_t>(i);
    // Writing index 3 of a one-pose trail makes it 4 long, with poses 1 and 2 all zero.
    if (poseTrail->size() < index + 1) poseTrail->resize(index + 1);
    PoseTrailPose &target = (*poseTrail)[index];
    target.time = time;
    target.position = position;
    target.orientation = orientation;
}

vexolan::TrackingStatus toTrackingStatus(int label) {
    switch (label) {
    case 0:
    case 1:
        return vexolan::TrackingStatus::INIT;
    case 2:
        return vexolan::TrackingStatus::TRACKING;
    case 3:
        return vexolan::TrackingStatus::LOST_TRACKING;
    // Labels such as -1 or 4 end here.
    default:
        util::fatal("invalid label");
    }
}

} // namespace odometry
