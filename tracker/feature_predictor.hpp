#ifndef VEXOLAN_TRACKER_FEATURE_PREDICTOR_HPP
#define VEXOLAN_TRACKER_FEATURE_PREDICTOR_HPP

#include <functional>
#include <vector>

#include <opencv2/core/types.hpp>

namespace tracker {

class Frame;

// Predicts where features of one frame appear in another, from odometry:
// called with the source points, their track ids, the source and the target
// frame, whether each belongs to the previous frame set (1) or the current one
// (0), and the output list, which it replaces with exactly one position per
// source point (the source position itself where no prediction is possible).
using FeaturePredictor = std::function<void(const std::vector<cv::Point2f> &points, const std::vector<int> &trackIds,
    const Frame *fromFrame, const Frame *toFrame, int fromPrevious, int toPrevious,
    std::vector<cv::Point2f> &predictedPoints)>;

} // namespace tracker

#endif
