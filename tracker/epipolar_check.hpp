#ifndef VEXOLAN_TRACKER_EPIPOLAR_CHECK_HPP
#define VEXOLAN_TRACKER_EPIPOLAR_CHECK_HPP

#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

#include "tracker/track.hpp"

namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

struct Camera;
class Frame;

// Samples the curve that the viewing ray of a camera-A pixel traces in camera
// B's image: the points of the ray at depths minDepth (at least 0.1 m), twice
// that, and so on, at most 12, stopping where a point does not project or comes
// within a pixel of the one before. aToB carries camera-A coordinates into
// camera B's. Empty when the pixel has no ray.
void computeEpipolarCurve(const cv::Point2f &pixel, const Camera &cameraA, const Camera &cameraB,
    const Eigen::Matrix4d &aToB, std::vector<cv::Point2f> &curve, float minDepth);

// Whether the point lies strictly closer than distance to a vertex or a segment of the polyline.
bool isNearPolyline(cv::Point2f point, const std::vector<cv::Point2f> &polyline, float distance);

// Rejects (status 7) the observed stereo matches whose target point lies
// farther from the epipolar curve of its source point than
// min(width, height) * epipolarThreshold / 720 pixels of frame A's image. The
// second status is always rejected, the first only without keepFirst. curve is
// the caller's scratch. With a visualisation record and the epipolar-rejection
// debug mode every rejection is recorded with its curve.
void checkEpipolarConsistency(const std::vector<cv::Point2f> &sourcePoints,
    const std::vector<cv::Point2f> &targetPoints, const Frame &frameA, const Frame &frameB,
    std::vector<TrackStatus> &firstStatus, std::vector<TrackStatus> &secondStatus, std::vector<cv::Point2f> &curve,
    const odometry::Parameters &parameters, bool keepFirst, odometry::FrameVisualization *visualization);

// Replaces the record's epipolar lists with every match (or those whose filter status is observed) and its curve.
void visualizeEpipolarCurves(const std::vector<cv::Point2f> &sourcePoints,
    const std::vector<cv::Point2f> &targetPoints, const Frame &frameA, const Frame &frameB,
    const std::vector<TrackStatus> &filter, odometry::FrameVisualization &visualization, float minDepth);

} // namespace tracker

#endif
