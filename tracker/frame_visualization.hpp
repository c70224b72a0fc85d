#ifndef VEXOLAN_TRACKER_FRAME_VISUALIZATION_HPP
#define VEXOLAN_TRACKER_FRAME_VISUALIZATION_HPP

#include <map>
#include <vector>

#include <opencv2/core/types.hpp>

#include "tracker/track.hpp"

namespace odometry {

// What the components collect for the picture of one time step; the frame set
// owns it and never looks into it.
struct FrameVisualization {
    // Stereo matches drawn with their epipolar curves: the source point in the
    // first camera, the match in the second and the curve it was held against,
    // three parallel lists.
    std::vector<cv::Point2f> epipolarSourcePoints;
    std::vector<cv::Point2f> epipolarTargetPoints;
    std::vector<std::vector<cv::Point2f>> epipolarCurves;
    // The tracks compared by the two-view check, in the previous and the current frame.
    std::vector<tracker::Track> previousTracks;
    std::vector<tracker::Track> currentTracks;
    // Per camera to track, the predicted position of each track by id.
    std::vector<std::map<int, tracker::Feature::Point>> predictedPoints;
};

} // namespace odometry

#endif
