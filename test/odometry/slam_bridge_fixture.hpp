#ifndef VEXOLAN_TEST_ODOMETRY_SLAM_BRIDGE_FIXTURE_HPP
#define VEXOLAN_TEST_ODOMETRY_SLAM_BRIDGE_FIXTURE_HPP

// The SLAM bridge as the filter session drives it, over a scripted SLAM back
// end: a stereo rig at rest, the filter and its trails, one call per frame.

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "odometry/coordinate_transformer.hpp"
#include "odometry/ekf.hpp"
#include "odometry/frame_trail.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/sample_sync.hpp"
#include "odometry/session_context.hpp"
#include "odometry/slam_handler.hpp"
#include "odometry/vio_adapter.hpp"
#include "odometry/visual_update.hpp"
#include "slam/slam.hpp"
#include "tools/synthetic/rig.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace slam_bridge {

using slam::Slam;


// A SLAM back end that answers each input with its own key frame at the input's
// newest trail pose, or with what `answer` makes; with `hold` it keeps the
// promises until release().
struct FakeSlam : Slam {
    std::shared_ptr<AsyncResult> process(const std::shared_ptr<Input> &input) override {
        auto handle = std::make_shared<AsyncResult>();
        handle->future = handle->promise.get_future();
        auto result = std::make_shared<Result>(answer ? answer(*input) : ownKeyFrame(*input));
        if (!hold) handle->promise.set_value(result);
        // Without records the inputs go back to their pool at once.
        if (!record) return handle;
        inputs.push_back(input);
        submittedAt.push_back(*currentFrame);
        handles.push_back(handle);
        results.push_back(result);
        return handle;
    }
    void setDebugPublisher(slam::DebugPublisher *) override {}
    void rethrowFailure() override {}
    void finish() override { finishes++; }

    static Result ownKeyFrame(const Input &input) {
        Result result;
        result.status = true;
        Result::KeyFrameOutput keyFrame;
        keyFrame.frameNumber = input.frameNumber;
        keyFrame.worldToCamera = input.poseTrail.front().worldToCamera;
        result.keyFrames.push_back(keyFrame);
        return result;
    }
    void release(std::size_t i) { handles.at(i)->promise.set_value(results.at(i)); }

    const int *currentFrame = nullptr;
    // Times the bridge finished the back end.
    int finishes = 0;
    bool hold = false;
    bool record = true;
    std::function<Result(const Input &)> answer;
    std::vector<std::shared_ptr<Input>> inputs;
    std::vector<int> submittedAt;
    std::vector<std::shared_ptr<AsyncResult>> handles;
    std::vector<std::shared_ptr<Result>> results;
};

// A stereo rig whose frame sets are numbered and have tracking frames.
inline std::shared_ptr<tracker::FrameSet> makeFrameSet(const std::vector<synthetic::RigCamera> &cameras,
    const std::shared_ptr<tracker::FrameSetConfig> &config, const std::shared_ptr<util::Bitmap> &bitmap,
    int frameNumber) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->resize(cameras.size());
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (std::size_t k = 0; k < cameras.size(); ++k) {
        tracker::Frame &frame = *frameSet->frames[k];
        frame.camera = cameras[k].model;
        frame.setWidth(cameras[k].width);
        frame.setHeight(cameras[k].height);
        frame.bitmap = bitmap;
        imuToCameras.push_back(cameras[k].imuToCamera);
    }
    const odometry::Parameters parameters;
    config->configure(*frameSet, imuToCameras, {}, parameters);
    frameSet->config = config;
    frameSet->frameNumber = frameNumber;
    return frameSet;
}

// The filter's adapter, except that tracks listed in `positions` are placed
// where the table says.
struct TrackTableAdapter : odometry::EKFVioAdapter {
    TrackTableAdapter(odometry::EKFVioAdapter &filterAdapter, const std::map<int, Eigen::Vector3d> &positions)
        : filterAdapter(filterAdapter), positions(positions) {}

    bool isTracking() const override { return filterAdapter.isTracking(); }
    Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &m) const override {
        return filterAdapter.getCameraToWorld(m);
    }
    Eigen::Matrix4d getPreviousCameraToWorld(const Eigen::Matrix4d &m) const override {
        return filterAdapter.getPreviousCameraToWorld(m);
    }
    Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &m) const override {
        return filterAdapter.getWorldToCamera(m);
    }
    Eigen::Matrix4d getPreviousWorldToCamera(const Eigen::Matrix4d &m) const override {
        return filterAdapter.getPreviousWorldToCamera(m);
    }
    bool getTrackPosition(int trackId, bool triangulate, double minTriangulationDistance, double minDistance,
        double maxDistance, Eigen::Vector3d &position) const override {
        const auto found = positions.find(trackId);
        if (found == positions.end()) {
            return filterAdapter.getTrackPosition(
                trackId, triangulate, minTriangulationDistance, minDistance, maxDistance, position);
        }
        position = found->second;
        return true;
    }
    int getTrailSize() const override { return filterAdapter.getTrailSize(); }
    Eigen::Vector3d getTrailPosition(int i) const override { return filterAdapter.getTrailPosition(i); }
    Eigen::Vector4d getTrailOrientation(int i) const override { return filterAdapter.getTrailOrientation(i); }
    double getTrailTime(int i) const override { return filterAdapter.getTrailTime(i); }
    int getTrailFrameNumber(int i) const override { return filterAdapter.getTrailFrameNumber(i); }
    int findTrailIndex(double time) const override { return filterAdapter.findTrailIndex(time); }
    void resizeTrackCache(const std::vector<const tracker::Frame *> &frames) override {
        filterAdapter.resizeTrackCache(frames);
    }

    odometry::EKFVioAdapter &filterAdapter;
    const std::map<int, Eigen::Vector3d> &positions;
};

// The session's side of the bridge: a filter moving along x at rest
// otherwise, its trails, and one call of the bridge per frame.
struct Bridge {
    explicit Bridge(const std::function<void(odometry::Parameters &)> &configure) {
        parameters.slam.useSlam = true;
        configure(parameters);
        context = std::make_unique<odometry::SessionContext>(parameters);
        transformer = std::make_unique<odometry::CoordinateTransformer>(parameters);
        filter = odometry::EKF::build(parameters);
        trail = std::make_unique<odometry::FrameTrail>(parameters);
        trail->addFrame(0, 0.0);
        adapter = odometry::EKFVioAdapter::build(*filter, *trail, parameters);
        tableAdapter = std::make_unique<TrackTableAdapter>(*adapter, trackPositions);
        clouds = odometry::PointCloudHandler::build(parameters);
        visualUpdate = odometry::VisualUpdate::build(parameters);
        bridge = odometry::SlamHandler::build(*context, *transformer, *clouds, [this] {
            auto made = std::make_unique<FakeSlam>();
            made->currentFrame = &frameNumber;
            fake = made.get();
            return made;
        });
        filter->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
    }

    ~Bridge() {
        // Held results must be there before the bridge waits for them.
        if (fake) {
            for (std::size_t i = 0; i < fake->handles.size(); ++i) {
                if (fake->hold && fake->handles[i]->future.valid() &&
                    fake->handles[i]->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    fake->release(i);
                }
            }
        }
    }

    // Processes frame `frameNumber`; true when a result was applied.
    bool step(bool keyFrame = true, int trackingStatus = 2) {
        const double t = 0.1 * frameNumber;
        if (frameNumber > 0) filter->predict(t, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
        odometry::FrameTrail::Frame &current = trail->getFrame(0);
        current.frameNumber = frameNumber;
        current.time = t;
        filter->augmentPoseTrail(trail->addFrame(frameNumber, t) - 1);
        odometry::SyncedSample sample;
        sample.time = t;
        sample.frameSet = makeSet ? makeSet(frameNumber) : makeFrameSet(cameras, config, bitmap, frameNumber);
        sample.frameSet->getFramesToTrack(frames);
        transformer->primaryCameraMatrix = frames.at(0)->getCameraMatrix();
        transformer->ready = cameraStored;
        const bool applied = bridge->processFrame(*filter, *trail, *tableAdapter, points, nullptr, nullptr,
            *visualUpdate, trackingStatus, sample, frames, trackerOutput, keyFrame, &created);
        ++frameNumber;
        return applied;
    }

    // The filter's world-to-camera matrix of the primary camera now, M T^-1 with T = [R(q)^T p].
    Eigen::Matrix4d currentCameraPose() const { return currentCameraPose(transformer->primaryCameraMatrix); }
    // The same for the camera of IMU-to-camera matrix imuToCamera.
    Eigen::Matrix4d currentCameraPose(const Eigen::Matrix4d &imuToCamera) const {
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(filter->getOrientation()).transpose();
        imuToWorld.topRightCorner<3, 1>() = filter->getPosition();
        return imuToCamera * imuToWorld.inverse();
    }

    odometry::Parameters parameters;
    std::vector<synthetic::RigCamera> cameras = synthetic::createRig(synthetic::LensModel::RadialTangential, true);
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    // Every frame shows the same blank image: the bridge only needs frames to track.
    std::shared_ptr<util::Bitmap> bitmap =
        util::Bitmap::createZeroed(cameras[0].width, cameras[0].height, vexolan::ColorFormat::GRAY);
    std::unique_ptr<odometry::SessionContext> context;
    std::unique_ptr<odometry::CoordinateTransformer> transformer;
    std::unique_ptr<odometry::EKF> filter;
    std::unique_ptr<odometry::FrameTrail> trail;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
    // Track positions the bridge sees in place of the filter's.
    std::map<int, Eigen::Vector3d> trackPositions;
    std::unique_ptr<TrackTableAdapter> tableAdapter;
    std::unique_ptr<odometry::PointCloudHandler> clouds;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    FakeSlam *fake = nullptr;
    std::unique_ptr<odometry::SlamHandler> bridge;
    int frameNumber = 0;
    std::vector<const tracker::Frame *> frames;
    std::vector<odometry::PointFeature> points;
    odometry::TrackerControl::Output trackerOutput;
    bool created = false;
    // The session stores the primary camera before each call.
    bool cameraStored = true;
    // Makes the frame set of a frame number in place of the blank stereo rig's.
    std::function<std::shared_ptr<tracker::FrameSet>(int)> makeSet;
};

} // namespace slam_bridge

#endif
