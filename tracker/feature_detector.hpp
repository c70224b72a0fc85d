#ifndef VEXOLAN_TRACKER_FEATURE_DETECTOR_HPP
#define VEXOLAN_TRACKER_FEATURE_DETECTOR_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace odometry {
struct FrameVisualization;
struct TrackerParameters;
} // namespace odometry
namespace util {
class Bitmap;
}

namespace tracker {

class Image;

// Finds new corners in one camera's image, away from the features already
// tracked and outside the camera's masked areas.
struct FeatureDetector {
    virtual ~FeatureDetector();

    // Replaces points with new corners of the bitmap: none within the square of
    // half size minSpacing around an existing point, none where the camera's mask
    // is 0, and, for FAST, no two closer than minSpacing. The visualisation
    // record may be null; with mask export on, its detection-mask list must have
    // an entry for this camera (std::out_of_range otherwise), which receives
    // the detection's mask.
    virtual void detect(util::Bitmap &image, std::vector<cv::Point2f> &points,
        const std::vector<cv::Point2f> &existing, int minSpacing, odometry::FrameVisualization *visualization) = 0;
    // The same on a tracker image's grey matrix.
    virtual void detect(Image &image, std::vector<cv::Point2f> &points, const std::vector<cv::Point2f> &existing,
        int minSpacing, odometry::FrameVisualization *visualization) = 0;
    // A debug picture of the detector; no detector provides one, asking is fatal.
    virtual void visualize(cv::Mat &out) = 0;

    // The detector the group names, "FAST" or "GFTT" (exactly); any other name is
    // fatal. The mask, when given, is an 8-bit one-channel image of the given
    // size, non-zero where detection is allowed; it is copied. cameraIndex is the
    // camera's entry in the visualisation record's detection-mask list.
    static std::unique_ptr<FeatureDetector> build(int width, int height,
        const odometry::TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex);
    // FAST corners, strongest first, at most the group's maximum track count, spaced by minSpacing.
    static std::unique_ptr<FeatureDetector> buildFast(int width, int height,
        const odometry::TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex);
    // Good-features-to-track corners with a minimum distance scaled to the image size.
    static std::unique_ptr<FeatureDetector> buildGftt(int width, int height,
        const odometry::TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex);
};

} // namespace tracker

#endif
