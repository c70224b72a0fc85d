/*
 * Steers the filter's pose early in a stereo run by measuring motion against a reference frame.
 * One step stores the reference's stereo points in world coordinates; later steps match the
 * current tracks to them by id, solve for the camera pose and feed it to the filter as position
 * and orientation updates. The reference is dropped when too few tracks survive or its frame
 * leaves the trail, and a following step takes a new one. Enough successful updates end the phase.
 */
#include "odometry/ekf_init.hpp"

#include <unordered_map>

#include <Eigen/Core>

#include "odometry/ekf.hpp"
#include "odometry/frame_trail.hpp"
#include "theia/find_pose.hpp"
#include "tracker/camera.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {

EkfInit::~EkfInit() = default;

namespace {

// A reference needs this many stereo points in the first camera.
constexpr std::size_t MIN_REFERENCE_POINTS = 20;

// Keeps the reference and the success count between steps, so one instance serves one run and its
// steps must come in frame order.
class EkfInitImplementation : public EkfInit {
public:
    explicit EkfInitImplementation(const Parameters &parameters)
        : parameters(parameters),
          findPose(util::FindPose::build(
              parameters, static_cast<int>(parameters.odometry.stereoInitializationMinInliers), false)) {
        if (!parameters.tracker.useStereo) util::fatal("EkfInit requires -useStereo.");
    }

    void connectDebugAPI(DebugAPI *debugApi) override { debug = debugApi; }

    // Half a trail of successful updates is enough: with cameraTrailLength 20, the tenth success
    // ends the phase.
    bool isInitialized() const override {
        return noCameraPairs || successCount >= parameters.odometry.cameraTrailLength / 2;
    }

    // Returns true when the filter was updated, or when the first call finds no camera pairs;
    // taking a reference or failing to solve returns false.
    bool step(EKF &filter, const FrameTrail &frameTrail, const tracker::Camera &camera,
        const TrackerControl::Output &trackerOutput, const std::vector<const tracker::Frame *> &frames,
        const tracker::FrameSet &frameSet) override {
        // Pairs are looked up on the first call only. Without them there is no stereo depth to
        // work with, so isInitialized turns true and the filter is left untouched.
        if (firstStep) {
            firstStep = false;
            tracker::FrameSet::getCameraPairs(frames, cameraPairs);
            if (cameraPairs.empty()) {
                noCameraPairs = true;
                return true;
            }
        }
        const Eigen::Matrix4d E = util::at(frames, 0)->getCameraMatrix();
        if (!referenceTaken) {
            takeReference(filter, frameTrail, trackerOutput, frameSet, E);
            return false;
        }

        if (debug) debug->addStereoInitializationPoints(debugPoints);
        correspondences.clear();
        cameraPoints.clear();
        for (const tracker::Track &track : trackerOutput.tracks) {
            const auto reference = referencePoints.find(track.id);
            if (reference == referencePoints.end()) continue;
            Eigen::Vector2f pixel;
            std::size_t element = 0;
            int cameraIndex = -1;
            if (!frameTrail.findRecentObservation(track.id, pixel, element, cameraIndex)) continue;
            // Only a track seen by the first camera in the newest trail entry says anything about
            // the current pose; an older observation would mix two moments.
            if (element != 0 || cameraIndex != 0) continue;
            Eigen::Vector2d normalized;
            if (!camera.pixelToNormalized(pixel.cast<double>(), normalized)) continue;
            Eigen::Vector3d point;
            if (!frameTrail.getObservation(track.id, element, cameraIndex, point, 0, 1) || cameraIndex != 0)
                continue;
            // Both lists grow together, after the last check that can skip a track, which keeps
            // them parallel.
            cameraPoints.push_back(point);
            correspondences.push_back({normalized, reference->second});
            if (debug) debugPoints.push_back(reference->second.cast<float>());
        }
        // With two matches, say, the reference is given up and the successes start again from
        // zero; the next step takes a new reference.
        if (correspondences.size() < 3) {
            referenceTaken = false;
            successCount = 0;
            return false;
        }

        // World-to-camera guess from the filter's current pose. A failed solve keeps the reference
        // and the count, so the next frame simply tries again.
        const Eigen::Matrix4d prior = util::inversePoseMatrixTimes(filter.getPosition(), filter.getOrientation(), E);
        if (!findPose->solve(correspondences, cameraPoints, prior, poseResult, theia::RANSAC)) return false;
        const int i = frameTrail.findFrame(referenceFrameNumber);
        // Once the reference frame has left the trail, the filter has no current estimate of its
        // pose to chain from. The success count is kept here.
        if (i == -1) {
            referenceTaken = false;
            return false;
        }
        // The reference camera's pose as the filter estimates it now: PnP measured
        // the motion since the reference, the filter keeps its own world frame.
        const Eigen::Matrix4d D =
            util::inversePoseMatrixTimes(filter.getTrailPosition(i - 1), filter.getTrailOrientation(i - 1), E);
        // Read right to left: world to reference camera as estimated now, back to world as
        // estimated then, then to the current camera by PnP. If the reference estimate has not
        // moved, the last two factors cancel and F is the PnP pose itself.
        const Eigen::Matrix4d F = poseResult.pose * referenceCameraToWorld * D;
        Eigen::Vector3d p;
        Eigen::Vector4d q;
        util::relativePoseFromMatrices(F, p, q, E);
        const double variance = parameters.odometry.stereoInitializationVariance;
        filter.positionUpdate(p, variance, -1);
        filter.orientationUpdate(q, variance);
        if (debug) debug->addStereoInitializationPose(F.inverse().cast<float>());
        ++successCount;
        return true;
    }

private:
    // Rebuilds the points from scratch on each attempt. With 19 of them referenceTaken stays false
    // and the next step tries again; with 20 the reference stands.
    void takeReference(const EKF &filter, const FrameTrail &frameTrail, const TrackerControl::Output &trackerOutput,
        const tracker::FrameSet &frameSet, const Eigen::Matrix4d &E) {
        referenceCameraToWorld = util::poseMatrixTimesInverse(filter.getPosition(), filter.getOrientation(), E);
        debugPoints.clear();
        referencePoints.clear();
        for (const tracker::Track &track : trackerOutput.tracks) {
            std::size_t element = 0;
            int cameraIndex = -1;
            Eigen::Vector3d point;
            if (!frameTrail.getObservation(track.id, element, cameraIndex, point, 0, 1) || cameraIndex != 0)
                continue;
            referencePoints[track.id] = (referenceCameraToWorld * point.homogeneous()).head<3>();
        }
        if (referencePoints.size() >= MIN_REFERENCE_POINTS) {
            referenceFrameNumber = frameSet.frameNumber;
            referenceTaken = true;
        }
    }

    // Held by reference, so the parameters must outlive this object.
    const Parameters &parameters;
    std::unique_ptr<util::FindPose> findPose;
    // Not owned; null when nobody listens.
    DebugAPI *debug = nullptr;
    bool referenceTaken = false;
    bool firstStep = true;
    bool noCameraPairs = false;
    // Meaningful only while referenceTaken is true; step uses it to find the frame in the trail
    // again.
    int referenceFrameNumber = -1;
    // Camera-to-world of the first camera at the reference frame, from the filter then.
    Eigen::Matrix4d referenceCameraToWorld = Eigen::Matrix4d::Identity();
    // World points of the reference frame's stereo tracks, by track id.
    std::unordered_map<int, Eigen::Vector3d> referencePoints;
    int successCount = 0;
    // Normalized points of the current frame with their reference world points.
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    // The current stereo points in first-camera coordinates, parallel to correspondences.
    std::vector<Eigen::Vector3d> cameraPoints;
    util::FindPose::Result poseResult;
    // World points handed to the debug hook.
    std::vector<Eigen::Vector3f> debugPoints;
    std::vector<tracker::CameraPair> cameraPairs;
};

} // namespace

// Returns null when stereo updates are off, so callers must check the result before use.
std::unique_ptr<EkfInit> EkfInit::build(const Parameters &parameters) {
    if (!parameters.odometry.useStereoUpdates) return nullptr;
    return std::make_unique<EkfInitImplementation>(parameters);
}

} // namespace odometry
