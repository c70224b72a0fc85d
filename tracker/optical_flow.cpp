#include "tracker/optical_flow.hpp"

#include "tracker/image_bounds.hpp"
#include "tracker/image_pyramid.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"

#include <opencv2/video/tracking.hpp>

#include <cstdint>

namespace tracker {

OpticalFlow::~OpticalFlow() = default;

namespace {

class OpenCvOpticalFlow : public OpticalFlow {
public:
    explicit OpenCvOpticalFlow(const odometry::TrackerParameters &parameters)
        : parameters(&parameters), ownParameters(parameters) {}

    void track(const ImagePyramid &previous, const ImagePyramid &next, const std::vector<cv::Point2f> &previousPoints,
        std::vector<cv::Point2f> &nextPoints, std::vector<TrackStatus> &status, bool useInitialFlow,
        int iterations) override {
        const odometry::TrackerParameters *chosen = parameters;
        if (iterations > 0) {
            ownParameters.flowMaxIterations = iterations;
            chosen = &ownParameters;
        }
        const std::vector<cv::Mat> &nextLevels = next.levels();
        const cv::Mat &nextImage = util::at(nextLevels, 0);
        const int width = nextImage.cols, height = nextImage.rows;

        const std::size_t count = previousPoints.size();
        status.assign(count, TrackStatus::NOT_OBSERVED);
        found.assign(count, 0);
        if (count == 0) {
            nextPoints.clear();
            return;
        }

        const int window = chosen->flowWindow;
        const cv::TermCriteria criteria(
            cv::TermCriteria::COUNT + cv::TermCriteria::EPS, chosen->flowMaxIterations, chosen->flowEpsilon);
        // No error output: OpenCV then skips the extra pass over each window at the finest level.
        cv::calcOpticalFlowPyrLK(previous.levels(), nextLevels, previousPoints, nextPoints, found, cv::noArray(),
            cv::Size(window, window), chosen->pyramidLevels, criteria,
            useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, chosen->flowMinEigenvalue);

        for (std::size_t i = 0; i < count; ++i) {
            status[i] = found[i] != 0 ? TrackStatus::OBSERVED : TrackStatus::NOT_OBSERVED;
            // Lost or not, a position outside the image is reported as such.
            if (!isInsideImage(nextPoints[i], width, height)) status[i] = TrackStatus::OUTSIDE_IMAGE;
        }
    }

private:
    // Per-point convergence flags of the last call.
    std::vector<std::uint8_t> found;
    // The live group.
    const odometry::TrackerParameters *parameters;
    // The group as it was at build time; used, with the iteration count
    // overwritten, by calls that override the iteration count.
    odometry::TrackerParameters ownParameters;
};

} // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<OpenCvOpticalFlow>(parameters);
}

} // namespace tracker
