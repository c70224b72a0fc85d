#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "odometry/session_implementation.hpp"
#include "odometry/visual_stationarity.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"
#include "util/timing_statistics.hpp"

namespace odometry {
namespace {

// Seconds between the two samples of an IMU pair beyond which the pair is suspect.
constexpr double maxAccGyroTimeDifference = 0.025;

using util::StageTimer;

} // namespace

int Session::processSample(SyncedSample &sample, Output &output) {
    processImu(sample);
    const OdometryParameters &odometry = parameters->odometry;
    // Only the rests of the images read the IMU's speed.
    if (odometry.visualStationarityUpdates) imuRestSpeed.addAccelerometer(sample.accelerometer);
    pointFeatures.clear();
    if (!sample.frameSet) return 0;

    tracker::FrameSet &frameSet = *sample.frameSet;
    const double t = sample.time;
    const int frameNumber = frameSet.frameNumber;
    frameSet.getFramesToTrack(framesToTrack);
    debug().reportFrame(t, *vioAdapter, frameSet);
    // A frame set without frames to track cannot be processed; the caller learns it.
    transformer.primaryCameraMatrix = util::at(framesToTrack, 0)->getCameraMatrix();
    transformer.ready = true;
    if (duplicateCheck && !duplicateCheck->isNewFrame(sample.frameSet)) return 0;

    vioAdapter->resizeTrackCache(framesToTrack);
    {
        StageTimer timing("tracking");
        trackerControl->apply(*vioAdapter, sample.frameSet, trackerOutput);
    }
    pointCloudHandler->processFrameSet(frameSet, framesToTrack, trackerOutput);

    const double dt = trackerOutput.timeSinceLastFrame;
    if (odometry.visualStationarityUpdates) {
        // Every frame ends an interval of the IMU's speed, so that a rest is measured from its start.
        const double imuSpeed = imuRestSpeed.endFrame(dt, !trackerOutput.moving);
        if (trackerOutput.stationary && dt > 0) {
            applyVisualStationarity(*filter, odometry, sample.gyroscope, dt, imuSpeed);
        }
    }

    const bool keyFrameCandidate = frameNumber % odometry.frameStride == 0 || frameTrail.size() < 2;
    const bool keepNewestFrame = slamFrameSubmitted || (keyFrameCandidate && trackerOutput.moving);
    if (!odometry.syncImuWithFrames) {
        // Element 0 stands for the current pose: it takes the frame before the
        // trails move on, or every trail pose would carry the previous frame's time.
        stampCurrentFrame(frameNumber, t);
        addToTrails(frameNumber, t);
    } else if (!filter->isStationary() ||
               frameTrail.size() < static_cast<std::size_t>(odometry.cameraTrailLength) + 1) {
        // While the filter rests, a full trail keeps its frames.
        processFrame(sample, output, keepNewestFrame, keyFrameCandidate);
    }

    // VPS matches correct the filter after the frame has entered the trail,
    // so that the sample can take the pose of the frame nearest in time. A
    // sample whose matches were all rejected says the anchor is doubtful: with
    // anchoring-only external poses, the next pose anchors the filter again.
    if (sample.hasVps) {
        const int vpsResult = visualUpdate->vpsUpdate(
            *filter, frameTrail, framesToTrack, sample.vpsTime, sample.vpsMatches, frameSet.visualization.get());
        if (vpsResult == 1 && externalPoseState && odometry.externalPoseAlignOnly) externalPoseState->clear();
        debug().reportVpsSample(sample.vpsTime, sample.vpsMatches);
    }

    const bool slamApplied = slamHandler->processFrame(*filter, frameTrail, *vioAdapter, pointFeatures,
        externalPoseState.get(), gnssState.get(), *visualUpdate, trackingQuality->getTrackingStatus(), sample,
        framesToTrack, trackerOutput, keepNewestFrame, &slamFrameSubmitted);
    finishVisualization(frameSet, output);

    output.tag = frameSet.tag;
    getTriggerOutput(t, output, false);
    if (!odometry.useFrontEnd) debug().reportOutputMotion(output.angularVelocity, output.acceleration);
    output.stationaryVisual = trackerOutput.stationary;
    output.stationaryImu = filter->isStationary();
    if (trackingQuality->isTracking()) anchorPosition = filter->getPosition();

    output.pointCloud = context->sessionPointCloudPool.next();
    fillPointCloud(*output.pointCloud);
    output.slamResult = slamHandler->getLatestResult();
    debug().reportOutputPose(output.time, output.getPosition(), output.getOrientation());
    debug().reportFrameEnd();
    return slamApplied ? 2 : 1;
}

void Session::processImu(const SyncedSample &sample) {
    const OdometryParameters &odometry = parameters->odometry;
    const double t = sample.time;
    const double pairGap = std::abs(t - sample.accelerometerTime);
    if (pairGap > maxAccGyroTimeDifference) util::warn("Large acc-gyro timestamp difference: %.3f", pairGap);

    if (!initialized) {
        filter->initializeOrientation(sample.accelerometer);
        if (initialPoseSet) {
            // The given heading on the tilt that gravity shows.
            const Eigen::Vector4d orientation = util::yawAlignedOrientation(initialOrientation, filter->getOrientation());
            filter->alignToPose(anchorPosition, orientation, -1);
        }
        initialized = true;
    }
    {
        StageTimer timing("prediction");
        filter->predict(t, sample.gyroscope, sample.accelerometer);
    }
    filter->normalizeQuaternions(true);
    // Right after the prediction to the fix's time.
    if (gnssState && sample.hasGnss) {
        GnssSample fix;
        fix.time = sample.gnssTime;
        fix.position = sample.gnssPosition;
        fix.covariance = sample.gnssCovariance;
        gnssState->addSample(fix, filter.get());
    }

    if (odometry.detectImuStationarity) {
        stationaryDetector.push(sample.accelerometer);
        filter->setStationary(stationaryDetector.isStationary());
    }
    if (odometry.initialZeroVelocityUpdate) filter->initialZeroVelocityUpdate();
    if (odometry.limitHorizontalSpeed && filter->getHorizontalSpeed() > odometry.horizontalSpeedLimit) {
        filter->horizontalSpeedUpdate(odometry.horizontalSpeedTarget, odometry.horizontalSpeedVariance);
    }
    if (sample.hasAltitude && filter->getPosition().z() > odometry.maxStereoDepth) {
        // Element i of the frame trail is filter trail pose i - 1.
        const int element = frameTrail.findNearest(sample.altitudeTime);
        if (element < filter->getCamPoseCount()) {
            filter->altitudeUpdate(sample.altitude, odometry.altitudeSigma, element - 1);
        }
    }
    if (odometry.conditionOnLastPosePeriod > 0) conditionOnLastPoseAt(true);

    if (debug().hasSink()) {
        const Eigen::Matrix3d worldToLocal = util::quaternionToRotationMatrix(filter->getOrientation());
        const Eigen::Vector3d angularRate = worldToLocal.transpose() * (sample.gyroscope - filter->getGyroBias());
        const Eigen::Vector3d acceleration =
            worldToLocal.transpose() * filter->getAccScale().cwiseProduct(sample.accelerometer) - filter->getAccBias();
        debug().reportImuSample(t, angularRate.cast<float>(), acceleration.cast<float>());
    }
}

void Session::processFrame(const SyncedSample &sample, Output &output, bool keepNewestFrame, bool keyFrameCandidate) {
    tracker::FrameSet &frameSet = *sample.frameSet;
    const int frameNumber = frameSet.frameNumber;
    const double t = sample.time;
    if (!keepNewestFrame && frameTrail.size() >= 2) {
        // The previous frame adds nothing: the new one takes its place.
        frameTrail.removeNewestFrame();
        filter->removeNewestTrailPose();
    }
    stampCurrentFrame(frameNumber, t);
    FrameVisualization *visualization = frameSet.visualization.get();
    frameTrail.addTrackerOutput(
        trackerOutput.tracks, output, processingOrder, framesToTrack, *parameters, visualization);

    // Initialisation reports a step as that many updates, all or none applied;
    // with no limit (0 or less) as one, so that a good step still counts as good.
    const int trackLimit = std::max(1, parameters->odometry.maxSuccessfulVisualUpdates);
    if (ekfInit && !ekfInit->isInitialized()) {
        const bool ok = ekfInit->step(
            *filter, frameTrail, *framesToTrack.front()->camera, trackerOutput, framesToTrack, frameSet);
        trackCounts = {trackLimit, ok ? trackLimit : 0};
    } else if (keyFrameCandidate || parameters->odometry.visualUpdateOnAllFrames) {
        StageTimer timing("visual update");
        visualUpdate->update(*filter, frameTrail, *vioAdapter, framesToTrack, trackerOutput.tracks,
            slamHandler->getSlamPoints(), slamHandler->getSlamTrackIds(), pointFeatures, keyFrameCandidate,
            trackingQuality->isTracking(), processingOrder, updateCounts, visualization);
        trackCounts = {updateCounts.attempted, updateCounts.succeeded};
        for (int id : updateCounts.droppedTrackIds) trackerControl->dropTrack(id);
    }
    if (keyFrameCandidate) trackingQuality->update(trackerOutput.stationary, trackCounts.data(), t);
    if (initialPoseSet && trackingQuality->getTrackingStatus() == 2) {
        // The initial position holds once more when tracking begins.
        filter->setPosition(anchorPosition);
        initialPoseSet = false;
    }
    if (parameters->odometry.computeTrackPointCloud) {
        pointCloudHandler->collectTrackPoints(
            *vioAdapter, frameTrail, *framesToTrack.front()->camera, framesToTrack, frameSet, pointFeatures);
    }
    addToTrails(frameNumber, t);
}

void Session::stampCurrentFrame(int frameNumber, double t) {
    FrameTrail::Frame &current = frameTrail.getFrame(0);
    current.frameNumber = frameNumber;
    current.time = t;
}

void Session::addToTrails(int frameNumber, double t) {
    const int dropped = frameTrail.addFrame(frameNumber, t);
    filter->augmentPoseTrail(dropped - 1);
}

void Session::finishVisualization(tracker::FrameSet &frameSet, Output &output) {
    if (!frameSet.visualization) return;
    FrameVisualization &visualization = *frameSet.visualization;
    vioAdapter->resizeTrackCache(framesToTrack);
    projectPointsToCameras(*vioAdapter, framesToTrack, slamHandler->getSlamPoints(), visualization.regionPoints);
    const SlamTrackIds &mapped = slamHandler->getSlamTrackIds();
    for (const tracker::Track &track : trackerOutput.tracks) {
        const auto found = mapped.find(track.id);
        visualization.regionPointIndex.push_back(found == mapped.end() ? -1 : found->second);
    }
    output.frameVisualization = std::move(frameSet.visualization);
}

} // namespace odometry
