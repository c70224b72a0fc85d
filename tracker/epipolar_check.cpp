/*
 * Tests stereo matches against the rig geometry and marks those that disagree with it. For each
 * match the source pixel's viewing ray is sampled at growing depths, the samples are projected
 * into the second camera as a polyline, and the target point must lie near that polyline. The same
 * sampling also fills the visualisation lists, where nothing is rejected. Frame camera matrices
 * supply the relative pose, computed once per call and shared by all its matches.
 */
#include "tracker/epipolar_check.hpp"

#include <Eigen/Dense>

#include <algorithm>

#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"

namespace tracker {
namespace {

// With doubling depths, 12 samples starting at 0.1 m reach 0.1 * 2^11 = 204.8 m.
constexpr std::size_t MAX_CURVE_POINTS = 12;
// Debug-recording mode that keeps every epipolar rejection.
constexpr int RECORD_EPIPOLAR_REJECTIONS = 3;

float squaredNorm(const cv::Point2f &v) { return v.x * v.x + v.y * v.y; }

// Camera A to camera B through the rig: M_B * inverse(M_A).
Eigen::Matrix4d cameraToCamera(const Frame &frameA, const Frame &frameB) {
    return frameB.getCameraMatrix() * frameA.getCameraMatrix().inverse();
}

} // namespace

void computeEpipolarCurve(const cv::Point2f &pixel, const Camera &cameraA, const Camera &cameraB,
    const Eigen::Matrix4d &aToB, std::vector<cv::Point2f> &curve, float minDepth) {
    // Cleared before any early return, so a pixel without a ray cannot inherit the previous
    // match's curve from a reused buffer.
    curve.clear();
    curve.reserve(MAX_CURVE_POINTS);
    Eigen::Vector3d ray;
    if (!cameraA.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return;
    float depth = std::max(0.1f, minDepth);
    for (std::size_t i = 0; i < MAX_CURVE_POINTS; ++i) {
        const Eigen::Vector3d point = (aToB * (static_cast<double>(depth) * ray).homogeneous()).head<3>();
        Eigen::Vector2d projected;
        // Samples gathered so far are kept; if even the nearest one fails to project, the curve
        // stays empty.
        if (!cameraB.rayToPixel(point, projected)) return;
        curve.emplace_back(static_cast<float>(projected.x()), static_cast<float>(projected.y()));
        // Converged within a pixel of the point at infinity: further samples add nothing.
        if (curve.size() >= 2 && squaredNorm(curve.back() - curve[curve.size() - 2]) < 1.0f) return;
        depth *= 2;
    }
}

bool isNearPolyline(cv::Point2f point, const std::vector<cv::Point2f> &polyline, float distance) {
    const float r2 = distance * distance;
    // Walks from the far end of the ray towards the camera; the last vertex has no following
    // segment, so only its own distance is tested.
    for (std::size_t k = polyline.size(); k-- > 0;) {
        if (r2 > squaredNorm(point - polyline[k])) return true;
        if (k + 1 == polyline.size()) continue;
        const cv::Point2f segment = polyline[k + 1] - polyline[k];
        const cv::Point2f offset = point - polyline[k];
        // The foot of the perpendicular as a fraction of the segment: segment (10, 0) and offset
        // (4, 3) give s = 0.4 and a remainder of (0, 3), so the point is near for distances above
        // 3.
        const float s = segment.dot(offset) / squaredNorm(segment);
        if (s > 0 && s < 1 && r2 > squaredNorm(offset - s * segment)) return true;
    }
    return false;
}

void checkEpipolarConsistency(const std::vector<cv::Point2f> &sourcePoints,
    const std::vector<cv::Point2f> &targetPoints, const Frame &frameA, const Frame &frameB,
    std::vector<TrackStatus> &firstStatus, std::vector<TrackStatus> &secondStatus, std::vector<cv::Point2f> &curve,
    const odometry::Parameters &parameters, bool keepFirst, odometry::FrameVisualization *visualization) {
    const float factor = parameters.tracker.epipolarThreshold;
    // Written as a negation so that a NaN factor, like zero or a negative one, disables the check
    // and leaves both status lists untouched.
    if (!(factor > 0)) return;
    // The tolerance scales with the image: 5 px at 720 rows for the default factor.
    const float imageSize = static_cast<float>(std::min(frameA.getImageHeight(), frameA.getImageWidth()));
    // For example, a 640 x 480 image with factor 5 allows 480 * 5 / 720 = 3.33 pixels.
    const float threshold = static_cast<float>(static_cast<double>(imageSize * factor) / 720.0);
    const Eigen::Matrix4d aToB = cameraToCamera(frameA, frameB);
    const float minDepth = static_cast<float>(parameters.odometry.triangulationMinDistance);
    const bool record = visualization && parameters.tracker.debugRecording == RECORD_EPIPOLAR_REJECTIONS;
    for (std::size_t i = 0; i < targetPoints.size(); ++i) {
        // Matches that already failed in either list keep their earlier status.
        if (!isValid(util::at(firstStatus, i)) || !isValid(util::at(secondStatus, i))) continue;
        const cv::Point2f &source = util::at(sourcePoints, i);
        computeEpipolarCurve(source, *frameA.camera, *frameB.camera, aToB, curve, minDepth);
        // An empty curve counts as a rejection, since nothing supports the match.
        if (!curve.empty() && isNearPolyline(targetPoints[i], curve, threshold)) continue;
        if (record) {
            visualization->epipolarSourcePoints.push_back(source);
            visualization->epipolarTargetPoints.push_back(targetPoints[i]);
            visualization->epipolarCurves.push_back(curve);
        }
        secondStatus[i] = TrackStatus::EPIPOLAR_REJECTED;
        if (!keepFirst) firstStatus[i] = TrackStatus::EPIPOLAR_REJECTED;
    }
}

void visualizeEpipolarCurves(const std::vector<cv::Point2f> &sourcePoints,
    const std::vector<cv::Point2f> &targetPoints, const Frame &frameA, const Frame &frameB,
    const std::vector<TrackStatus> &filter, odometry::FrameVisualization &visualization, float minDepth) {
    visualization.epipolarSourcePoints.clear();
    visualization.epipolarTargetPoints.clear();
    visualization.epipolarCurves.clear();
    const Eigen::Matrix4d aToB = cameraToCamera(frameA, frameB);
    std::vector<cv::Point2f> curve;
    for (std::size_t i = 0; i < sourcePoints.size(); ++i) {
        if (!filter.empty() && !isValid(util::at(filter, i))) continue;
        computeEpipolarCurve(sourcePoints[i], *frameA.camera, *frameB.camera, aToB, curve, minDepth);
        // The three lists grow together, even when the curve is empty, so one index refers to the
        // same match in each.
        visualization.epipolarSourcePoints.push_back(sourcePoints[i]);
        visualization.epipolarTargetPoints.push_back(util::at(targetPoints, i));
        visualization.epipolarCurves.push_back(curve);
    }
}

} // namespace tracker
