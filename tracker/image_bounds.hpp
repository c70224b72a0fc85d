#ifndef VEXOLAN_TRACKER_IMAGE_BOUNDS_HPP
#define VEXOLAN_TRACKER_IMAGE_BOUNDS_HPP

#include <opencv2/core/types.hpp>

namespace tracker {

// Whether the point lies in [0, width) x [0, height), compared in float. Written
// as one conjunction so that a non-finite coordinate is never inside.
inline bool isInsideImage(const cv::Point2f &point, int width, int height) {
    return point.x >= 0.0f && point.x < static_cast<float>(width) && point.y >= 0.0f &&
           point.y < static_cast<float>(height);
}

} // namespace tracker

#endif
