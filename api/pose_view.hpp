#ifndef VEXOLAN_API_POSE_VIEW_HPP
#define VEXOLAN_API_POSE_VIEW_HPP

#include <map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "api/pose_history.hpp"

namespace vexolan {
class VioOutput;
}

namespace api {

using PoseTrails = std::map<int, std::vector<vexolan::Pose>>;

// The extent of the enabled trails on two axes, widened by a metre each side.
struct TrailBounds {
    bool valid = false;
    double xMin = 0;
    double xMax = 0;
    double yMin = 0;
    double yMax = 0;
    // Side of the follow views' window, metres.
    double followSize = 0;
};

// Which trails to turn about the vertical axis onto a reference trail.
struct TrailAlignment {
    int referenceType = 0;
    std::vector<int> types;
    // 1: rotation about the vertical axis.
    int mode = 1;
    bool useFirstPair = false;
    bool flatOffset = false;
};

// The pose view: the trails from above (top panel, and a follow view
// bottom-left) and from the side (bottom-right), the newest output (may be
// null) with its heading, uncertainty and points, and its IMU bias bars.
// option thickens the trails and headings by that many pixels.
void drawPoseView(cv::Mat &target, const vexolan::VioOutput *output, PoseHistoryHandler &history, int option);

// The three panels of a target of the given size: top, bottom-left, bottom-right.
std::vector<cv::Rect> poseViewPanels(int width, int height);

TrailBounds computeTrailBounds(const PoseTrailDisplaySettings &settings, const PoseTrails &trails, int firstAxis,
    int secondAxis);

// One panel; a panel under 40 pixels in either direction is left as it is.
void drawTrailPanel(const TrailBounds &bounds, const PoseTrailDisplaySettings &settings, const PoseTrails &trails,
    cv::Mat &panel, const vexolan::VioOutput *output, int horizontalAxis, int verticalAxis, bool follow,
    int option);

// Metres between the scale bar's ends for a window whose larger extent is e:
// 1 up to 11 metres, then the smallest power of ten, at least 10, with e <= 11 g.
double trailGridStep(double extent);

void alignTrails(PoseTrails &trails, const TrailAlignment &alignment);

// Pairs of positions (reference, other) over the reference poses inside the
// common time span, each with the first other pose not before it.
std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>> matchTrailPositions(
    const std::vector<vexolan::Pose> &reference, const std::vector<vexolan::Pose> &other);

} // namespace api

#endif
