#ifndef VEXOLAN_API_VISUALIZATION_HELPER_HPP
#define VEXOLAN_API_VISUALIZATION_HELPER_HPP

#include <memory>

#include <opencv2/core/mat.hpp>

#include "api/internal_api.hpp"
#include "tracker/frame_visualization.hpp"

namespace tracker {
class FrameSet;
}
namespace util {
class Bitmap;
}
namespace vexolan {
class VioOutput;
}

namespace api {
class PoseHistoryHandler;
}

namespace api_visualization_helpers {

// Draws frame visualisation records into render targets.
class FrameVisualizationVisualizer {
public:
    virtual ~FrameVisualizationVisualizer() = default;
    // A bitmap shaped like the last composed picture; fatal before the first one.
    virtual std::unique_ptr<vexolan::Bitmap> createRenderTarget() = 0;
    // Copies the record's picture into the target (which takes its size and
    // type) and draws the overlays the display settings switch on.
    virtual void render(const odometry::FrameVisualization &record, vexolan::Bitmap &target) = 0;
};

// Composes the camera images of a frame input into one picture with one region
// per camera, and draws pictures for the "VIDEO" and "POSE" visualisations.
// Records are made on the input thread, pictures drawn on the caller's.
class VisualizationHelper : public FrameVisualizationVisualizer {
public:
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeMonoFrame(
        const std::shared_ptr<util::Bitmap> &image) = 0;
    // Laid out by the odometry group's stereoVisualizationLayout (modulo 4).
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeStereoFrame(
        const std::shared_ptr<util::Bitmap> &left, const std::shared_ptr<util::Bitmap> &right) = 0;
    // Up to nine frames on a grid; none or more than nine throw std::out_of_range.
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeFrameSet(const tracker::FrameSet &frameSet) = 0;
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeRGBDFrame(const cv::Mat &colour,
        const cv::Mat &depth, double depthScale, bool aligned) = 0;
    // The images may be null.
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeDepthFrame(const cv::Mat &depth,
        double depthScale, bool aligned, const util::Bitmap *firstImage, const util::Bitmap *secondImage) = 0;
    // The pose view of the history and the newest output (may be null).
    virtual void drawPoseTrails(cv::Mat &target, const vexolan::VioOutput *output,
        api::PoseHistoryHandler &history) = 0;

    // width and height size the regions of mono, stereo and depth pictures.
    static std::unique_ptr<VisualizationHelper> build(int width, int height,
        const api::InternalAPI::DebugParameters *parameters);
};

// The overlay drawings of render mode 2 and of modes 6 and 7, on a picture
// whose regions are those of the record.
void drawTrackDots(cv::Mat &picture, const odometry::FrameVisualization &record);
void drawTrackOverlay(cv::Mat &picture, const odometry::FrameVisualization::TrackOverlay &overlay, int camera);
void drawTintRectangles(cv::Mat &picture, const odometry::FrameVisualization &record);
void drawRegionMasks(cv::Mat &picture, const odometry::FrameVisualization &record);
void drawTrails(cv::Mat &picture, const odometry::FrameVisualization &record, bool all);
void drawFlowToMap(cv::Mat &picture, const odometry::FrameVisualization &record, int flowMapCamera);
void drawFlowByStatus(cv::Mat &picture, const odometry::FrameVisualization &record);
void drawStereoCorrespondences(cv::Mat &picture, const odometry::FrameVisualization &record);
void drawPointRings(cv::Mat &picture, const odometry::FrameVisualization &record);

} // namespace api_visualization_helpers

#endif
