#ifndef VEXOLAN_ODOMETRY_VPS_UPDATE_HPP
#define VEXOLAN_ODOMETRY_VPS_UPDATE_HPP

#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update_solver.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

struct EKF;
class FrameTrail;
struct FrameVisualization;
struct Parameters;
struct VpsMatch;

// The per-track buffers of the visual update, lent to the VPS update so that
// both reuse one set of allocations.
struct VpsWorkspace {
    std::vector<FrameChoice> &choice;
    std::vector<CameraPoseRecord> &records;
    std::vector<Eigen::Vector2d> &velocities;
    TrackPoint &point;
    LinearizationRequest &linearization;
    Eigen::MatrixXd &H;
    Eigen::VectorXd &h;
};

// Fuses visual positioning matches into the filter: each match's world point
// is reprojected into the camera of the trail frame nearest the sample's time,
// gated and applied on its own. Results as VisualUpdate::vpsUpdate.
class VpsUpdate {
public:
    int apply(const Parameters &parameters, EKF &filter, const FrameTrail &frameTrail,
        const std::vector<const tracker::Frame *> &frames, double time, const std::vector<VpsMatch> &matches,
        FrameVisualization *visualization, VpsWorkspace &workspace);

private:
    // The warning about an unusable camera index has been printed.
    bool invalidCameraWarned = false;
};

} // namespace odometry

#endif
