#ifndef VEXOLAN_TRACKER_OPTICAL_FLOW_HPP
#define VEXOLAN_TRACKER_OPTICAL_FLOW_HPP

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "tracker/track.hpp"

namespace odometry {
struct TrackerParameters;
}

namespace tracker {

struct ImagePyramid;

// Pyramidal Lucas-Kanade tracking of points from one prebuilt pyramid into another.
struct OpticalFlow {
    virtual ~OpticalFlow();

    // Writes one position into nextPoints and one status into status per previous
    // point: OBSERVED, NOT_OBSERVED, or OUTSIDE_IMAGE when the position is not
    // inside the next image, whether or not the flow converged. With
    // useInitialFlow the caller's nextPoints are the starting guesses. An
    // iteration count above 0 overrides the configured one for this call, and the
    // call then uses the parameters as they were when the flow was built. Throws
    // std::out_of_range before writing anything when next has no levels.
    virtual void track(const ImagePyramid &previous, const ImagePyramid &next,
        const std::vector<cv::Point2f> &previousPoints, std::vector<cv::Point2f> &nextPoints,
        std::vector<TrackStatus> &status, bool useInitialFlow, int iterations) = 0;

    // Keeps a pointer to the group and a copy of it taken now.
    static std::unique_ptr<OpticalFlow> build(const odometry::TrackerParameters &parameters);
};

} // namespace tracker

#endif
