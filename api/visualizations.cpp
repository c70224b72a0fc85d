/*
 * Connects each visualization kind to what draws it: video and pose go through the helper of the
 * internal API, track statistics and covariance through their own views. The video, pose and
 * statistics kinds keep the newest output in onVioOutput and draw from it later, so the data stays
 * alive between the two calls. Covariance ignores outputs and asks the internal API at each draw.
 */
#include "api/visualizations.hpp"

#include <stdexcept>

#include "api/covariance_view.hpp"
#include "api/output_record.hpp"
#include "api/visualization_helper.hpp"
#include "util/bitmap.hpp"

namespace vexolan {
Visualization::~Visualization() = default;
}

namespace api {
namespace {

// The "POSE" default target: 500 pixels wide, 1000 high.
constexpr int poseViewWidth = 500;
constexpr int poseViewHeight = 1000;

// Returns a reference to the bitmap's own matrix, not a copy, so a drawing function can also
// resize the target through it.
cv::Mat &matrixOf(vexolan::Bitmap &target) {
    auto *bitmap = dynamic_cast<util::Bitmap *>(&target);
    if (!bitmap) throw std::invalid_argument("render target is not an engine bitmap");
    return bitmap->getOpenCvMat();
}

// A null output, or one of another type, gives null, since dynamic_cast passes null through. The
// record belongs to the output, so the pointer is good only while the output is held.
const odometry::FrameVisualization *frameVisualizationOf(const vexolan::VioOutput *output) {
    const auto *record = dynamic_cast<const InternalAPI::Output *>(output);
    return record ? record->frameVisualization.get() : nullptr;
}

} // namespace

std::unique_ptr<vexolan::Bitmap> VisualizationVideo::createDefaultRenderTarget() {
    return internalApi->getVisualizationHelper()->createRenderTarget();
}

void VisualizationVideo::onVioOutput(std::shared_ptr<const vexolan::VioOutput> output) {
    latestOutput = std::move(output);
}

void VisualizationVideo::draw(vexolan::Bitmap &target) {
    // Before the first output, or when the output carries no record, the target is left untouched.
    if (!latestOutput) return;
    api_visualization_helpers::VisualizationHelper *helper = internalApi->getVisualizationHelper();
    if (const odometry::FrameVisualization *record = frameVisualizationOf(latestOutput.get()))
        helper->render(*record, target);
}

std::unique_ptr<vexolan::Bitmap> VisualizationPose::createDefaultRenderTarget() {
    return util::Bitmap::createZeroed(poseViewWidth, poseViewHeight, vexolan::ColorFormat::RGB);
}

void VisualizationPose::onVioOutput(std::shared_ptr<const vexolan::VioOutput> output) {
    latestOutput = std::move(output);
    // The history grows as outputs arrive, whether or not anything is drawn. A null output clears
    // the newest one but keeps the history.
    if (latestOutput) poseHistory->addOutput(*latestOutput, *internalApi->getGnssConverter());
}

void VisualizationPose::draw(vexolan::Bitmap &target) {
    internalApi->getVisualizationHelper()->drawPoseTrails(matrixOf(target), latestOutput.get(), *poseHistory);
}

// The other methods use the helper without checking it, so drawing has to wait until it exists.
bool VisualizationPose::isReady() { return internalApi->getVisualizationHelper() != nullptr; }

void VisualizationPose::addPoseTrails(const std::map<int, std::vector<vexolan::Pose>> &poseTrails,
    const std::map<int, std::vector<GnssFix>> &gnssTrails, bool useExternalPoses) {
    for (const auto &[type, trail] : poseTrails) {
        // The mode is switched before the external trail itself is stored. Without the flag, trail
        // 11 is stored like the others.
        if (type == 11 && useExternalPoses) poseHistory->setMode(1);
        poseHistory->setTrail(type, trail);
    }
    for (const auto &[type, fixes] : gnssTrails) poseHistory->addPoses(type, fixes, *internalApi->getGnssConverter());
}

std::unique_ptr<vexolan::Bitmap> VisualizationTrackStatistics::createDefaultRenderTarget() {
    return util::Bitmap::createEmpty();
}

void VisualizationTrackStatistics::onVioOutput(std::shared_ptr<const vexolan::VioOutput> output) {
    // Unlike in the other kinds, a null output is ignored and the previous one stays.
    if (!output) return;
    latestOutput = std::move(output);
    const odometry::FrameVisualization *record = frameVisualizationOf(latestOutput.get());
    // Stays set once statistics have been seen. A later output without them still replaces the
    // newest one, and draw then does nothing.
    if (record && record->trackStatistics) statisticsSeen = true;
}

void VisualizationTrackStatistics::draw(vexolan::Bitmap &target) {
    const odometry::FrameVisualization *record = frameVisualizationOf(latestOutput.get());
    if (!record || !record->trackStatistics) return;
    drawTrackStatisticsView(matrixOf(target), *record->trackStatistics);
}

std::unique_ptr<vexolan::Bitmap> VisualizationCovariance::createDefaultRenderTarget() {
    std::unique_ptr<util::Bitmap> target = util::Bitmap::createEmpty();
    // The new target is passed through one drawing with the flag false, whichever kind this is, so
    // the matrix is filled before the caller gets it.
    internalApi->visualizeCovariance(target->getOpenCvMat(), false);
    return target;
}

void VisualizationCovariance::draw(vexolan::Bitmap &target) {
    // The flag fixed at construction is the only difference between the magnitudes and the
    // correlation picture.
    internalApi->visualizeCovariance(matrixOf(target), correlation);
}

} // namespace api
