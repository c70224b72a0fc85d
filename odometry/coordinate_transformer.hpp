#ifndef VEXOLAN_ODOMETRY_COORDINATE_TRANSFORMER_HPP
#define VEXOLAN_ODOMETRY_COORDINATE_TRANSFORMER_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/output.hpp"
#include "util/allocator.hpp"

namespace odometry {

struct EKF;
struct Parameters;

// Expresses filter poses for outputs: it aligns the odometry frame with the
// frame of a SLAM map and keeps a small filter that holds the output pose, so
// that re-anchoring an output never touches the main filter. The filter
// session owns it; the SLAM bridge reads and sets the alignment.
struct CoordinateTransformer {
    // Trail vectors of outputs, one per output.
    using TrailPool = util::Allocator<Output::PoseTrail>;

    // Identity alignment; the output filter has a one-pose trail. The record
    // must outlive the transformer.
    explicit CoordinateTransformer(const Parameters &parameters);
    CoordinateTransformer(const CoordinateTransformer &) = delete;
    CoordinateTransformer &operator=(const CoordinateTransformer &) = delete;

    // Copies the main filter's inertial state into the output filter and
    // re-anchors its current pose P on the alignment: its matrix becomes
    // mapToOdometry^-1 P. With the identity alignment it is the filter's pose.
    void updateOutputFilter(const EKF &filter);
    // A world-to-camera matrix of the odometry frame, as the output fill uses it
    // for trail poses: worldToCamera * mapToOdometry.
    Eigen::Matrix4d correctTrailPose(const Eigen::Matrix4d &worldToCamera) const;
    // Re-anchors the alignment on one camera seen both ways: odometryPose and
    // mapPose are its world-to-camera matrices in odometry and in map
    // coordinates. The alignment becomes theirs only when the camera centre,
    // carried into the map by the present alignment, lies more than
    // `slamAlignmentUpdateDistance` from where theirs puts it, so that small
    // disagreements do not shake the map points from frame to frame.
    void update(const Eigen::Matrix4d &odometryPose, const Eigen::Matrix4d &mapPose);

    // The shared parameter record; not owned.
    const Parameters *parameters;
    // Maps SLAM map coordinates to odometry coordinates.
    Eigen::Matrix4d mapToOdometry = Eigen::Matrix4d::Identity();
    // Maps odometry coordinates to SLAM map coordinates.
    Eigen::Matrix4d odometryToMap = Eigen::Matrix4d::Identity();
    // IMU-to-camera matrix of the first frame to track, copied at every frame.
    Eigen::Matrix4d primaryCameraMatrix = Eigen::Matrix4d::Identity();
    // Holds the output pose.
    std::unique_ptr<EKF> outputFilter;
    // The main filter's inertial state and covariance while they are copied.
    Eigen::VectorXd inertialState;
    Eigen::MatrixXd inertialCovariance;
    // Named "coordinate transformer pose trail".
    TrailPool trailPosePool;
    // A frame has supplied primaryCameraMatrix.
    bool ready = false;
};

} // namespace odometry

#endif
