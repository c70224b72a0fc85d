#ifndef VEXOLAN_ODOMETRY_OUTPUT_AT_TIME_HPP
#define VEXOLAN_ODOMETRY_OUTPUT_AT_TIME_HPP

#include <Eigen/Core>

namespace odometry {

struct Output;

// Spherical interpolation from a (w = 0) to b (w = 1) along the shorter arc,
// w-first quaternions; linear weights where the two nearly coincide. Not
// re-normalised.
Eigen::Vector4d slerpOrientation(const Eigen::Vector4d &a, const Eigen::Vector4d &b, double w);

// Moves an output whose current pose is at time now back to the earlier time
// t along its pose trail (newest first): position and orientation are
// interpolated between the two poses around t, and the angular velocity
// becomes that between them. An output whose trail holds nothing older than t
// keeps its pose. Neither the output's time nor its trail changes.
void moveOutputToTime(Output &output, double t, double now);

// The angular velocity of an output from trail pose 1 to its current pose at
// time now; left unchanged for a trail of one pose or none.
void setAngularVelocityFromTrail(Output &output, double now);

} // namespace odometry

#endif
