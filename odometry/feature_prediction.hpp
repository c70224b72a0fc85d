#ifndef VEXOLAN_ODOMETRY_FEATURE_PREDICTION_HPP
#define VEXOLAN_ODOMETRY_FEATURE_PREDICTION_HPP

#include <vector>

#include <opencv2/core/types.hpp>

namespace tracker {
class Frame;
}

namespace odometry {

struct Parameters;
struct VioAdapter;

// Where features of fromFrame appear in toFrame, from the odometry poses (the
// previous frame set's pose where fromPrevious / toPrevious is set): a track's
// known world position, else the point predictionDepth metres along the pixel's
// ray. Without tracking, only the cameras of one frame set are related, through
// their extrinsics. One output per point; a point that cannot be predicted
// keeps its position. A trackIds shorter than points throws std::out_of_range.
void predictFeatures(const VioAdapter &adapter, const Parameters &parameters, const std::vector<cv::Point2f> &points,
    const std::vector<int> &trackIds, const tracker::Frame &fromFrame, const tracker::Frame &toFrame,
    int fromPrevious, int toPrevious, std::vector<cv::Point2f> &predicted);

} // namespace odometry

#endif
