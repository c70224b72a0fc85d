/*
 * Re-times an output along its trail of earlier poses. moveOutputToTime walks the trail from index
 * 0 until it meets a pose older than the wanted time, then blends that pose with the next newer
 * one, using slerpOrientation for the rotation. setAngularVelocityFromTrail leaves the pose alone
 * and derives only the turn rate.
 */
#include "odometry/output_at_time.hpp"

#include <cmath>

#include "odometry/output.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {

Eigen::Vector4d slerpOrientation(const Eigen::Vector4d &a, const Eigen::Vector4d &b, double w) {
    const double d = a.dot(b);
    double weightA = 1.0 - w;
    double weightB = w;
    // Below this the sine of the angle loses its precision.
    if (std::abs(d) < 0.9999999999999998) {
        // The absolute dot product keeps the angle within 90 degrees; it gives the shorter arc
        // only together with the sign change of b's weight below.
        const double theta = std::acos(std::abs(d));
        const double sinTheta = std::sin(theta);
        weightA = std::sin((1.0 - w) * theta) / sinTheta;
        weightB = std::sin(w * theta) / sinTheta;
    }
    // q and -q are one rotation: take the nearer of the two.
    if (d < 0) weightB = -weightB;
    return weightA * a + weightB * b;
}

void moveOutputToTime(Output &output, double t, double now) {
    Eigen::Vector3d newerPosition = output.pose.position;
    Eigen::Vector4d newerOrientation = output.pose.orientation;
    double newerTime = now;
    for (int i = 0; i < output.poseTrailSize(); ++i) {
        const Output::PoseTrailPose &older = (*output.poseTrail)[i];
        if (older.time >= t) {
            newerPosition = older.position;
            newerOrientation = older.orientation;
            newerTime = older.time;
            continue;
        }
        // With poses at 1.0 and 2.0 and t at 1.25 the weight is 0.25; the division is skipped when
        // the newer time is not later.
        double w = t - older.time;
        if (newerTime > older.time) w /= newerTime - older.time;
        output.pose.position = older.position + w * (newerPosition - older.position);
        output.pose.orientation = slerpOrientation(older.orientation, newerOrientation, w);
        output.angularVelocity =
            util::angularVelocityBetween(older.orientation, newerOrientation, newerTime - older.time).cast<float>();
        return;
    }
}

void setAngularVelocityFromTrail(Output &output, double now) {
    if (output.poseTrailSize() < 2) return;
    const Output::PoseTrailPose &previous = (*output.poseTrail)[1];
    output.angularVelocity =
        util::angularVelocityBetween(previous.orientation, output.pose.orientation, now - previous.time)
            .cast<float>();
}

} // namespace odometry
