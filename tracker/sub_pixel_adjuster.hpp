#ifndef VEXOLAN_TRACKER_SUB_PIXEL_ADJUSTER_HPP
#define VEXOLAN_TRACKER_SUB_PIXEL_ADJUSTER_HPP

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace odometry {
struct TrackerParameters;
}

namespace tracker {

// Refines detected corners to sub-pixel accuracy.
struct SubPixelAdjuster {
    virtual ~SubPixelAdjuster();
    // Refines the points in place on an 8-bit one-channel image; a point that
    // refinement moves out of the image keeps its detected position.
    virtual void adjust(const cv::Mat &grey, std::vector<cv::Point2f> &points) = 0;

    // Reads the window, iteration count and epsilon from the group at each call.
    // Callers build none when the iteration count is 0 or less.
    static std::unique_ptr<SubPixelAdjuster> build(const odometry::TrackerParameters &parameters);
};

} // namespace tracker

#endif
