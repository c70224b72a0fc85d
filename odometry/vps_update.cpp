/*
 * Corrects the filter with matches between camera rays and known world points, one match at a
 * time. apply first turns away samples it cannot use, then linearizes each match at the trail pose
 * nearest the sample's time, tests it against an outlier gate and, if it passes, updates the
 * filter at once, so later matches see the corrected state. The caller's workspace buffers carry
 * the request and its results between these steps. Optional visualization data records the
 * predictions before and after the updates.
 */
#include "odometry/vps_update.hpp"

#include <cmath>

#include "odometry/ekf.hpp"
#include "odometry/frame_trail.hpp"
#include "odometry/sample_sync.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/checked_access.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// Results of VpsUpdate::apply.
constexpr int VPS_APPLIED = 0;
constexpr int VPS_NONE_ACCEPTED = 1;
constexpr int VPS_TOO_FAR_FROM_FRAMES = 2;
constexpr int VPS_DISABLED = 3;

// Per-match statuses of the visualisation.
constexpr int MATCH_ACCEPTED = 0;
constexpr int MATCH_NOT_LINEARIZED = 1;
constexpr int MATCH_REJECTED = 2;

// Seconds: a sample farther than this from every trail frame has no pose to correct.
constexpr double MAX_FRAME_DISTANCE = 0.2;

// A ray that the camera cannot project becomes (-1, -1) instead of being dropped, so the output
// keeps one point per match, in match order.
cv::Point2f toPixel(const tracker::Camera &camera, const Eigen::Vector3d &ray) {
    Eigen::Vector2d pixel;
    if (!camera.rayToPixel(ray, pixel)) return {-1.0f, -1.0f};
    return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

// Where the world points appear in the camera under the filter's pose of the frame.
void appendPredictions(const EKF &filter, int trailIndex, const tracker::Frame &frame,
    const std::vector<VpsMatch> &matches, std::vector<cv::Point2f> &out) {
    const Eigen::Matrix4d worldToCamera = util::inversePoseMatrixTimes(
        filter.getTrailPosition(trailIndex), filter.getTrailOrientation(trailIndex), frame.getCameraMatrix());
    for (const VpsMatch &match : matches)
        out.push_back(toPixel(*frame.camera, (worldToCamera * match.worldPoint.homogeneous()).head<3>()));
}

} // namespace

int VpsUpdate::apply(const Parameters &parameters, EKF &filter, const FrameTrail &frameTrail,
    const std::vector<const tracker::Frame *> &frames, double time, const std::vector<VpsMatch> &matches,
    FrameVisualization *visualization, VpsWorkspace &workspace) {
    const OdometryParameters &p = parameters.odometry;
    // A negative index is as unusable as one past the frames: both disable VPS
    // for good rather than fail on every sample.
    if (p.vpsCameraIndex < 0 || static_cast<std::size_t>(p.vpsCameraIndex) >= frames.size()) {
        if (!invalidCameraWarned) util::warn("-vpsCameraIndex is not valid, VPS fusion is disabled.");
        invalidCameraWarned = true;
        return VPS_DISABLED;
    }
    const auto cameraIndex = static_cast<std::size_t>(p.vpsCameraIndex);

    // Looked up before the check for an empty sample, because both discard warnings report this
    // distance.
    const int nearest = frameTrail.findNearest(time);
    const double difference = std::abs(time - frameTrail.getTime(nearest));
    const double age = frameTrail.getTime(0) - time;
    if (matches.empty()) {
        util::warn("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).", age, difference);
        return VPS_APPLIED;
    }
    if (difference > MAX_FRAME_DISTANCE) {
        util::warn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age, difference);
        return VPS_TOO_FAR_FROM_FRAMES;
    }

    const tracker::Frame &frame = *util::at(frames, cameraIndex);
    // Filter trail indices run one behind those of the frame trail: nearest 3 reads filter trail
    // pose 2.
    const int trailIndex = nearest - 1;
    if (visualization) {
        visualization->ringRegion = p.vpsCameraIndex;
        visualization->ringFlags.clear();
        visualization->ringPoints.clear();
        visualization->ringTargetsFirst.clear();
        visualization->ringTargetsSecond.clear();
        for (const VpsMatch &match : matches) visualization->ringPoints.push_back(toPixel(*frame.camera, match.cameraRay));
        appendPredictions(filter, trailIndex, frame, matches, visualization->ringTargetsFirst);
    }

    // The gates work in normalized image coordinates, scaled by the first
    // camera's focal length like those of the visual update.
    const double f = util::at(frames, 0)->camera->getFocalLength();
    // With a focal length of 500, a gate of 5 pixels becomes 0.01. Not const, because rejections
    // in the loop change it.
    double chiSquareSigma = p.vpsGate / f;
    const double sigma = p.vpsSigma / f;
    const int stateSize = filter.getStateSize();

    // Each request holds a single observation, so one frame choice and one zero velocity serve the
    // whole loop.
    workspace.choice.assign(1, FrameChoice{nearest, cameraIndex});
    workspace.velocities.assign(1, Eigen::Vector2d::Zero());
    // The world points are fixed: nothing about them depends on the state.
    TrackPoint &point = workspace.point;
    point.positionDerivatives.clear();
    point.orientationDerivatives.clear();
    point.timeOffsetDerivative.setZero();
    LinearizationRequest &request = workspace.linearization;
    request.point = &point;
    request.normalizedVelocities = &workspace.velocities;
    request.cameraPoses = &workspace.records;
    request.frameChoice = &workspace.choice;
    request.stateSize = stateSize;
    request.compact = true;
    request.pointStateIndex = -1;
    request.estimateTimeOffset = false;

    int accepted = 0;
    for (const VpsMatch &match : matches) {
        const Eigen::Vector3d &ray = match.cameraRay;
        // Written as a negation so that a NaN depth is skipped too, along with rays at or behind
        // the camera plane; the division below needs a positive z.
        if (!(ray.z() > 0)) continue;
        const Eigen::Vector2d z(ray.x() / ray.z(), ray.y() / ray.z());
        // Rebuilt for each match, because an accepted match before it may have moved the filter's
        // poses.
        buildCameraPoseRecords(filter, frames, workspace.choice, workspace.records);
        point.position = match.worldPoint;
        int status = MATCH_ACCEPTED;
        if (linearizeTrack(request, workspace.H, workspace.h, filter.getLayout()) != 0) {
            status = MATCH_NOT_LINEARIZED;
        } else if (filter.outlierTest(workspace.H, workspace.h, z, chiSquareSigma, -1.0) != 0) {
            // Each rejection scales the gate for the matches after it, so their order matters; the
            // rejected one is not retried. With a growth of 1.2 a gate of 0.01 becomes 0.012, then
            // 0.0144.
            chiSquareSigma *= p.vpsGateGrowth;
            status = MATCH_REJECTED;
        } else {
            filter.update(workspace.H, workspace.h, z, sigma);
            ++accepted;
        }
        if (visualization) visualization->ringFlags.push_back(status);
    }
    // Runs once after the loop rather than per update, and also when no match was accepted.
    filter.symmetrizeCovariance();

    // Must follow the updates: these are the same points under the corrected pose, to set against
    // ringTargetsFirst.
    if (visualization) appendPredictions(filter, trailIndex, frame, matches, visualization->ringTargetsSecond);
    return accepted == 0 ? VPS_NONE_ACCEPTED : VPS_APPLIED;
}

} // namespace odometry
