/*
 * Feeds a filter with IMU samples and tracked frames, and exposes the resulting estimate and
 * tracking status. processImu moves the filter forward to each sample; processFrame then corrects
 * it from the tracks, so the samples leading up to a frame have to come first. The frame trail and
 * the filter's pose trail describe the same frames, so elements are added to or removed from both
 * together. Trail element 0 is a slot opened before its frame arrives: processFrame fills it, uses
 * it, then opens the next one.
 */
#ifndef VEXOLAN_TEST_ODOMETRY_VIO_DRIVER_HPP
#define VEXOLAN_TEST_ODOMETRY_VIO_DRIVER_HPP

#include <Eigen/Core>

#include <memory>
#include <unordered_map>
#include <vector>

#include "odometry/ekf.hpp"
#include "odometry/ekf_init.hpp"
#include "odometry/frame_trail.hpp"
#include "odometry/output.hpp"
#include "odometry/stationary_imu_detector.hpp"
#include "odometry/tracking_quality.hpp"
#include "odometry/vio_adapter.hpp"
#include "odometry/visual_stationarity.hpp"
#include "odometry/visual_update.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/tracker_control_output.hpp"
#include "util/parameters.hpp"

namespace vio_driver {

// The filter back end's calls for IMU samples and tracked frames, in the
// session's order, for tracks that arrive already made: the filter, the frame
// trail, the stereo initialiser, the visual update, the tracking quality and
// the VIO adapter, with the tracks' stationarity judged as tracker control does.
class Driver {
public:
    // The quality estimator keeps a reference to the driver's own copy of the record.
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Members are initialised in declaration order, so the adapter can take the filter and trail
    // built before it. Components get this->parameters, the member, which outlives the
    // constructor's argument. ekfInit stays null unless both stereo settings are on; processFrame
    // then goes straight to the visual update.
    explicit Driver(const odometry::Parameters &parameters)
        : parameters(parameters),
          filter(odometry::EKF::build(this->parameters)),
          frameTrail(this->parameters),
          ekfInit(this->parameters.odometry.useStereoInitialization && this->parameters.tracker.useStereo
                  ? odometry::EkfInit::build(this->parameters)
                  : nullptr),
          visualUpdate(odometry::VisualUpdate::build(this->parameters)),
          quality(odometry::TrackingQualityEstimator::build(this->parameters)),
          adapter(odometry::EKFVioAdapter::build(*filter, frameTrail, this->parameters)),
          stationarity(this->parameters),
          imuStationarity(this->parameters.odometry) {
        // Opens the slot for the first frame; processFrame writes to element 0 without checking
        // that it exists.
        frameTrail.addFrame(0, 0.0);
    }

    void processImu(double t, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
        if (firstImu) {
            filter->initializeOrientation(accelerometer);
            firstImu = false;
        }
        filter->predict(t, gyroscope, accelerometer);
        filter->normalizeQuaternions(true);
        if (parameters.odometry.detectImuStationarity) {
            imuStationarity.push(accelerometer);
            filter->setStationary(imuStationarity.isStationary());
        }
        if (parameters.odometry.initialZeroVelocityUpdate) filter->initialZeroVelocityUpdate();
        lastGyroscope = gyroscope;
    }

    // tracks may be changed by ingestion; droppedTrackIds receives what the
    // visual update rejected, for the tracker to drop.
    void processFrame(int frameNumber, double t, const std::vector<const tracker::Frame *> &frames,
        std::vector<tracker::Track> &tracks, std::vector<int> &droppedTrackIds) {
        const odometry::OdometryParameters &p = parameters.odometry;
        droppedTrackIds.clear();
        adapter->resizeTrackCache(frames);
        trackerOutput.tracks = tracks;
        stationarity.update(tracks, frames, t, trackerOutput.moving, trackerOutput.stationary);
        // Zero on the first frame, which has no predecessor; the dt > 0 test below then skips the
        // updates that divide by dt.
        trackerOutput.timeSinceLastFrame = firstFrame ? 0.0 : t - previousFrameTime;
        previousFrameTime = t;
        firstFrame = false;

        const double dt = trackerOutput.timeSinceLastFrame;
        if (p.visualStationarityUpdates && trackerOutput.stationary && dt > 0) {
            // Dividing by dt weakens each update as frames come closer together: at dt = 0.05 s
            // the variance is 20 times the setting, at 0.1 s 10 times.
            filter->zeroVelocityUpdate(p.visualStationaryVelocityVariance / dt);
            if (p.visualStationaryGyroBiasVariance > 0)
                filter->gyroBiasUpdate(lastGyroscope, p.visualStationaryGyroBiasVariance / dt);
            filter->normalizeQuaternions(false);
        }
        // With a frameStride of 3, frames 0, 3 and 6 are key frames; a trail with fewer than two
        // elements makes any frame one.
        const bool keyFrame = frameNumber % p.frameStride == 0 || frameTrail.size() < 2;
        const bool keep = keyFrame && trackerOutput.moving;

        if (!useVisualUpdate) {
            extendTrail(frameNumber, t);
            return;
        }
        // At rest with a full trail (21 elements for a cameraTrailLength of 20) the frame changes
        // neither trail, and tracks goes back as it came in.
        if (filter->isStationary() && static_cast<int>(frameTrail.size()) == p.cameraTrailLength + 1) return;
        // extendTrail adds an element at the end, so removing one here keeps the trail from
        // growing over a frame that is not kept. Both trails lose theirs, or their indices would
        // no longer match.
        if (!keep && frameTrail.size() >= 2) {
            frameTrail.removeNewestFrame();
            filter->removeNewestTrailPose();
        }
        frameTrail.getFrame(0).frameNumber = frameNumber;
        frameTrail.getFrame(0).time = t;
        frameTrail.addTrackerOutput(trackerOutput.tracks, output, order, frames, parameters, nullptr);

        int counts[2] = {0, 0};
        if (ekfInit && !ekfInit->isInitialized()) {
            frameSet.frameNumber = frameNumber;
            frameSet.time = t;
            const bool succeeded =
                ekfInit->step(*filter, frameTrail, *frames.at(0)->camera, trackerOutput, frames, frameSet);
            // An initialiser step is scored as the maximum number of attempts with all or none
            // successful, which gives the quality estimator its result in the same form as update
            // counts.
            counts[0] = p.maxSuccessfulVisualUpdates;
            counts[1] = succeeded ? p.maxSuccessfulVisualUpdates : 0;
            ++initializerSteps;
        } else if (keyFrame || p.visualUpdateOnAllFrames) {
            visualUpdate->update(*filter, frameTrail, *adapter, frames, trackerOutput.tracks, slamPoints, slamTrackIds,
                points, keyFrame, quality->isTracking(), order, updateCounts, nullptr);
            droppedTrackIds = updateCounts.droppedTrackIds;
            counts[0] = updateCounts.attempted;
            counts[1] = updateCounts.succeeded;
        }
        // Runs after the visual update, so the isTracking() value passed above dates from before
        // this frame.
        if (keyFrame) quality->update(trackerOutput.stationary, counts, t);
        tracks = trackerOutput.tracks;
        extendTrail(frameNumber, t);
    }

    int trackingStatus() const { return quality->getTrackingStatus(); }
    bool isTracking() const { return quality->isTracking(); }
    const odometry::EKF &ekf() const { return *filter; }

    // Off: frames only extend the trail, as a session without visual processing does.
    bool useVisualUpdate = true;
    // Stereo-initialiser steps made so far.
    int initializerSteps = 0;

private:
    // Pose -1 is the filter's current pose, so trail element e is pose e - 1: dropping element 20
    // means dropping pose 19.
    void extendTrail(int frameNumber, double t) {
        const int dropIndex = frameTrail.addFrame(frameNumber, t);
        filter->augmentPoseTrail(dropIndex - 1);
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter;
    odometry::FrameTrail frameTrail;
    std::unique_ptr<odometry::EkfInit> ekfInit;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    std::unique_ptr<odometry::TrackingQualityEstimator> quality;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
    odometry::VisualStationarity stationarity;
    odometry::StationaryImuDetector imuStationarity;
    odometry::TrackerControl::Output trackerOutput;
    // Carries the frame number to the stereo initialiser.
    tracker::FrameSet frameSet;
    odometry::Output output;
    odometry::VisualUpdateCounts updateCounts;
    std::vector<std::size_t> order;
    std::vector<odometry::PointFeature> points;
    std::vector<odometry::SlamMapPoint> slamPoints;
    std::unordered_map<int, int> slamTrackIds;
    Eigen::Vector3d lastGyroscope = Eigen::Vector3d::Zero();
    bool firstImu = true;
    bool firstFrame = true;
    double previousFrameTime = 0;
};

} // namespace vio_driver

#endif
