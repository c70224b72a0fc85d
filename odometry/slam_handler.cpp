/*
 * Feeds key frames from the filter session to SLAM and brings SLAM's answers back into the
 * odometry. A processFrame call trims the lidar scans, may turn the current frame into an input,
 * submits the inputs that have waited long enough and then reads the results that are due. An
 * input goes from pendingInputs to waitingResults unless tracking is lost or no trail can be
 * built, and both queues stay in frame order. An applied result may first correct the filter, then
 * realigns the transformer, and only then are the map points converted, since the later steps use
 * what the earlier ones changed. Without a back end the call only builds clouds for the debug
 * hook.
 */
#include "odometry/slam_handler.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <utility>

#include <Eigen/LU>

#include "odometry/coordinate_transformer.hpp"
#include "odometry/ekf.hpp"
#include "odometry/external_pose_state.hpp"
#include "odometry/frame_trail.hpp"
#include "odometry/gnss_state.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/sample_sync.hpp"
#include "odometry/session_context.hpp"
#include "odometry/slam_map_update.hpp"
#include "odometry/vio_adapter.hpp"
#include "odometry/visual_update.hpp"
#include "slam/slam.hpp"
#include "tracker/frame.hpp"
#include "tracker/image.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/parameters.hpp"
#include "util/point_cloud.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// Scans beyond this many frames of lidar are of no use to the point clouds.
constexpr std::size_t maxLidarSamples = 15;
// The tracking-quality status of a tracking filter.
constexpr int trackingStatusTracking = 2;

// A null slam pointer is the switch for running without SLAM: processFrame then returns before it
// makes an input, so both queues stay empty and the getters keep their initial values.
class SlamHandlerImpl : public SlamHandler {
public:
    SlamHandlerImpl(SessionContext &context, CoordinateTransformer &transformer, PointCloudHandler &pointCloudHandler,
        const SlamFactory &slamFactory)
        : parameters(*context.parameters), context(context), transformer(transformer),
          pointCloudHandler(pointCloudHandler),
          allFramesCandidates(context.parameters->slam.keyframeCandidateInterval == 0) {
        // Leaves slam null and skips the trail check below, so a short camera trail is accepted
        // when SLAM is off. The factory is not called either.
        if (!parameters.slam.useSlam) return;
        slam = slamFactory();
        // A key frame's result must come back while its frame is still in the
        // camera trail, or none of its key frames could be matched.
        const int trailLength = parameters.odometry.cameraTrailLength;
        const int delay = static_cast<int>(parameters.slam.delayFrames);
        const int wait = static_cast<int>(parameters.slam.waitForResultsFrames);
        // With a delay of 2 and a wait of 3, a trail length of 6 is fatal because 3 + 2 + 1 >= 6,
        // while 7 passes.
        if (wait + delay + 1 >= trailLength) {
            util::fatal("Invalid SLAM config: odometry.cameraTrailLength (%d) <= slam.delayFrames (%d) + "
                        "slam.waitForResultsFrames (%d) + 1",
                trailLength, delay, wait);
        }
    }

    ~SlamHandlerImpl() override {
        if (!finished) {
            waitForSubmitted();
            slam.reset();
        }
    }

    void finish() override {
        if (finished) return;
        // Set before the waiting and the back end's finish, so if that finish throws, neither a
        // second call nor the destructor goes through the shutdown again.
        finished = true;
        // Empties waitingResults without applying anything: results that arrive during shutdown no
        // longer reach the filter or the map points.
        waitForSubmitted();
        if (slam) slam->finish();
    }

    bool processFrame(EKF &filter, FrameTrail &frameTrail, EKFVioAdapter &adapter,
        const std::vector<PointFeature> &points, ExternalPoseState *externalPose, GnssState *gnss,
        VisualUpdate &visualUpdate, int trackingStatus, const SyncedSample &sample,
        const std::vector<const tracker::Frame *> &framesToTrack, const TrackerControl::Output &trackerOutput,
        bool keyFrame, bool *created) override {
        adapter.resizeTrackCache(framesToTrack);
        // The oldest filter pose with a time bounds the scans worth keeping.
        const int trailSize = filter.getTrailSize();
        // The time at trailSize - 2 is read below, so at least two poses are needed; with fewer,
        // index -1 or -2 would be asked for. Without a trail the scans are limited by number only.
        const bool hasTrail = trailSize >= 2;
        keepRecentLidarSamples(lidarSamples, sample.lidarSamples, parameters.odometry.slamLidar, hasTrail,
            hasTrail ? filter.getTrailTime(trailSize - 2) : 0.0);
        *created = false;
        tracker::FrameSet &frameSet = *sample.frameSet;
        const int frameNumber = frameSet.frameNumber;
        // Comes before any input is made or submitted, so a failed back end is reported before
        // this frame adds work to it.
        if (slam) slam->rethrowFailure();

        if (!slam) {
            // Without SLAM the clouds go to the debug hook only: the depth cloud of
            // the frame, and the newest scan in the first camera at the current pose.
            pointCloudHandler.addDepthImage(points, adapter, frameSet, framesToTrack);
            const Eigen::Matrix4d worldToCamera =
                adapter.getWorldToCamera(util::at(framesToTrack, 0)->getCameraMatrix());
            pointCloudHandler.addLidar(adapter, lidarSamples, lidarCloud, frameNumber, -1.0, worldToCamera);
            return false;
        }

        const TrackerParameters &trackerParameters = parameters.tracker;
        // isCandidate can also switch allFramesCandidates on for good, so it is called once for
        // each frame and not as a mere query.
        if (isCandidate(frameSet, frameNumber, keyFrame, trackingStatus)) {
            createInput(filter, frameTrail, adapter, externalPose, sample, framesToTrack, trackerOutput);
            *created = true;
            // The depth frames are computed before addDepthImage runs on the same frame set. This
            // needs images that are rectified or undistorted, hence the second condition.
            if (trackerParameters.slamStereoDepth &&
                (trackerParameters.rectifiedInput || trackerParameters.undistortImages)) {
                pointCloudHandler.computeDepthFrames(frameSet);
            }
            pointCloudHandler.addDepthImage(points, adapter, frameSet, framesToTrack);
        } else if (trackerParameters.slamDepthImages) {
            pointCloudHandler.addDepthImage(points, adapter, frameSet, framesToTrack);
        }

        // Submitting comes after createInput and before collecting. With a delay and a wait of 0
        // and no polling, a frame's own input is therefore made, submitted, awaited and applied
        // within this one call.
        submitPending(filter, frameTrail, adapter, externalPose, gnss, framesToTrack, frameNumber, trackingStatus);
        return collectResults(filter, frameTrail, visualUpdate, framesToTrack, frameNumber);
    }

    // The getters for points and track ids return references to members that are rebuilt by the
    // next applied result. A caller that needs them longer must copy them, and must read both from
    // the same state, since one indexes the other.
    const SlamMapPoints &getSlamPoints() const override { return slamPoints; }
    const SlamTrackIds &getSlamTrackIds() const override { return slamTrackIds; }
    std::shared_ptr<reconstruction::Mesh> getLatestResult() const override { return latestMesh; }
    int getSlamStatus() const override { return slamStatus; }

    void connectDebugAPI() override {
        if (slam && context.debugHook.hasSink()) slam->setDebugPublisher(context.debugHook.getDebugPublisher(true));
    }

private:
    // The back end may still be filling these; finishing or destroying it must
    // not break promises someone could still wait on, and nobody reads them.
    void waitForSubmitted() {
        for (WaitingResult &entry : waitingResults) {
            // Waiting on a future without shared state is undefined behaviour, so validity is
            // tested first. A future is no longer valid once its result has been taken with get.
            if (entry.result->future.valid()) entry.result->future.wait();
        }
        waitingResults.clear();
    }

    // An input made from a frame and held back until delayFrames newer frames have passed, so that
    // the trail it carries can be filled from the filter's later, better informed state.
    struct PendingInput {
        int frameNumber;
        std::shared_ptr<slam::Slam::Input> input;
    };
    // frameNumber is the frame the input was made from, not the one it was submitted on, so the
    // age measured in collectResults includes the delay.
    struct WaitingResult {
        int frameNumber;
        std::shared_ptr<slam::Slam::AsyncResult> result;
    };

    // Both settings are converted to int because they are compared with differences of signed
    // frame numbers.
    int delayFrames() const { return static_cast<int>(parameters.slam.delayFrames); }
    int waitFrames() const { return static_cast<int>(parameters.slam.waitForResultsFrames); }

    bool isCandidate(const tracker::FrameSet &frameSet, int frameNumber, bool keyFrame, int trackingStatus) {
        const SlamParameters &slamParameters = parameters.slam;
        // Either tracking frames or a first image that holds its own pixels will do; descriptor
        // frames are the fallback looked at only when both are absent.
        bool usable = frameSet.hasTrackingFrames() || (frameSet.images[0] && frameSet.images[0]->hasOwnPixels());
        if (!usable) {
            usable = frameSet.hasDescriptorFrames();
            // Nothing tells which frames are worth it: from now on every frame is.
            if (!usable) allFramesCandidates = true;
        }
        if (allFramesCandidates && frameSet.hasDescriptorFrames()) util::warn("Switching SLAM mode.");
        const unsigned interval = slamParameters.keyframeCandidateInterval;
        // An interval of 0 makes every frame a candidate; never divide by it.
        const bool candidate =
            allFramesCandidates || interval == 0 || static_cast<unsigned>(frameNumber) % interval == 0;
        // A frame the session does not keep in its trail passes only with no delay, no wait and an
        // interval of 0 or 1. Otherwise its result would come back when there is no trail element
        // left to match it to.
        const bool keyFrameOk = keyFrame || (delayFrames() + waitFrames() == 0 && interval <= 1);
        const unsigned limit = slamParameters.maxPendingSlamInputs;
        // A limit of 0 means no limit. Only submitted inputs count here; those still held in
        // pendingInputs do not.
        const bool room = limit == 0 || waitingResults.size() <= limit;
        return keyFrameOk && candidate && trackingStatus == trackingStatusTracking && usable && room;
    }

    void createInput(const EKF &filter, FrameTrail &frameTrail, const VioAdapter &adapter,
        const ExternalPoseState *externalPose, const SyncedSample &sample,
        const std::vector<const tracker::Frame *> &framesToTrack, const TrackerControl::Output &trackerOutput) {
        const std::shared_ptr<slam::Slam::Input> input = context.slamInputPool.next();
        // Inputs come from a pool and may carry the contents of an earlier frame, so the trail is
        // cleared and the prior fields are reset here. The point cloud is reset later, at
        // submission.
        input->poseTrail.clear();
        input->tracks = trackerOutput.tracks;
        input->descriptors = trackerOutput.descriptors;
        input->frameSet = sample.frameSet;
        // False when there is no external pose state at all.
        input->vioAnchored = externalPose && externalPose->hasAnchored();
        const int frameNumber = sample.frameSet->frameNumber;
        input->frameNumber = frameNumber;
        input->hasPosePrior = false;
        input->posePrior = slam::PosePrior();

        // Ranges are measured from the filter's pose at creation time, not at submission, because
        // the tracks belong to the current frame.
        const Eigen::Vector3d position = filter.getPosition();
        const Eigen::Vector4d orientation = filter.getOrientation();
        for (tracker::Track &track : input->tracks) {
            Eigen::Vector3d point;
            if (!adapter.triangulateTrack(track.id, parameters, false, point)) {
                // A negative range marks a track that could not be triangulated. The track stays
                // in the input, so tracks keep their number and order.
                track.range = -1.0f;
                continue;
            }
            const tracker::Frame *frame = util::at(framesToTrack, static_cast<std::size_t>(track.camera[0]));
            // The product is a camera-to-world matrix, whose last column is the camera's centre.
            // The range is thus the distance from the track's own camera and not from the body: a
            // point at (3, 4, 0) with the centre at the origin gets 5.
            const Eigen::Vector3d centre =
                util::poseMatrixTimesInverse(position, orientation, frame->getCameraMatrix()).block<3, 1>(0, 3);
            track.range = static_cast<float>((point - centre).norm());
        }

        // Registers the frame with the trail for as long as its input is pending; submitPending
        // drops older registrations when it takes an input out.
        frameTrail.addSlamFrame(frameNumber);
        pendingInputs.push_back({frameNumber, input});
    }

    // The filter's world-to-camera matrix of the primary camera at trail pose
    // index; -1 is the current pose.
    Eigen::Matrix4d trailCameraPose(const EKF &filter, int index) const {
        // primaryCameraMatrix is read below, so the transformer must have been made ready first.
        VEXOLAN_CHECK(transformer.ready, 44);
        if (index < 0) {
            return util::inversePoseMatrixTimes(
                filter.getPosition(), filter.getOrientation(), transformer.primaryCameraMatrix);
        }
        return util::inversePoseMatrixTimes(
            filter.getTrailPosition(index), filter.getTrailOrientation(index), transformer.primaryCameraMatrix);
    }

    void submitPending(const EKF &filter, FrameTrail &frameTrail, EKFVioAdapter &adapter,
        ExternalPoseState *externalPose, GnssState *gnss, const std::vector<const tracker::Frame *> &framesToTrack,
        int frameNumber, int trackingStatus) {
        const int delay = delayFrames();
        // With a delay of 3, the input of frame 10 leaves the queue at frame 13. Several can leave
        // in one call when frame numbers jump, and the loop stops at the first one too young, as
        // the queue is oldest first.
        while (!pendingInputs.empty() && frameNumber - pendingInputs.front().frameNumber >= delay) {
            const PendingInput entry = std::move(pendingInputs.front());
            pendingInputs.pop_front();
            frameTrail.dropSlamFramesBefore(entry.frameNumber);
            // Dropping the pointer hands the input back to its pool.
            if (trackingStatus != trackingStatusTracking) continue;
            slam::Slam::Input &input = *entry.input;
            fillTrail(filter, frameTrail, entry.frameNumber, frameNumber, input);
            if (input.poseTrail.empty()) break;

            // The reference and the map below point into poseTrail, so nothing may be added to or
            // removed from it until the last use of them.
            const slam::Slam::TrailPose &newest = input.poseTrail.front();
            const Eigen::Map<const Eigen::Matrix4d> newestPose(newest.worldToCamera.data());
            // Clears what a reused input may still hold, so that an input without lidar scans goes
            // out with an empty cloud.
            input.pointCloud = util::PointCloud();
            if (!lidarSamples.empty()) {
                adapter.resizeTrackCache(framesToTrack);
                pointCloudHandler.addLidar(
                    adapter, lidarSamples, input.pointCloud, newest.frameNumber, newest.time, newestPose);
            }
            // Refills the shared inputFrames from the input's own frame set, which with a delay is
            // older than framesToTrack. setPosePrior reads that member, so this has to come first.
            input.frameSet->getFramesToTrack(inputFrames);
            setPosePrior(adapter, externalPose, gnss, newest.time, input);
            // The back end may start on the input at once, so everything must be filled in before
            // process is called.
            waitingResults.push_back({entry.frameNumber, slam->process(entry.input)});
        }
    }

    void fillTrail(const EKF &filter, const FrameTrail &frameTrail, int inputFrame, int frameNumber,
        slam::Slam::Input &input) const {
        const int n = static_cast<int>(frameTrail.size());
        const int delay = delayFrames();
        double now = 0;
        filter.getTime(now);
        // Frame trail element i + 1 goes with filter trail pose i, so a trail of n elements gives
        // at most n - 1 poses. With fewer than two elements the input's trail stays empty.
        for (int i = 0; i + 1 < n; ++i) {
            const int trailFrame = frameTrail.getFrameNumber(i + 1);
            // With a delay, the trail stops at the input's frame: what came
            // after it is not part of that key frame's past.
            if (delay > 0 && trailFrame > inputFrame) continue;
            slam::Slam::TrailPose pose;
            // The oldest pose has no older neighbour to be conditioned on, so its uncertainty
            // keeps its default value.
            if (i + 1 < n - 1) {
                const Eigen::Matrix<double, 3, 6> link = linkUncertainty(filter, i, i + 1);
                Eigen::Map<Eigen::Matrix<double, 3, 6>>(pose.uncertainty.data()) = link;
            }
            // The first step takes the current pose, time and frame number instead of those stored
            // at trail index 0. The three must be switched together, or the entry would mix two
            // moments.
            Eigen::Map<Eigen::Matrix4d>(pose.worldToCamera.data()) = trailCameraPose(filter, i == 0 ? -1 : i);
            pose.time = i == 0 ? now : filter.getTrailTime(i);
            pose.frameNumber = i == 0 ? frameNumber : trailFrame;
            input.poseTrail.push_back(pose);
        }
    }

    void setPosePrior(const VioAdapter &adapter, ExternalPoseState *externalPose, GnssState *gnss, double time,
        slam::Slam::Input &input) const {
        if (externalPose) {
            // An external pose sample takes precedence: once there is one, GNSS is not asked, even
            // if the sample yields no usable prior. Without a sample at this time the code falls
            // through to GNSS.
            if (const std::unique_ptr<SampleSync::PoseSample> poseSample = externalPose->getSample(time)) {
                input.posePrior = makePosePrior({*poseSample, adapter, false, false, inputFrames, parameters});
                // A kind of 0 stands for no prior, so the flag follows from what makePosePrior
                // returned and not from the mere presence of a sample.
                input.hasPosePrior = input.posePrior.kind != 0;
                return;
            }
        }
        if (gnss) {
            if (const std::unique_ptr<GnssSample> fix = gnss->getSample(time)) {
                input.posePrior = makePosePrior({gnssPoseSample(*fix), adapter, false, true, inputFrames, parameters});
                input.hasPosePrior = input.posePrior.kind != 0;
            }
        }
    }

    bool collectResults(EKF &filter, FrameTrail &frameTrail, VisualUpdate &visualUpdate,
        const std::vector<const tracker::Frame *> &framesToTrack, int frameNumber) {
        bool applied = false;
        const bool polling = parameters.slam.pollSlamResults;
        while (!waitingResults.empty()) {
            WaitingResult &entry = waitingResults.front();
            if (polling) {
                // Results are taken strictly in submission order.
                if (entry.result->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
            } else if (frameNumber - entry.frameNumber < delayFrames() + waitFrames()) {
                break;
            }
            // One result per frame; the others that are due are dropped unread.
            if (!applied) applied = applyResult(filter, frameTrail, visualUpdate, framesToTrack, entry);
            waitingResults.pop_front();
        }
        return applied;
    }

    bool applyResult(EKF &filter, FrameTrail &frameTrail, VisualUpdate &visualUpdate,
        const std::vector<const tracker::Frame *> &framesToTrack, WaitingResult &entry) {
        // get takes the result out of the future, so this runs once per entry and the caller must
        // pop the entry afterwards.
        const std::shared_ptr<slam::Slam::Result> result = entry.result->future.get();
        // None: the back end failed, and says so through rethrowFailure.
        if (!result) return false;
        matchedFrames.clear();
        matchedFrameNumbers.clear();
        for (std::size_t j = 0; j < result->keyFrames.size(); ++j) {
            const int number = result->keyFrames[j].frameNumber;
            const int element = frameTrail.findFrame(number);
            // The frame has already left the trail, so there is no filter pose to compare it with.
            // The record index j is stored along with the element because skipped frames make the
            // two lists differ.
            if (element < 0) continue;
            matchedFrames.push_back({element, j, number});
            matchedFrameNumbers.push_back(number);
        }
        // Returns before any member the getters expose is changed, so the points, mesh and status
        // of the previous result stay in place.
        if (matchedFrames.empty()) return false;

        slamStatus = result->status ? 1 : 0;
        const SlamParameters &slamParameters = parameters.slam;
        if ((slamParameters.fixedMap || slamParameters.vioUpdatesFromLiveMap) && slamParameters.vioUpdateMode != 0) {
            visualUpdate.slamMapUpdate(filter, frameTrail, framesToTrack, *result, matchedFrames);
            frameTrail.setSlamResultFrames(matchedFrameNumbers);
        }

        // Read after slamMapUpdate, so the alignment is made with the corrected filter pose.
        // Element 0 gives index -1, which trailCameraPose takes as the current pose.
        const Eigen::Matrix4d odometryPose = trailCameraPose(filter, matchedFrames.front().element - 1);
        const Eigen::Map<const Eigen::Matrix4d> mapPose(result->keyFrames.front().worldToCamera.data());
        transformer.update(odometryPose, mapPose);

        // A result without a mesh leaves the last one in place.
        if (result->mesh) {
            latestMesh = result->mesh;
            context.debugHook.reportMesh(latestMesh);
        }

        slamTrackIds.clear();
        slamPoints.clear();
        // Must follow transformer.update, or the points would be placed with the previous
        // alignment.
        const Eigen::Matrix4d &mapToOdometry = transformer.mapToOdometry;
        for (std::size_t i = 0; i < result->points.size(); ++i) {
            const slam::Slam::Result::PointOutput &point = result->points[i];
            // Every point is appended to slamPoints in this same order, which is why i is also its
            // index there. If two points name the same track, the later one wins.
            if (point.trackId >= 0) slamTrackIds[point.trackId] = static_cast<int>(i);
            SlamMapPoint mapped;
            mapped.id = point.id;
            mapped.trackId = point.trackId;
            const Eigen::Vector4d p(point.position[0], point.position[1], point.position[2], 1.0);
            // The fourth component is dropped without a division, which relies on the matrix
            // having (0, 0, 0, 1) as its last row.
            mapped.position = (mapToOdometry * p).head<3>();
            mapped.observations.reserve(point.links.size());
            for (const slam::Slam::Result::PointLink &link : point.links) {
                mapped.observations.emplace_back(link.keyFrameIndex, link.observationIndex);
            }
            slamPoints.push_back(std::move(mapped));
        }
        return true;
    }

    const Parameters &parameters;
    SessionContext &context;
    CoordinateTransformer &transformer;
    // The session's; builds the depth and lidar clouds.
    PointCloudHandler &pointCloudHandler;
    // Null without SLAM.
    std::unique_ptr<slam::Slam> slam;
    // finish has run.
    bool finished = false;
    // Every frame is a key-frame candidate; once set, it stays.
    bool allFramesCandidates;
    // Replaced as a whole by each applied result, together with slamTrackIds, whose values are
    // indices into it.
    SlamMapPoints slamPoints;
    std::shared_ptr<reconstruction::Mesh> latestMesh;
    SlamTrackIds slamTrackIds;
    // Made and not yet submitted, oldest first.
    std::deque<PendingInput> pendingInputs;
    // Submitted and not yet read, in submission order.
    std::deque<WaitingResult> waitingResults;
    std::uint8_t slamStatus = 0;
    // Receives the lidar cloud of each frame without SLAM; reused.
    util::PointCloud lidarCloud;
    // The key frames of the result being applied that the frame trail still holds.
    std::vector<SlamKeyFramePair> matchedFrames;
    // The frame numbers out of matchedFrames, in the same order, in the form setSlamResultFrames
    // takes.
    std::vector<int> matchedFrameNumbers;
    // Recent lidar scans, oldest first.
    LidarSamples lidarSamples;
    // The frames to track of the input being submitted.
    std::vector<const tracker::Frame *> inputFrames;
};

} // namespace

Eigen::Matrix<double, 3, 6> linkUncertainty(const EKF &filter, int i, int j) {
    // Blocks outside the trail would be read past the covariance.
    const int count = filter.getCamPoseCount();
    if (i < 0 || j < 0 || i >= count || j >= count) util::throwOutOfRange("invalid vector subscript");
    const Eigen::MatrixXd &covariance = filter.getCovariance();
    const EkfStateLayout &layout = filter.getLayout();
    // Seven consecutive states start here for each pose: three for position, then four for the
    // quaternion.
    const int a = layout.positionIndex(i);
    const int b = layout.positionIndex(j);
    const Eigen::Matrix<double, 7, 7> pii = covariance.block<7, 7>(a, a);
    const Eigen::Matrix<double, 7, 7> pij = covariance.block<7, 7>(a, b);
    const Eigen::Matrix<double, 7, 7> pji = covariance.block<7, 7>(b, a);
    const Eigen::Matrix<double, 7, 7> pjj = covariance.block<7, 7>(b, b);
    // The Schur complement: what remains uncertain about pose i once pose j is known. In one
    // dimension, with pii = 4, pij = pji = 2 and pjj = 2, it is 4 - 2 * 2 / 2 = 2. pjj must be
    // invertible, as partialPivLu does not check for it.
    const Eigen::Matrix<double, 7, 7> conditioned = pii - pij * pjj.partialPivLu().solve(pji);
    Eigen::Matrix<double, 3, 6> out;
    // Offset 3 is the quaternion part, reduced to one number. A block of 0.1 on the diagonal gives
    // a norm of sqrt(4 * 0.01) = 0.2, which then fills the diagonal of the left half.
    out.leftCols<3>() = conditioned.block<4, 4>(3, 3).norm() * Eigen::Matrix3d::Identity();
    out.rightCols<3>() = conditioned.block<3, 3>(0, 0);
    return out;
}

void keepRecentLidarSamples(
    LidarSamples &kept, const LidarSamples &arrived, int selection, bool hasTrail, double oldestTrailTime) {
    for (const std::shared_ptr<util::LidarSample> &sample : arrived) {
        if (selection < 0 || sample->model == static_cast<std::uint32_t>(selection)) kept.push_back(sample);
    }
    // The scan stops at the first sample recent enough, so it relies on the samples being in time
    // order. One with exactly the oldest trail time is kept.
    std::size_t drop = 0;
    while (hasTrail && drop < kept.size() && oldestTrailTime > kept[drop]->time) ++drop;
    // Applied on top of the age limit: with 20 scans of which 3 are too old, 17 would remain, so
    // drop rises from 3 to 5 and the newest 15 stay.
    if (kept.size() - drop > maxLidarSamples) drop = kept.size() - maxLidarSamples;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
}

SlamHandler::~SlamHandler() = default;

std::unique_ptr<SlamHandler> SlamHandler::build(
    SessionContext &context, CoordinateTransformer &transformer, PointCloudHandler &pointCloudHandler) {
    // A factory in the context replaces the default back end.
    if (context.slamFactory) return build(context, transformer, pointCloudHandler, context.slamFactory);
    const Parameters &parameters = *context.parameters;
    api::OutputProcessor *outputProcessor = context.outputProcessor;
    return build(context, transformer, pointCloudHandler, [&parameters, outputProcessor] {
        // Checked inside the factory, so a missing output processor matters only when SLAM is on
        // and the factory is really called.
        VEXOLAN_CHECK(outputProcessor != nullptr, 45);
        return slam::Slam::build(parameters, *outputProcessor);
    });
}

std::unique_ptr<SlamHandler> SlamHandler::build(SessionContext &context, CoordinateTransformer &transformer,
    PointCloudHandler &pointCloudHandler, const SlamFactory &slamFactory) {
    return std::make_unique<SlamHandlerImpl>(context, transformer, pointCloudHandler, slamFactory);
}

} // namespace odometry
