/*
 * Turns one frame set into feature tracks and a verdict on whether the cameras move. Each apply
 * call collects the frames to track, wraps the filter adapter in a predictor of feature positions,
 * and hands both to the descriptor tracker or the optical flow tracker, depending on the frame
 * set's descriptor kind. The resulting tracks then go to the stationarity test, and the time since
 * the previous call is reported with them. Trackers and overlap rectangles are made on first need
 * and kept, so calls share state and must come in stream order.
 */
#include "tracker/tracker_control_output.hpp"

#include <Eigen/Core>

#include "odometry/feature_prediction.hpp"
#include "odometry/vio_adapter.hpp"
#include "odometry/visual_stationarity.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/track_spots.hpp"
#include "tracker/tracker.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"

namespace odometry {
namespace {

class TrackerControlImpl : public TrackerControl {
public:
    explicit TrackerControlImpl(const Parameters &parameters) : parameters(&parameters), stationarity(parameters) {}

    void apply(const VioAdapter &adapter, std::shared_ptr<tracker::FrameSet> frameSet, Output &output) override {
        output.tracks.clear();
        output.descriptors.clear();
        // Must come before createOverlapRects, which reads framesToTrack to find the camera pairs.
        frameSet->getFramesToTrack(framesToTrack);
        if (!overlapRects) createOverlapRects();
        FrameVisualization *visualization = frameSet->visualization.get();
        if (visualization) visualization->tintRectangles = tintRectangles;

        // The predictor holds adapter by reference and is itself a local, so it is good only
        // during this call.
        const tracker::FeaturePredictor predictor =
            [this, &adapter](const std::vector<cv::Point2f> &points, const std::vector<int> &trackIds,
                const tracker::Frame *from, const tracker::Frame *to, int fromPrevious, int toPrevious,
                std::vector<cv::Point2f> &predicted) {
                predictFeatures(adapter, *parameters, points, trackIds, *from, *to, fromPrevious, toPrevious,
                    predicted);
            };

        const int kind = frameSet->getDescriptorKind();
        if (kind != 0) {
            if (!descriptorTracker) {
                // Built from the kind of the first set that has one; later sets with a non-zero
                // kind reuse this tracker.
                descriptorTracker = tracker::DescriptorTracker::build(
                    static_cast<tracker::FrameDescriptorKind>(kind), true, *overlapRects, *parameters);
                // A debug API connected before the tracker existed is passed on here, because
                // connectDebugAPI reaches only trackers already built.
                if (debug) descriptorTracker->connectDebugAPI(debug);
            }
            descriptorTracker->process(
                framesToTrack, predictor, frameSet->time, frameSet->frameNumber, output, visualization);
        } else {
            // Stays null unless the upright test is enabled, so the tracker gets no poses
            // otherwise.
            const Eigen::Matrix4d *uprightPoses = nullptr;
            if (parameters->tracker.uprightRansac) {
                // Both poses are computed with this one matrix, taken from the current set, so the
                // previous pose does not use the previous set's matrix.
                const Eigen::Matrix4d imuToCamera = util::at(framesToTrack, 0)->getCameraMatrix();
                poses[0] = adapter.getPreviousCameraToWorld(imuToCamera);
                poses[1] = adapter.getCameraToWorld(imuToCamera);
                uprightPoses = poses;
            }
            output.tracks.clear();
            output.descriptors.clear();
            if (!opticalFlowTracker) {
                opticalFlowTracker = tracker::Tracker::build(*parameters);
                if (debug) opticalFlowTracker->connectDebugAPI(debug);
            }
            tracker::Tracker::Input input;
            input.frameSet = frameSet;
            input.overlapRects = overlapRects.get();
            input.predictor = &predictor;
            input.uprightPoseData = uprightPoses;
            opticalFlowTracker->process(input, output.tracks);
        }
        if (visualization) tracker::appendTrackSpots(output.tracks, visualization->stereoTracks);

        stationarity.update(output.tracks, framesToTrack, frameSet->time, output.moving, output.stationary);
        // The first call has no earlier time to subtract and reports 0. Sets at 10.00 s and 10.05
        // s give 0 and then 0.05.
        output.timeSinceLastFrame = firstFrame ? 0.0 : frameSet->time - previousTime;
        previousTime = frameSet->time;
        firstFrame = false;
    }

    // Reaches the optical flow tracker only, and does nothing before that tracker is built.
    void dropTrack(int trackId) override {
        if (opticalFlowTracker) opticalFlowTracker->dropTrack(trackId);
    }

    void connectDebugAPI(DebugAPI *debugApi) override {
        debug = debugApi;
        if (opticalFlowTracker) opticalFlowTracker->connectDebugAPI(debug);
        if (descriptorTracker) descriptorTracker->connectDebugAPI(debug);
    }

private:
    // The rig's overlap rectangles, fixed by the first frame set: a stream keeps its cameras.
    void createOverlapRects() {
        tracker::FrameSet::getCameraPairs(framesToTrack, cameraPairs);
        overlapRects = std::make_shared<std::vector<tracker::OverlapRect>>();
        tintRectangles = std::make_shared<std::vector<FrameVisualization::TintRectangle>>();
        for (const tracker::CameraPair &pair : cameraPairs) {
            overlapRects->push_back({pair.frameIndex, pair.partnerIndex, pair.x0, pair.y0, pair.x1, pair.y1});
            // The rectangle lies in the partner's image.
            tintRectangles->push_back({pair.frameIndex, pair.partnerIndex, pair.x0, pair.y0, pair.x1, pair.y1});
        }
    }

    // The shared parameter record.
    const Parameters *parameters;
    // Not owned; null until connected.
    DebugAPI *debug = nullptr;
    std::unique_ptr<tracker::Tracker> opticalFlowTracker;
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker;
    // Filled once and never replaced: the descriptor tracker is built with a reference to the
    // list, and the optical flow tracker gets its raw pointer on each call.
    std::shared_ptr<std::vector<tracker::OverlapRect>> overlapRects;
    // The same rectangles as the visualisation tints them.
    std::shared_ptr<std::vector<FrameVisualization::TintRectangle>> tintRectangles;
    VisualStationarity stationarity;
    bool firstFrame = true;
    // Time of the previous frame set, seconds.
    double previousTime = 0;
    // Previous and current camera-to-world poses of the first tracked camera, for the upright test.
    Eigen::Matrix4d poses[2];
    std::vector<const tracker::Frame *> framesToTrack;
    std::vector<tracker::CameraPair> cameraPairs;
};

} // namespace

std::unique_ptr<TrackerControl> TrackerControl::build(const Parameters &parameters) {
    // The implementation keeps a pointer to parameters, so the record must outlive it.
    return std::make_unique<TrackerControlImpl>(parameters);
}

} // namespace odometry
