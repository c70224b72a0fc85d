/*
 * Turns camera and depth pictures into records, each a blue-first picture plus its regions, and
 * later draws a record with its overlays into a render target. The visualize methods compose the
 * pictures; render copies one into the target and, depending on the render mode, draws on the
 * whole copy or on a view of the first camera. Both sides share templateImage under templateMutex:
 * the visualize methods fill it and createRenderTarget needs it, so a picture must be composed
 * before a default target can be made. Regions come from the width and height given to build,
 * except in frame sets, where the largest frame sets the cell size.
 */
#include "api/visualization_helper.hpp"

#include <array>
#include <mutex>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "api/pose_view.hpp"
#include "tracker/frame.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace api_visualization_helpers {
namespace {

using Record = odometry::FrameVisualization;

// Depth pictures map 0 to 4 metres onto 0 to 255.
constexpr double depthToGreyPerMetre = 63.75;

// Columns and rows of the frame-set grid by frame count, and each frame's cell.
constexpr std::array<std::array<int, 2>, 9> gridSizes = {
    {{1, 1}, {2, 1}, {2, 2}, {2, 2}, {3, 2}, {3, 2}, {3, 3}, {3, 3}, {3, 3}}};
// The order lets the first n cells fit the grid chosen for n frames, so a frame keeps its cell
// position as the count grows. With 5 frames the grid is 3 by 2 and the fifth frame goes to column
// 2, row 0; column 2, row 1 stays unused.
constexpr std::array<std::array<int, 2>, 9> gridCells = {
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}};

// The engine keeps its colour copies red-first, while pictures are drawn, shown and written blue-first:
// a colour picture swaps its red and blue channels on the way in. Grey pictures are taken as they are.
cv::Mat blueFirst(const cv::Mat &picture) {
    // Each branch ends in a buffer of its own, so the result stays valid when the source bitmap is
    // reused; that is why grey pictures are cloned rather than returned as shared headers.
    cv::Mat converted;
    if (picture.channels() == 3) {
        cv::cvtColor(picture, converted, cv::COLOR_RGB2BGR);
    } else if (picture.channels() == 4) {
        cv::cvtColor(picture, converted, cv::COLOR_RGBA2BGRA);
    } else {
        converted = picture.clone();
    }
    return converted;
}

// A red-first picture with an alpha channel, from a red-first or grey one; the stereo drawing swaps it.
void withAlpha(const cv::Mat &picture, cv::Mat &converted) {
    if (picture.channels() == 4) {
        picture.copyTo(converted);
    } else {
        cv::cvtColor(picture, converted, picture.channels() == 1 ? cv::COLOR_GRAY2RGBA : cv::COLOR_RGB2RGBA);
    }
}

// Writes a red-first or grey picture into a cell that is a view of a larger blue-first picture. An
// empty picture leaves the cell's pixels as they were.
void copyInto(const cv::Mat &picture, cv::Mat &cell) {
    if (picture.empty()) return;
    cv::Mat converted;
    if (picture.channels() == 1) {
        cv::cvtColor(picture, converted, cv::COLOR_GRAY2BGR);
    } else if (picture.channels() == 4) {
        cv::cvtColor(picture, converted, cv::COLOR_RGBA2BGR);
    } else {
        cv::cvtColor(picture, converted, cv::COLOR_RGB2BGR);
    }
    // A picture smaller than its cell sits in the cell's top-left corner.
    const cv::Rect area(0, 0, std::min(converted.cols, cell.cols), std::min(converted.rows, cell.rows));
    // Only the depth can differ here, given a three-channel cell. Matching it first lets the copy
    // below land in the parent picture's pixels.
    if (converted.type() != cell.type()) converted.convertTo(converted, cell.type());
    converted(area).copyTo(cell(area));
}

// A bitmap over the matrix's pixels, which must outlive it.
std::shared_ptr<util::Bitmap> sharingBitmap(cv::Mat &mat) {
    // Passing the matrix's own row step keeps rows correct when they are padded. The RGB-D path
    // wraps its work matrices this way because visualizeStereoFrame takes bitmaps; that method
    // copies the pixels before it returns.
    return util::Bitmap::wrapWithDataType(mat.cols, mat.rows, mat.channels(), util::Bitmap::DataType::UINT8, mat.data,
        static_cast<int>(mat.step));
}

// Apart from templateImage, the work matrices are not guarded by the mutex, so the visualize
// methods that fill them must not run at the same time as each other.
class VisualizationHelperImplementation : public VisualizationHelper {
public:
    VisualizationHelperImplementation(int width, int height, const api::InternalAPI::DebugParameters *parameters)
        : parameters(parameters), width(width), height(height) {}

    std::unique_ptr<vexolan::Bitmap> createRenderTarget() override {
        std::lock_guard<std::mutex> lock(templateMutex);
        // Empty until one of the visualize methods has run, since the size and type of the picture
        // are not known earlier.
        if (templateImage.empty()) {
            util::fatal("The VIDEO visualization render target must not be created before first output from VIO "
                        "API.");
        }
        return util::Bitmap::createLike(templateImage);
    }

    void render(const Record &record, vexolan::Bitmap &target) override {
        auto *bitmap = dynamic_cast<util::Bitmap *>(&target);
        if (!bitmap) throw std::invalid_argument("render target is not an engine bitmap");
        cv::Mat &picture = bitmap->getOpenCvMat();
        // This copy must come before the views below are taken: it may reallocate the target to
        // the record's size and type, and a view taken earlier would still point at the old
        // pixels.
        record.image.copyTo(picture);
        const api::DisplaySettings &display = parameters->displaySettings;
        const int mode = display.renderMode;
        if (mode == 1) return;
        cv::Mat whole = picture;
        // Both are headers over the target's pixels, so drawing into either changes the target.
        // Without stereo the first camera is the whole picture.
        cv::Mat first = whole;
        if (parameters->parameters.tracker.useStereo) {
            // The value is dropped on purpose of the bounds check: a stereo record with fewer than
            // two regions throws std::out_of_range here, before regions[0] is read unchecked.
            record.regions.at(1);
            // Clipping to the picture matters because OpenCV rejects a view that reaches outside
            // its matrix, and regions follow the configured size rather than the picture's.
            first = whole(record.regions[0] & cv::Rect(0, 0, whole.cols, whole.rows));
        }
        // The overlays are drawn in a fixed order, so later ones cover earlier ones where they
        // overlap. Trails go to the first camera's view, while the others get the whole picture or
        // look up their region.
        if (mode == 2) {
            if (display.showTintRectangles && record.tintRectangles) drawTintRectangles(whole, record);
            if (display.showRegionMasks) drawRegionMasks(whole, record);
            if (display.showActiveTrails || display.showAllTrails) drawTrails(first, record, display.showAllTrails);
            // The tracker keeps no predicted-position map, so its camera selection is 0.
            if (display.showFlowToMap) drawFlowToMap(whole, record, 0);
            if (display.showFlowByStatus) drawFlowByStatus(whole, record);
            if (display.showTrackDots) drawTrackDots(whole, record);
            if (display.showTrackOverlays) {
                for (const Record::TrackOverlay &overlay : record.trackOverlays) {
                    // -1 names no region: that camera has nothing to show.
                    if (overlay.region0 >= 0) drawOverlayInRegion(whole, record, overlay, overlay.region0, 0);
                    if (overlay.region1 >= 0) drawOverlayInRegion(whole, record, overlay, overlay.region1, 1);
                }
            }
            if (display.showStereoCorrespondences) drawStereoCorrespondences(whole, record);
            if (display.showPointRings) drawPointRings(whole, record);
            return;
        }
        // The tracker's own pictures; pre-tracked images have none, so the camera picture stays.
        const bool debugPicture = record.trackerImage && !record.trackerImage->isPreTracked();
        // Modes 3 and 4 ask for debug images 0 and 1, modes 6 and 7 for 2 and 3 with dots and
        // overlays of camera 0 on top. Without a debug picture, 6 and 7 return before drawing
        // anything. Mode numbers not handled here leave the plain camera picture.
        if (mode == 3 || mode == 4) {
            if (debugPicture) record.trackerImage->getDebugImage(first, mode == 3 ? 0 : 1);
        } else if (mode == 6 || mode == 7) {
            if (!debugPicture) return;
            record.trackerImage->getDebugImage(first, mode == 6 ? 2 : 3);
            drawTrackDots(first, record);
            for (const Record::TrackOverlay &overlay : record.trackOverlays) drawTrackOverlay(first, overlay, 0);
        }
    }

    std::unique_ptr<Record> visualizeMonoFrame(const std::shared_ptr<util::Bitmap> &image) override {
        const cv::Mat &pixels = image->getOpenCvMat();
        {
            std::lock_guard<std::mutex> lock(templateMutex);
            // Set once, with four channels whatever the input has. The target still ends up with
            // the record's own type, because render's copy changes it.
            if (templateImage.empty()) templateImage.create(pixels.rows, pixels.cols, CV_8UC4);
        }
        auto record = std::make_unique<Record>();
        record->regions.push_back(cv::Rect(0, 0, width, height));
        record->image = blueFirst(pixels);
        return record;
    }

    // Region 0 belongs to the left image and region 1 to the right one in each layout; only their
    // places change. The two pictures must agree in type, and in height when side by side or in
    // width when stacked, or OpenCV's concatenation throws.
    std::unique_ptr<Record> visualizeStereoFrame(const std::shared_ptr<util::Bitmap> &left,
        const std::shared_ptr<util::Bitmap> &right) override {
        const cv::Mat l = blueFirst(left->getOpenCvMat());
        const cv::Mat r = blueFirst(right->getOpenCvMat());
        const int W = width;
        const int H = height;
        // The remainder of a negative number is negative in C++, so 4 is added before the second
        // remainder: -1 gives -1, then 3, and selects the default case with left above right.
        const int layout = ((parameters->parameters.odometry.stereoVisualizationLayout % 4) + 4) % 4;
        auto record = std::make_unique<Record>();
        cv::Mat composed;
        {
            std::lock_guard<std::mutex> lock(templateMutex);
            // Reuse the buffer of the template when there is one.
            if (!templateImage.empty()) composed = templateImage;
        }
        switch (layout) {
        case 0:
            // The concatenation writes into the existing buffer when size and type already match
            // and allocates a new one otherwise. For W = 640, region 1 starts at x = 640.
            cv::hconcat(l, r, composed);
            record->regions = {cv::Rect(0, 0, W, H), cv::Rect(W, 0, W, H)};
            break;
        case 1:
            cv::vconcat(r, l, composed);
            record->regions = {cv::Rect(0, H, W, H), cv::Rect(0, 0, W, H)};
            break;
        case 2:
            cv::hconcat(r, l, composed);
            record->regions = {cv::Rect(W, 0, W, H), cv::Rect(0, 0, W, H)};
            break;
        default:
            cv::vconcat(l, r, composed);
            record->regions = {cv::Rect(0, 0, W, H), cv::Rect(0, H, W, H)};
            break;
        }
        {
            std::lock_guard<std::mutex> lock(templateMutex);
            if (templateImage.empty()) templateImage = composed;
        }
        // The clone is needed because composed may share the template's buffer, which the next
        // stereo frame overwrites while this record may still be waiting to be drawn.
        record->image = composed.clone();
        return record;
    }

    std::unique_ptr<Record> visualizeFrameSet(const tracker::FrameSet &frameSet) override {
        std::vector<const tracker::Frame *> frames;
        // With a configuration the tracking frames are preferred; without one, or when it yields
        // none, the set's whole frame list is used.
        if (frameSet.config) frameSet.getTrackingFrames(frames);
        if (frames.empty()) {
            for (const auto &frame : frameSet.frames) frames.push_back(frame.get());
        }
        const std::size_t n = frames.size();
        if (n == 0 || n > 9) throw std::out_of_range("invalid array<T, N> subscript");
        int maxWidth = 0;
        int maxHeight = 0;
        std::vector<cv::Mat> pictures;
        for (const tracker::Frame *frame : frames) {
            cv::Mat picture;
            // A frame without pixels keeps an empty 0 by 0 matrix. It still takes a cell and a
            // region, so region indices match frame indices, and its cell stays black.
            if (frame->bitmap && !frame->bitmap->isEmpty()) picture = frame->bitmap->getOpenCvMat();
            maxWidth = std::max(maxWidth, picture.cols);
            maxHeight = std::max(maxHeight, picture.rows);
            pictures.push_back(picture);
        }
        // For 3 frames of at most 640 by 480 the grid is 2 by 2 and the picture 1280 by 960; the
        // third frame's cell starts at (0, 480) and the fourth cell stays black.
        const auto [columns, rows] = gridSizes[n - 1];
        auto record = std::make_unique<Record>();
        record->image = cv::Mat(rows * maxHeight, columns * maxWidth, CV_8UC3, cv::Scalar(0, 0, 0));
        for (std::size_t i = 0; i < n; ++i) {
            const cv::Rect cell(gridCells[i][0] * maxWidth, gridCells[i][1] * maxHeight, maxWidth, maxHeight);
            record->regions.push_back(cell);
            cv::Mat area = record->image(cell);
            copyInto(pictures[i], area);
        }
        std::lock_guard<std::mutex> lock(templateMutex);
        // The template is replaced on each call, so new render targets follow a changed grid. It
        // shares pixels with this record, which is why each call allocates a fresh picture above.
        templateImage = record->image;
        return record;
    }

    // Shows colour and depth as if they were the left and right pictures of a stereo pair, so
    // layout and regions come from visualizeStereoFrame. Stereo tracking and two non-empty
    // pictures are preconditions.
    std::unique_ptr<Record> visualizeRGBDFrame(const cv::Mat &colour, const cv::Mat &depth, double depthScale,
        bool aligned) override {
        if (!parameters->parameters.tracker.useStereo) util::checkFailed(498);
        if (colour.empty()) util::checkFailed(499);
        if (depth.empty()) util::checkFailed(500);
        // With depth in millimetres and a scale of 0.001 the factor is 0.06375: a raw 1000 becomes
        // 63.75, rounded to 64, and anything beyond 4000 saturates at 255.
        const double factor = depthScale * depthToGreyPerMetre;
        if (aligned && colour.size() == depth.size()) {
            depth.convertTo(depthGray, CV_8U, factor);
            withAlpha(colour, colourWork);
        } else {
            // Unaligned or differently sized pictures are padded to a common size, since the pair
            // is joined afterwards. Colour of 1280 by 720 and depth of 640 by 480 both end up on
            // 1280 by 720, each in the top-left corner.
            const int rows = std::max(colour.rows, depth.rows);
            const int cols = std::max(colour.cols, depth.cols);
            if (depthGray.empty()) depthGray.create(rows, cols, CV_8UC1);
            // The buffer survives between calls, so it is cleared to keep old depth from showing
            // around a smaller picture.
            depthGray.setTo(0);
            cv::Mat depthArea = depthGray(cv::Rect(0, 0, std::min(cols, depth.cols), std::min(rows, depth.rows)));
            depth(cv::Rect(0, 0, depthArea.cols, depthArea.rows)).convertTo(depthArea, CV_8U, factor);
            colourCanvas.create(rows, cols, colour.type());
            colourCanvas.setTo(cv::Scalar(0, 0, 0));
            const cv::Rect colourArea(0, 0, std::min(cols, colour.cols), std::min(rows, colour.rows));
            colour(colourArea).copyTo(colourCanvas(colourArea));
            withAlpha(colourCanvas, colourWork);
        }
        // Four channels match what withAlpha gives the colour picture. Its channels being equal,
        // the later red and blue swap does not alter the grey.
        cv::cvtColor(depthGray, depthWork, cv::COLOR_GRAY2BGRA);
        std::unique_ptr<Record> record =
            visualizeStereoFrame(sharingBitmap(colourWork), sharingBitmap(depthWork));
        // The depth region is emptied rather than removed, because render requires a second region
        // in stereo mode.
        if (aligned) record->regions[1] = cv::Rect(0, 0, 0, 0);
        return record;
    }

    // Gives one of three pictures: depth beside a black panel, the same with the image pair below
    // when SLAM is on, or a single panel when stereo is off or depth is empty. Panels are sized by
    // width and height, not by the depth picture.
    std::unique_ptr<Record> visualizeDepthFrame(const cv::Mat &depth, double depthScale, bool aligned,
        const util::Bitmap *firstImage, const util::Bitmap *secondImage) override {
        const int W = width;
        const int H = height;
        if (blankPanel.empty()) blankPanel = cv::Mat(H, W, CV_8UC3, cv::Scalar(0, 0, 0));
        const double factor = depthScale * depthToGreyPerMetre;
        if (!depth.empty()) {
            if (aligned && depth.cols == W && depth.rows == H) {
                depth.convertTo(depthGray, CV_8U, factor);
            } else {
                // The buffer is empty only until the first conversion, so the cropping note is
                // given at most once.
                if (depthGray.empty()) {
                    depthGray.create(H, W, CV_8UC1);
                    if (depth.cols > W || depth.rows > H)
                        util::warn("NOTE: depth image is cropped in visualization");
                }
                depthGray.setTo(0);
                // Larger depth is cropped and smaller depth padded with black. The conversion
                // writes through the view into depthGray because size and type already match.
                const cv::Rect area(0, 0, std::min(depth.cols, W), std::min(depth.rows, H));
                cv::Mat target = depthGray(area);
                depth(area).convertTo(target, CV_8U, factor);
            }
        }
        auto record = std::make_unique<Record>();
        if (parameters->parameters.tracker.useStereo && !depth.empty()) {
            cv::cvtColor(depthGray, colourWork, cv::COLOR_GRAY2BGR);
            record->regions = {cv::Rect(0, 0, W, H), cv::Rect(W, 0, W, H)};
            // Held through the composition, because the branch without SLAM writes into the
            // template's own buffer.
            std::lock_guard<std::mutex> lock(templateMutex);
            if (!parameters->parameters.slam.useSlam) {
                cv::Mat composed = templateImage;
                cv::hconcat(colourWork, blankPanel, composed);
                templateImage = composed;
                // Cloned since the template keeps this buffer and the next frame is composed into
                // it.
                record->image = composed.clone();
            } else {
                cv::hconcat(colourWork, blankPanel, depthPanel);
                // Regions 2 and 3 are the lower row, holding the first and second image. With W =
                // 640 and H = 480 the picture is 1280 by 960 and region 3 starts at (640, 480).
                record->regions.push_back(cv::Rect(0, H, W, H));
                record->regions.push_back(cv::Rect(W, H, W, H));
                // Black until both images have been given once. The matrix is kept, so a call
                // lacking either image shows the previous pair again.
                if (imagePair.empty()) imagePair = cv::Mat(H, 2 * W, CV_8UC3, cv::Scalar(0, 0, 0));
                if (firstImage && secondImage) {
                    cv::Mat left = imagePair(cv::Rect(0, 0, W, H));
                    cv::Mat right = imagePair(cv::Rect(W, 0, W, H));
                    copyInto(firstImage->getOpenCvMat(), left);
                    copyInto(secondImage->getOpenCvMat(), right);
                }
                cv::Mat composed;
                cv::vconcat(depthPanel, imagePair, composed);
                record->image = composed.clone();
                if (templateImage.empty()) templateImage = composed;
            }
            return record;
        }
        // Reached when stereo is off or there is no depth. The record gets pixels of its own, so
        // blankPanel can be reused for later frames.
        if (depth.empty()) {
            record->image = blankPanel.clone();
        } else {
            cv::cvtColor(depthGray, record->image, cv::COLOR_GRAY2BGR);
        }
        {
            std::lock_guard<std::mutex> lock(templateMutex);
            templateImage = blankPanel;
        }
        record->regions = {cv::Rect(0, 0, W, H)};
        return record;
    }

    void drawPoseTrails(cv::Mat &target, const vexolan::VioOutput *output,
        api::PoseHistoryHandler &history) override {
        api::drawPoseView(target, output, history, parameters->displaySettings.poseViewOption ? 1 : 0);
    }

private:
    // The overlay is drawn on a view whose origin is the region's corner. An index beyond the
    // record's regions throws std::out_of_range.
    void drawOverlayInRegion(cv::Mat &picture, const Record &record, const Record::TrackOverlay &overlay, int region,
        int camera) {
        cv::Mat area = picture(record.regions.at(static_cast<std::size_t>(region)) &
                               cv::Rect(0, 0, picture.cols, picture.rows));
        drawTrackOverlay(area, overlay, camera);
    }

    // Not owned, and read afresh on each call: it must outlive the helper, and a changed display
    // setting takes effect at the next render.
    const api::InternalAPI::DebugParameters *parameters;
    const int width;
    const int height;
    // Guards templateImage: render targets may be asked for on another thread
    // than the one that composes the pictures.
    std::mutex templateMutex;
    // Gives render targets their shape and also serves as a reusable buffer for composed pictures,
    // so records must not share it where it is written again.
    cv::Mat templateImage;
    cv::Mat depthGray;
    cv::Mat colourWork;
    cv::Mat colourCanvas;
    cv::Mat depthWork;
    cv::Mat blankPanel;
    cv::Mat imagePair;
    cv::Mat depthPanel;
};

} // namespace

// The caller owns the helper but must keep the parameters alive for as long as it is used.
std::unique_ptr<VisualizationHelper> VisualizationHelper::build(int width, int height,
    const api::InternalAPI::DebugParameters *parameters) {
    return std::make_unique<VisualizationHelperImplementation>(width, height, parameters);
}

} // namespace api_visualization_helpers
