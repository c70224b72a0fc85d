#ifndef VEXOLAN_ODOMETRY_VIO_ADAPTER_HPP
#define VEXOLAN_ODOMETRY_VIO_ADAPTER_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

namespace tracker {
class Frame;
}

namespace odometry {

struct EKF;
class FrameTrail;
struct Parameters;

// Read-only view of the odometry state for the components around the estimator:
// camera poses, the pose trail and track positions. Trail index i is the
// estimator's trail pose i (frame-trail element i + 1); -1 is the current pose.
// A camera matrix M is IMU-to-camera; T is the IMU-to-world transform of a pose.
struct VioAdapter {
    // Whether the poses can be trusted for prediction.
    virtual bool isTracking() const = 0;
    // T M^-1 at the current pose.
    virtual Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &imuToCamera) const = 0;
    // T M^-1 at the newest trail pose, the previous frame's.
    virtual Eigen::Matrix4d getPreviousCameraToWorld(const Eigen::Matrix4d &imuToCamera) const = 0;
    // M T^-1 at the current pose.
    virtual Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &imuToCamera) const = 0;
    // M T^-1 at the newest trail pose.
    virtual Eigen::Matrix4d getPreviousWorldToCamera(const Eigen::Matrix4d &imuToCamera) const = 0;
    // World position of a track: its newest known point, or with triangulate a
    // two-view triangulation over the trail no closer than
    // minTriangulationDistance. Distances from the camera outside [minDistance,
    // maxDistance] (a limit <= 0 is off; limits inclusive) refuse it. False
    // leaves position unchanged.
    virtual bool getTrackPosition(int trackId, bool triangulate, double minTriangulationDistance,
        double minDistance, double maxDistance, Eigen::Vector3d &position) const = 0;
    // Number of frame-trail elements minus one.
    virtual int getTrailSize() const = 0;
    virtual Eigen::Vector3d getTrailPosition(int i) const = 0;
    // w, x, y, z, world into IMU.
    virtual Eigen::Vector4d getTrailOrientation(int i) const = 0;
    virtual double getTrailTime(int i) const = 0;
    virtual int getTrailFrameNumber(int i) const = 0;
    // Trail index nearest in time; -1 for the current frame.
    virtual int findTrailIndex(double time) const = 0;
    virtual ~VioAdapter();

    // The track's world position within the configured distance limits;
    // triangulates over the trail only when neither stereo tracking nor
    // stereoOnly is set.
    bool triangulateTrack(int trackId, const Parameters &parameters, bool stereoOnly, Eigen::Vector3d &position) const;
};

// The adapter over the inertial filter and its frame trail, with a per-camera
// cache of the trail's camera poses for track positions.
struct EKFVioAdapter : VioAdapter {
    // Rebuilds the pose cache for the frames to track of the current frame set.
    virtual void resizeTrackCache(const std::vector<const tracker::Frame *> &frames) = 0;

    // The filter, the trail and the record must outlive the adapter.
    static std::unique_ptr<EKFVioAdapter> build(
        const EKF &filter, const FrameTrail &frameTrail, const Parameters &parameters);
};

} // namespace odometry

#endif
