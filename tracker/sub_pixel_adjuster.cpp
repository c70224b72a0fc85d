/*
 * Refines corner positions in place with OpenCV's cornerSubPix and gives a point that ends outside
 * the image its saved position back.
 */
#include "tracker/sub_pixel_adjuster.hpp"

#include "tracker/image_bounds.hpp"
#include "util/parameters.hpp"

#include <opencv2/imgproc.hpp>

namespace tracker {

SubPixelAdjuster::~SubPixelAdjuster() = default;

namespace {

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
public:
    // Only the address is stored, so the group must outlive this object, and changes to it take
    // effect at the next call.
    explicit SubPixelAdjusterImplementation(const odometry::TrackerParameters &parameters)
        : parameters(&parameters) {}

    void adjust(const cv::Mat &grey, std::vector<cv::Point2f> &points) override {
        if (points.empty()) return;
        saved = points;
        const int halfWindow = parameters->subPixelWindow;
        // The window is given as half its side: 5 means 11 by 11 pixels. The size (-1, -1) sets no
        // dead zone in the middle, and iteration stops at the count or the epsilon, whichever
        // comes first.
        cv::cornerSubPix(grey, points, cv::Size(halfWindow, halfWindow), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, parameters->subPixelMaxIterations,
                parameters->subPixelEpsilon));
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (!isInsideImage(points[i], grey.cols, grey.rows)) points[i] = saved[i];
        }
    }

private:
    // The live group.
    const odometry::TrackerParameters *parameters;
    // Positions before refinement, to restore those that leave the image.
    std::vector<cv::Point2f> saved;
};

} // namespace

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

} // namespace tracker
