#ifndef VEXOLAN_ODOMETRY_POINT_CLOUD_HANDLER_HPP
#define VEXOLAN_ODOMETRY_POINT_CLOUD_HANDLER_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "odometry/point_feature.hpp"
#include "odometry/slam_map_point.hpp"
#include "tracker/tracker_control_output.hpp"

namespace tracker {
struct Camera;
class Frame;
class FrameSet;
} // namespace tracker
namespace util {
struct LidarSample;
struct PointCloud;
} // namespace util

namespace odometry {

class DebugAPI;
struct EKFVioAdapter;
class FrameTrail;
struct Parameters;
struct VioAdapter;

// Turns the depth that reaches the filter session into 3-D points: lidar
// scans, stereo depth frames and stereo-triangulated tracks. Every cloud it
// builds also goes to the debug hook when one is connected.
struct PointCloudHandler {
    virtual ~PointCloudHandler();

    // Builds output from one buffered scan, in the frame of worldToTarget:
    // with a negative time the newest scan, else the oldest one not older than
    // the time (scan times, always keeping one); older scans leave the buffer,
    // and so does the processed one. A scan without points, or an empty trail,
    // leaves the buffer as it is and output empty. A scan whose model has no
    // calibration is fatal. frameNumber only labels the debug clouds.
    virtual void addLidar(const VioAdapter &adapter, std::vector<std::shared_ptr<util::LidarSample>> &samples,
        util::PointCloud &output, int frameNumber, double time, const Eigen::Matrix4d &worldToTarget) = 0;
    // Colours the depth cloud of the frame set's first depth frame from its
    // image and hands it to the debug hook; only with depthImagePointCloud, or
    // when the SLAM mesh is textured (useSlam, meshEnabled and meshTextures).
    // Empty frames throw std::out_of_range.
    virtual void addDepthImage(const std::vector<PointFeature> &points, const VioAdapter &adapter,
        const tracker::FrameSet &frameSet, const std::vector<const tracker::Frame *> &frames) = 0;
    // Attaches stereo depth to the frame set's first prepared image or first frame.
    virtual void computeDepthFrames(tracker::FrameSet &frameSet) = 0;
    // Replaces points by the stereo points of the current frame's tracks in
    // camera 0 that camera can see, as kind 1. Empty frames or an empty trail
    // throw std::out_of_range.
    virtual void collectTrackPoints(EKFVioAdapter &adapter, const FrameTrail &frameTrail,
        const tracker::Camera &camera, const std::vector<const tracker::Frame *> &frames,
        const tracker::FrameSet &frameSet, std::vector<PointFeature> &points) = 0;
    // With stereoDepthPointCloud and rectified or undistorted images, gives the
    // camera-0 tracks of a set of two or more frames the stereo range at their pixel.
    virtual void processFrameSet(tracker::FrameSet &frameSet, const std::vector<const tracker::Frame *> &frames,
        TrackerControl::Output &output) = 0;
    // Not owned; null disconnects.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    // The record must outlive the handler.
    static std::unique_ptr<PointCloudHandler> build(const Parameters &parameters);
};

// Pixels of the world points in every camera at the current pose, one list per
// frame with one entry per point; (-1, -1) where a point does not project.
void projectPointsToCameras(const VioAdapter &adapter, const std::vector<const tracker::Frame *> &frames,
    const std::vector<SlamMapPoint> &points, std::vector<std::vector<cv::Point2f>> &pixels);

} // namespace odometry

#endif
