#ifndef VEXOLAN_ODOMETRY_TRIANGULATION_DEBUG_HPP
#define VEXOLAN_ODOMETRY_TRIANGULATION_DEBUG_HPP

#include <Eigen/Core>

namespace odometry {

// Receives the points of track triangulations for inspection; every report does
// nothing unless overridden. Reports arrive on the thread that triangulates.
struct TriangulationDebug {
    virtual ~TriangulationDebug() = default;

    // An intermediate point of a triangulation, world frame, metres.
    virtual void addTriangulationIterate(const Eigen::Vector3d &) {}
    // A track's triangulated point, world frame, metres.
    virtual void addTriangulatedPoint(const Eigen::Vector3f &) {}
};

} // namespace odometry

#endif
