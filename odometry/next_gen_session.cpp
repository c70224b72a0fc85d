/*
 * Runs a next-generation estimator behind the BackEnd interface. Each synchronised sample first
 * gives its IMU reading to the estimator; if it carries frames, these pass through tracker control
 * and the point-cloud handler, and the results are packed into the context's input for the
 * estimator to process. An output made for a frame set goes back into the VIO adapter, which
 * tracker control and the pose priors read at the next frame, so estimator and tracker form a
 * loop. What has to outlive a reset sits in the context, which a rebuild moves into a new session
 * while the other components are made afresh.
 */
#include "odometry/next_gen_session.hpp"

#include <cmath>
#include <sstream>
#include <utility>

#include "odometry/external_pose_state.hpp"
#include "odometry/gnss_state.hpp"
#include "odometry/next_gen_vio_adapter.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/point_feature.hpp"
#include "odometry/tracking_quality.hpp"
#include "slam/slam_records.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// The output status of a tracking estimator.
constexpr int statusTracking = 2;

// An orientation whose components all lie this close to zero was never given.
bool isUnset(const Eigen::Vector4d &orientation) { return orientation.cwiseAbs().maxCoeff() <= 1e-12; }

// Optional components are null when their parameter is off, and later code tests the pointer
// instead of the parameter. After releaseContext the session is fit only for destruction, as
// processSample and the status and pose getters dereference the context.
class NextGenSession : public BackEnd {
public:
    // Initialisers run in declaration order, so the context has to be declared before parameters,
    // which is bound through it.
    explicit NextGenSession(std::unique_ptr<NextGenContext> contextIn)
        : context(std::move(contextIn)), parameters(*context->parameters),
          trackerControl(TrackerControl::build(parameters)), vioAdapter(NextGenVioAdapter::build()),
          pointCloudHandler(PointCloudHandler::build(parameters)) {
        if (parameters.odometry.useExternalPoses) externalPoseState = ExternalPoseState::build(parameters);
        if (parameters.odometry.useGnss) gnssState = GnssState::build(parameters);
        trackingQuality = TrackingQualityEstimator::build(parameters);
        // A successor reports to the hook its predecessor was given.
        if (context->debugHook.hasSink()) connectComponents();
    }

    // During a rebuild this runs after releaseContext has emptied the context pointer, so nothing
    // here may read the context.
    ~NextGenSession() override {
        // Members in the order the estimator's neighbours were made, the context last.
        trackingQuality.reset();
        gnssState.reset();
        externalPoseState.reset();
        pointCloudHandler.reset();
        vioAdapter.reset();
        trackerControl.reset();
        estimator.reset();
    }

    void lockBiases() override { util::checkFailed(363); }
    void conditionOnLastPose() override { util::checkFailed(364); }

    void connectDebugAPI(DebugAPI &debug) override {
        context->debugHook = debug;
        connectComponents();
    }

    // The key-frame count is the trail plus the current pose, so a trail of 4 prints "KFs 5". The
    // map-point count is -1 when the output has no point cloud, which tells it apart from an empty
    // one.
    std::string getStatusString() const override {
        std::ostringstream status;
        const Output &last = context->lastOutput;
        if (last.status != 0) {
            status << "KFs " << last.poseTrailSize() + 1 << ", MPs "
                   << (last.pointCloud ? static_cast<long>(last.pointCloud->size()) : -1L) << ", t " << last.time
                   << ", quality " << trackingQuality->getStateName();
        } else {
            status << "UNINITIALIZED";
        }
        status << ", frame " << context->input.frameNumber << ", KPs " << context->input.tracks.size();
        return status.str();
    }

    // Returns 1 only if the sample has a frame set and the estimator produced an output for it,
    // otherwise 0. The order matters: the IMU pose is needed before the tracker runs, and the
    // tracker's result before buildInput.
    int processSample(SyncedSample &sample, Output &output) override {
        lastSampleTime = sample.time;
        if (!estimator) makeEstimator();
        // Stored ahead of the IMU step, so a fix is kept even when addImu turns the sample down
        // and the method returns early.
        if (gnssState && sample.hasGnss) {
            GnssSample fix;
            fix.time = sample.gnssTime;
            fix.position = sample.gnssPosition;
            fix.covariance = sample.gnssCovariance;
            gnssState->addSample(fix, nullptr);
        }

        Eigen::Vector3d imuPosition = Eigen::Vector3d::Zero();
        Eigen::Vector4d imuOrientation = Eigen::Vector4d(1, 0, 0, 0);
        if (!estimator->addImu(imuRecord(sample), imuPosition, imuOrientation)) return 0;

        const DebugAPI &debug = context->debugHook;
        tracker::FrameSet *frameSet = sample.frameSet.get();
        TrackerControl::Output &trackerOutput = context->trackerOutput;
        if (frameSet) {
            if (vioAdapter->isTracking()) debug.reportFrame(sample.time, *vioAdapter, *frameSet);
            // Moves the adapter to the IMU pose before tracker control reads it. Without this step
            // the tracker works from the pose of the last estimator output.
            if (parameters.tracker.nextGenFrameStep) {
                vioAdapter->setOutputPose(sample.time, imuPosition, imuOrientation);
            }
            trackerControl->apply(*vioAdapter, sample.frameSet, trackerOutput);
            frameSet->getFramesToTrack(context->framesToTrack);
            pointCloudHandler->processFrameSet(*frameSet, context->framesToTrack, trackerOutput);
        } else {
            // Clears the previous frame set's tracks so that the estimator is not given them a
            // second time. The stationary flag is left alone and carries over until the next frame
            // set.
            trackerOutput.tracks.clear();
            trackerOutput.descriptors.clear();
        }
        buildInput(sample);

        bool produced = false;
        // An output on a sample without frames still marks the session initialised, but it skips
        // finishOutput and is not announced to the caller.
        if (estimator->process(context->input, output)) {
            initialised = true;
            if (frameSet) {
                finishOutput(sample, *frameSet, output);
                produced = true;
            }
        }
        if (vioAdapter->isTracking()) debug.reportFrameEnd();
        return produced ? 1 : 0;
    }

    void addPoseSamples(const SampleSync::PoseSample &sample) override {
        if (externalPoseState) externalPoseState->addSample(sample, nullptr, nullptr);
    }

    void getTriggerOutput(double t, Output &, bool) override { util::warn("ignoring trigger %g", t); }

    // An unset orientation discards the position as well, so the old anchor stays complete. The
    // new anchor takes effect at the next sample, because imuRecord reads it each time.
    void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        if (isUnset(orientation)) return;
        context->initialPosition = position;
        context->initialOrientation = orientation;
    }

    // Writes t even when it returns false; before the first sample that value is 0.
    bool getTime(double &t) const override {
        t = lastSampleTime;
        return initialised;
    }
    double getTimeOffset() const override { return 0.0; }
    // Not fixed at the start: finishOutput moves it along with each output that the quality
    // estimator accepts as tracking.
    Eigen::Vector3d getInitialPosition() const override { return context->initialPosition; }
    Eigen::Vector4d getOrientation() const override { return context->initialOrientation; }

    // Hands the context over to a successor; the session keeps none.
    std::unique_ptr<NextGenContext> releaseContext() { return std::move(context); }

private:
    // Passes the address of the hook inside the context, not of the caller's object. The context
    // is on the heap and keeps its address when a rebuild moves its pointer.
    void connectComponents() {
        DebugAPI *hook = &context->debugHook;
        pointCloudHandler->connectDebugAPI(hook);
        trackerControl->connectDebugAPI(hook);
    }

    // Runs at the first sample rather than in the constructor, so a pose given through
    // setInitialPose in between is already in the context handed to the factory.
    void makeEstimator() {
        // Refuses SLAM at once, as the key-frame back end cannot run beside this one.
        slam::Slam::buildNextGen(parameters);
        if (context->estimatorFactory) estimator = context->estimatorFactory(*context);
        // This build contains no estimator of its own.
        if (!estimator) util::fatal("Not built with support");
    }

    // Both reordered quaternions derive from the w-first one. For (0.8, 0.6, 0, 0) the x-first
    // form is (0.6, 0, 0, 0.8) and its conjugate (-0.6, 0, 0, 0.8), the inverse rotation for a
    // unit quaternion.
    slam::NextGenEstimator::Imu imuRecord(const SyncedSample &sample) const {
        slam::NextGenEstimator::Imu imu;
        imu.time = sample.time;
        imu.gyroscope = sample.gyroscope.cast<float>();
        imu.accelerometer = sample.accelerometer.cast<float>();
        imu.hasFrame = static_cast<bool>(sample.frameSet);
        imu.initialPosition = context->initialPosition;
        const Eigen::Vector4d &q = context->initialOrientation;
        // An all-zero quaternion is no rotation, so the identity stands in until an anchor is
        // known.
        imu.initialOrientation = isUnset(q) ? Eigen::Vector4d(1, 0, 0, 0) : q;
        const Eigen::Vector4d &w = imu.initialOrientation;
        imu.initialOrientationXyzw = Eigen::Vector4d(w[1], w[2], w[3], w[0]).cast<float>();
        imu.initialOrientationConjugateXyzw = Eigen::Vector4d(-w[1], -w[2], -w[3], w[0]).cast<float>();
        return imu;
    }

    // The input lives on between samples, so the prior and the lidar flag are reset each time.
    // Without a frame set, frameNumber and pointCloud keep their older contents, and hasLidar
    // being false tells the estimator not to use the cloud.
    void buildInput(const SyncedSample &sample) {
        NextGenInput &input = context->input;
        const TrackerControl::Output &trackerOutput = context->trackerOutput;
        input.tracks = trackerOutput.tracks;
        input.descriptors = trackerOutput.descriptors;
        input.stationary = trackerOutput.stationary ? 1 : 0;
        input.frameSet = sample.frameSet;
        input.posePrior = slam::PosePrior();
        input.hasLidar = false;
        if (!sample.frameSet) return;
        tracker::FrameSet &frameSet = *sample.frameSet;
        input.frameNumber = frameSet.frameNumber;
        const double t = frameSet.time;
        std::vector<const tracker::Frame *> &frames = context->framesToTrack;
        frameSet.getFramesToTrack(frames);
        setPosePrior(t, input);

        // The trail runs newest first, so its last index is the oldest pose: 4 for a trail of 5.
        // The test for an empty trail also avoids index -1, which the adapter would answer with
        // the current time.
        const int trailSize = vioAdapter->getTrailSize();
        keepRecentLidarSamples(context->lidarSamples, sample.lidarSamples, parameters.odometry.slamLidar,
            trailSize > 0, trailSize > 0 ? vioAdapter->getTrailTime(trailSize - 1) : 0.0);
        if (context->lidarSamples.empty()) return;
        input.hasLidar = true;
        const Eigen::Matrix4d worldToCamera = vioAdapter->getWorldToCamera(util::at(frames, 0)->getCameraMatrix());
        pointCloudHandler->addLidar(
            *vioAdapter, context->lidarSamples, input.pointCloud, input.frameNumber, t, worldToCamera);
    }

    // An external pose at time t takes precedence; a GNSS fix is consulted only when there is
    // none. With neither, the default prior set by buildInput remains. Needs framesToTrack to be
    // filled for this frame set beforehand.
    void setPosePrior(double t, NextGenInput &input) {
        const std::vector<const tracker::Frame *> &frames = context->framesToTrack;
        if (externalPoseState) {
            if (const std::unique_ptr<SampleSync::PoseSample> pose = externalPoseState->getSample(t)) {
                input.posePrior = makePosePrior({*pose, *vioAdapter, true, false, frames, parameters});
                return;
            }
        }
        if (gnssState) {
            if (const std::unique_ptr<GnssSample> fix = gnssState->getSample(t)) {
                input.posePrior = makePosePrior({gnssPoseSample(*fix), *vioAdapter, true, true, frames, parameters});
            }
        }
    }

    // Completes an estimator output in a fixed order. The adapter copies it first and so keeps the
    // estimator's own status; if it came after the quality check, a lowered status would make the
    // adapter stop tracking and report identity camera poses.
    void finishOutput(const SyncedSample &sample, tracker::FrameSet &frameSet, Output &output) {
        vioAdapter->setOutput(output);
        output.time = sample.time;
        output.tag = frameSet.tag;
        std::array<int, 2> &counts = context->counts;
        counts = {static_cast<int>(context->trackerOutput.tracks.size()),
            output.pointCloud ? static_cast<int>(output.pointCloud->size()) : 0};
        trackingQuality->update(context->trackerOutput.stationary, counts.data(), output.time);
        // Only a tracking label is reassessed; initialising and lost labels pass through as the
        // estimator gave them.
        if (output.status == statusTracking) {
            output.status = trackingQuality->getTrackingStatus();
            // The anchor follows accepted outputs only, so a successor session starts from the
            // last pose judged good.
            if (trackingQuality->isTracking()) {
                context->initialPosition = output.getPosition();
                context->initialOrientation = output.getOrientation();
            }
        }
        // Taken after the status is final, so the status line shows it, and before the frame's
        // visualisation is attached, so the context does not hold on to that.
        context->lastOutput = output;
        const DebugAPI &debug = context->debugHook;
        if (debug.hasSink()) {
            publishDebugPose(sample, output);
            debug.reportOutputPose(output.time, output.getPosition(), output.getOrientation());
        }
        output.frameVisualization = std::move(frameSet.visualization);
    }

    // The sample's IMU reading corrected with the output's biases and scale, in the world frame.
    void publishDebugPose(const SyncedSample &sample, const Output &output) const {
        // The matrix takes world vectors to the local frame; its transpose below carries the body
        // readings into the world.
        const Eigen::Matrix3d worldToLocal = util::quaternionToRotationMatrix(output.getOrientation());
        const Eigen::Vector3d angularRate = worldToLocal.transpose() * (sample.gyroscope - output.gyroscopeBias);
        const Eigen::Vector3d acceleration =
            worldToLocal.transpose() * output.accelerometerTransform.cwiseProduct(sample.accelerometer) -
            output.accelerometerBias;
        context->debugHook.reportImuSample(sample.time, angularRate.cast<float>(), acceleration.cast<float>());
    }

    std::unique_ptr<NextGenContext> context;
    // Refers to the caller's record, not to part of the context, so it stays valid after
    // releaseContext.
    const Parameters &parameters;
    // Null until the first sample.
    std::unique_ptr<slam::NextGenEstimator> estimator;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<NextGenVioAdapter> vioAdapter;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    // Present when external poses, or GNSS fixes, are used.
    std::unique_ptr<ExternalPoseState> externalPoseState;
    std::unique_ptr<GnssState> gnssState;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    // The estimator has given its first output.
    bool initialised = false;
    // Seconds: time of the latest sample.
    double lastSampleTime = 0;
};

} // namespace

std::unique_ptr<BackEnd> buildNextGenSession(
    const Parameters &parameters, api::OutputProcessor *outputProcessor, NextGenEstimatorFactory estimatorFactory) {
    auto context = std::make_unique<NextGenContext>(parameters);
    context->outputProcessor = outputProcessor;
    context->estimatorFactory = std::move(estimatorFactory);
    return std::make_unique<NextGenSession>(std::move(context));
}

// A null pointer also fails the cast and is fatal. The successor begins uninitialised and without
// an estimator, which its first sample makes.
std::unique_ptr<BackEnd> rebuildNextGenSession(std::unique_ptr<BackEnd> old) {
    auto *session = dynamic_cast<NextGenSession *>(old.get());
    if (!session) util::fatal("Only a next-generation session can be rebuilt into a next-generation session");
    // The context is taken out first because destroying the old session would destroy it too. The
    // old components are then gone before the new ones are built, so the two sets never coexist.
    std::unique_ptr<NextGenContext> context = session->releaseContext();
    old.reset();
    return std::make_unique<NextGenSession>(std::move(context));
}

} // namespace odometry
