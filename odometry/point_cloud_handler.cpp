/*
 * Turns lidar scans, stereo depth and tracked features into 3-D points or ranges, and mirrors the
 * clouds to a debug hook when one listens. The handler keeps no results between calls: it holds
 * the parameter record, the hook, a lazily built depth factory and buffers that each operation
 * refills. processFrameSet first has computeDepthFrames attach depth to the frame set and then
 * reads ranges from it, whereas addDepthImage expects that depth to be there already.
 * projectPointsToCameras stands apart from the handler and maps world points to pixels.
 */
#include "odometry/point_cloud_handler.hpp"

#include "odometry/frame_trail.hpp"
#include "odometry/lidar_point_cloud.hpp"
#include "odometry/point_cloud_colors.hpp"
#include "odometry/vio_adapter.hpp"
#include "tracker/camera.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/parameters.hpp"
#include "util/point_cloud.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {

PointCloudHandler::~PointCloudHandler() = default;

namespace {

// Flags of DebugAPI::addPointCloud.
constexpr int PROCESSED_CLOUD = 0;
constexpr int RAW_LIDAR_CLOUD = 1;

// The depth clouds are coloured on request, and whenever the mesh takes its
// textures from the key frames' colour pictures: only a coloured point ties a
// piece of the surface to the key frame that saw it, so with colourless clouds
// no face would find a picture and every face would leave the textured mesh.
bool coloursDepthClouds(const Parameters &parameters) {
    // The mesh reason counts only when all three SLAM switches are on; a textured mesh with SLAM
    // off does not ask for colours.
    const SlamParameters &slam = parameters.slam;
    return parameters.tracker.depthImagePointCloud || (slam.useSlam && slam.meshEnabled && slam.meshTextures);
}

// The debug cloud and the scratch members are shared by successive calls, so one handler must not
// run two operations at the same time, and a debug cloud's contents last only until the next one
// is built.
class PointCloudHandlerImpl : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters &parameters) : parameters(&parameters) {}

    void connectDebugAPI(DebugAPI *debugApi) override { debug = debugApi; }

    void addLidar(const VioAdapter &adapter, std::vector<std::shared_ptr<util::LidarSample>> &samples,
        util::PointCloud &output, int frameNumber, double time, const Eigen::Matrix4d &worldToTarget) override;
    void addDepthImage(const std::vector<PointFeature> &points, const VioAdapter &adapter,
        const tracker::FrameSet &frameSet, const std::vector<const tracker::Frame *> &frames) override;
    void computeDepthFrames(tracker::FrameSet &frameSet) override;
    void collectTrackPoints(EKFVioAdapter &adapter, const FrameTrail &frameTrail, const tracker::Camera &camera,
        const std::vector<const tracker::Frame *> &frames, const tracker::FrameSet &frameSet,
        std::vector<PointFeature> &points) override;
    void processFrameSet(tracker::FrameSet &frameSet, const std::vector<const tracker::Frame *> &frames,
        TrackerControl::Output &output) override;

private:
    // Both tests are needed: the hook may be null, and a connected hook may have no sink. Asking
    // first also saves building clouds that nobody would receive.
    bool listening() const { return debug && debug->hasSink(); }
    void publishRawLidar(const VioAdapter &adapter, const util::LidarSample &sample, const Eigen::Matrix4d &imuToLidar,
        int frameNumber, double time, const Eigen::Matrix4d &worldToTarget);
    void publishTrackCloud(const tracker::FrameSet &frameSet, const std::vector<PointFeature> &points,
        const Eigen::Matrix4d &worldToCamera);

    // The shared parameter record.
    const Parameters *parameters;
    // Built at the first stereo pair without prepared images.
    std::unique_ptr<tracker::DepthFrameFactory> depthFrameFactory;
    // Not owned; null when nobody listens.
    DebugAPI *debug = nullptr;
    // The cloud handed to the debug hook, reused by every operation.
    util::PointCloud debugCloud;
    // Working storage of the lidar cloud builder.
    LidarScratch lidarScratch;
    // The frames to track of computeDepthFrames.
    std::vector<tracker::Frame *> depthFrames;
};

void PointCloudHandlerImpl::addLidar(const VioAdapter &adapter,
    std::vector<std::shared_ptr<util::LidarSample>> &samples, util::PointCloud &output, int frameNumber, double time,
    const Eigen::Matrix4d &worldToTarget) {
    // Clearing comes before any early return, so a call that finds nothing to process cannot leave
    // the previous scan's points in output.
    output.positions.clear();
    output.normals.clear();
    output.colors.clear();

    // The oldest scan that remains is the one to process.
    std::size_t drop = 0;
    while (samples.size() - drop >= 2 && (time < 0 || time > samples[drop]->time)) ++drop;
    // With scans at 1, 2 and 3, a time of 2.5 drops two and leaves the scan at 3. A time of 3.5
    // also drops two, because the last scan is kept even when it is too old. A negative time drops
    // all but the last.
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
    // The scan stays buffered on this path, so it can still be processed by a later call, for
    // instance once the trail has a pose.
    if (samples.empty() || samples.front()->points.empty() || adapter.getTrailSize() == 0) return;

    const util::LidarSample &sample = *samples.front();
    const LidarCalibration *calibration = nullptr;
    // The search does not stop at a match, so if two calibrations name the same model the later
    // one in the list is used.
    for (const LidarCalibration &candidate : parameters->lidars) {
        if (candidate.model == sample.model) calibration = &candidate;
    }
    if (!calibration)
        util::fatal("Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.",
            static_cast<int>(sample.model));

    lidarToPointCloud(sample, worldToTarget, output, *calibration, adapter, *parameters, lidarScratch);
    if (listening()) {
        debug->addPointCloud(frameNumber, output.positions, &output.colors, PROCESSED_CLOUD);
        // The map reads the sixteen stored values column by column, Eigen's default order.
        publishRawLidar(adapter, sample, Eigen::Map<const Eigen::Matrix4d>(calibration->imuToLidar.data()),
            frameNumber, time, worldToTarget);
    }
    // Removal comes last because sample refers into the front element; erasing it earlier could
    // destroy the scan while the debug cloud is still being built from it.
    samples.erase(samples.begin());
}

// Every return of the scan placed with one trail pose, without selection or
// motion compensation, to show what the sensor delivered.
void PointCloudHandlerImpl::publishRawLidar(const VioAdapter &adapter, const util::LidarSample &sample,
    const Eigen::Matrix4d &imuToLidar, int frameNumber, double time, const Eigen::Matrix4d &worldToTarget) {
    // A time of zero or below takes trail pose 0 instead of searching the trail.
    const int trailIndex = time > 0 ? adapter.findTrailIndex(time) : 0;
    const Eigen::Matrix4d imuToWorld =
        util::poseToMatrix(adapter.getTrailPosition(trailIndex), adapter.getTrailOrientation(trailIndex));
    // Read from right to left: lidar to IMU, IMU to world, world to target. The product is formed
    // in double and narrowed to float only at the end, so large world offsets can cancel before
    // precision is lost.
    const Eigen::Matrix4f M = (worldToTarget * imuToWorld * util::invertRigidTransform(imuToLidar)).cast<float>();
    const bool gray = parameters->odometry.lidarIntensityColors;
    debugCloud.positions.clear();
    debugCloud.normals.clear();
    debugCloud.colors.clear();
    for (const util::LidarSample::Point &point : sample.points) {
        debugCloud.positions.push_back((M * Eigen::Vector4f(point.x, point.y, point.z, 1.0f)).head<3>());
        if (gray) debugCloud.colors.addGray(static_cast<int>(point.intensity));
    }
    // Without intensity colours a null pointer is passed instead of an empty list, so the hook is
    // not given a colour list shorter than the positions.
    debug->addPointCloud(frameNumber, debugCloud.positions, gray ? &debugCloud.colors : nullptr, RAW_LIDAR_CLOUD);
}

void PointCloudHandlerImpl::computeDepthFrames(tracker::FrameSet &frameSet) {
    // Two prepared images are matched directly and the result stays with the first one. Otherwise
    // the factory works on the frames to track, and it is kept for later calls once built.
    if (frameSet.images[0] && frameSet.images[1]) {
        frameSet.images[0]->computeStereoDepth(*frameSet.images[1]);
        return;
    }
    frameSet.getFramesToTrack(depthFrames);
    if (!depthFrameFactory) depthFrameFactory = tracker::DepthFrameFactory::build(*parameters);
    depthFrameFactory->create(depthFrames);
}

// Returns without touching the tracks unless every condition holds. The checks run before
// computeDepthFrames so that no stereo matching is done when its result would not be used.
void PointCloudHandlerImpl::processFrameSet(tracker::FrameSet &frameSet,
    const std::vector<const tracker::Frame *> &frames, TrackerControl::Output &output) {
    const TrackerParameters &tracker = parameters->tracker;
    if (!tracker.stereoDepthPointCloud || frames.size() < 2) return;
    if (!tracker.rectifiedInput && !tracker.undistortImages) return;
    computeDepthFrames(frameSet);
    const std::shared_ptr<tracker::DepthFrame> depthFrame =
        frameSet.images[0] ? frameSet.images[0]->getDepthFrame() : frames[0]->depthFrame;
    // A pair whose images could not be matched has no depth to give.
    if (!depthFrame) return;
    for (tracker::Track &track : output.tracks) {
        // The depth frame belongs to the first camera, so a pixel from another camera would look
        // up the range of an unrelated point.
        if (track.camera[0] != 0) continue;
        track.range = depthFrame->getRange(Eigen::Vector2f(track.point[0].x, track.point[0].y));
    }
}

// A track becomes a point only if it is seen first by camera 0, its pixel has a viewing ray, and
// the adapter can triangulate it. The order puts the cheap tests before the triangulation, and the
// entry is appended after the last test, so points never holds a half-filled one.
void PointCloudHandlerImpl::collectTrackPoints(EKFVioAdapter &adapter, const FrameTrail &frameTrail,
    const tracker::Camera &camera, const std::vector<const tracker::Frame *> &frames,
    const tracker::FrameSet &frameSet, std::vector<PointFeature> &points) {
    adapter.resizeTrackCache(frames);
    const Eigen::Matrix4d worldToCamera = adapter.getWorldToCamera(util::at(frames, 0)->getCameraMatrix());
    points.clear();
    const FrameTrail::Frame &current = frameTrail.getFrame(0);
    for (const auto &[trackId, observation] : current.observations) {
        if (observation.cameraIndex[0] != 0) continue;
        const Eigen::Vector2d &pixel = observation.camera[0].pixel;
        Eigen::Vector3d ray;
        // The ray is not used further; the call serves to reject pixels the camera model cannot
        // map.
        if (!camera.pixelToRay(pixel, ray)) continue;
        Eigen::Vector3d position;
        if (!adapter.triangulateTrack(trackId, *parameters, true, position)) continue;
        // Written as a negated comparison so that a NaN distance is rejected along with a zero
        // one; a plain test for zero or less would let NaN through.
        if (!((worldToCamera * position.homogeneous()).head<3>().norm() > 0)) continue;
        PointFeature &point = points.emplace_back();
        point.trackId = trackId;
        point.kind = 1;
        point.pixel = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        point.position = position;
    }
    if (listening()) publishTrackCloud(frameSet, points, worldToCamera);
}

// The track points in the current camera, coloured from the frame's picture.
void PointCloudHandlerImpl::publishTrackCloud(const tracker::FrameSet &frameSet,
    const std::vector<PointFeature> &points, const Eigen::Matrix4d &worldToCamera) {
    // The projection needs the prepared image's depth camera; without one there is no cloud to colour.
    const std::shared_ptr<tracker::Image> &image = frameSet.images[0];
    if (!image) return;
    const std::shared_ptr<const tracker::Camera> camera = image->getDepthCamera();
    if (!camera) return;
    const bool pictured = frameSet.visualization && !frameSet.visualization->image.empty();
    // The visualization picture is preferred, and the prepared image's own pixels are the fallback
    // when there is none or it is empty.
    const cv::Mat &colorSource = pictured ? frameSet.visualization->image : image->getMat();

    debugCloud.positions.clear();
    debugCloud.normals.clear();
    debugCloud.colors.clear();
    for (const PointFeature &point : points)
        debugCloud.positions.push_back((worldToCamera * point.position.homogeneous()).head<3>().cast<float>());
    // The positions were moved into camera coordinates above because colorPoints projects them as
    // camera rays. The first and third channels are exchanged here, while addDepthImage keeps the
    // picture's order.
    colorPoints(debugCloud.positions, *camera, colorSource, true, debugCloud.colors);
    debug->addPointCloud(frameSet.frameNumber, debugCloud.positions, &debugCloud.colors, PROCESSED_CLOUD);
}

// Works from depth already attached to the frame set; the track points and the adapter are not
// used. The order is: find the depth, choose a picture, colour the cloud, then publish it.
void PointCloudHandlerImpl::addDepthImage(const std::vector<PointFeature> &, const VioAdapter &,
    const tracker::FrameSet &frameSet, const std::vector<const tracker::Frame *> &frames) {
    if (!coloursDepthClouds(*parameters)) return;
    const tracker::Frame &first = *util::at(frames, 0);
    const std::shared_ptr<tracker::Image> &image = frameSet.images[0];

    // When a prepared image exists it alone decides; the frame's own depth is consulted only
    // without one. The cloud below is chosen by the same rule, so the two must change together.
    const bool hasDepth = image ? image->hasDisparity() : first.depthFrame && first.depthFrame->hasDepthImage();
    if (!hasDepth) {
        debugCloud.positions.clear();
        // An empty cloud is still sent, so a listener gets a call for this frame set too and need
        // not go on showing the previous cloud.
        if (listening()) debug->addPointCloud(frameSet.frameNumber, debugCloud.positions, nullptr, PROCESSED_CLOUD);
        return;
    }
    cv::Mat colorSource;
    if (image) {
        const std::shared_ptr<util::Bitmap> attachment = image->getAttachment();
        // An attached picture takes precedence over the prepared image. If no source is found the
        // matrix stays empty, and colorPoints then gives each point a gray value of 0.
        colorSource = attachment ? attachment->getOpenCvMat() : image->getMat();
    } else if (first.bitmap) {
        colorSource = first.bitmap->getOpenCvMat();
    }

    // The depth frame's own cloud is coloured in place, so that later users of
    // it (key frames) see the colours too and no copy of the cloud is made.
    util::PointCloud &cloud = image ? image->getPointCloud() : first.depthFrame->getPointCloud();
    // colorPoints appends, so colouring the same cloud twice without this clear would leave two
    // colours per point. Without a camera the list stays empty.
    cloud.colors.clear();
    if (first.camera) colorPoints(cloud.positions, *first.camera, colorSource, false, cloud.colors);
    if (listening()) debug->addPointCloud(frameSet.frameNumber, cloud.positions, &cloud.colors, PROCESSED_CLOUD);
}

} // namespace

std::unique_ptr<PointCloudHandler> PointCloudHandler::build(const Parameters &parameters) {
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

// The placeholder for a failed projection keeps entry k of each list tied to point k. Pixels are
// not tested against the image size, so a caller must expect coordinates beyond the borders. Lists
// from an earlier call are reused, and surplus ones are removed when there are fewer frames.
void projectPointsToCameras(const VioAdapter &adapter, const std::vector<const tracker::Frame *> &frames,
    const std::vector<SlamMapPoint> &points, std::vector<std::vector<cv::Point2f>> &pixels) {
    pixels.resize(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::vector<cv::Point2f> &out = pixels[i];
        out.clear();
        const Eigen::Matrix4d worldToCamera = adapter.getWorldToCamera(frames[i]->getCameraMatrix());
        const tracker::Camera &camera = *frames[i]->camera;
        for (const SlamMapPoint &point : points) {
            Eigen::Vector2d pixel;
            if (camera.rayToPixel((worldToCamera * point.position.homogeneous()).head<3>(), pixel))
                out.emplace_back(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
            else
                out.emplace_back(-1.0f, -1.0f);
        }
    }
}

} // namespace odometry
