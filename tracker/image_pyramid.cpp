#include "tracker/image_pyramid.hpp"

#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace tracker {

ImagePyramid::~ImagePyramid() = default;
ImagePyramid::Factory::~Factory() = default;

namespace {

class CpuImagePyramid : public ImagePyramid {
public:
    const std::vector<cv::Mat> &levels() const override { return entries; }

    // Kept between uses of the pooled object, so that rebuilding a pyramid of
    // the same image size reuses the level buffers.
    std::vector<cv::Mat> entries;
};

// Scale and offset that bring 16-bit derivatives into the 8-bit picture, zero at mid-grey.
constexpr double DERIVATIVE_SCALE = 0.09375;
constexpr double DERIVATIVE_OFFSET = 127.0;

// Draws one derivative entry as [127, x derivative, y derivative, 255], of which the
// first as many channels as the region has.
void drawDerivatives(const cv::Mat &derivatives, cv::Mat region) {
    cv::Mat parts[2];
    cv::split(derivatives, parts);
    cv::Mat channels[4];
    channels[0] = cv::Mat(derivatives.size(), CV_8UC1, cv::Scalar(127));
    parts[0].convertTo(channels[1], CV_8U, DERIVATIVE_SCALE, DERIVATIVE_OFFSET);
    parts[1].convertTo(channels[2], CV_8U, DERIVATIVE_SCALE, DERIVATIVE_OFFSET);
    channels[3] = cv::Mat(derivatives.size(), CV_8UC1, cv::Scalar(255));
    cv::merge(channels, region.channels(), region);
}

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::TrackerParameters &parameters)
        : parameters(&parameters),
          pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

    std::shared_ptr<ImagePyramid> create(const cv::Mat &grey) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.next();
        const int window = parameters->flowWindow;
        cv::buildOpticalFlowPyramid(grey, pyramid->entries, cv::Size(window, window), parameters->pyramidLevels,
            true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> createFromBitmap(const util::Bitmap &bitmap) override {
        return create(bitmap.getOpenCvMat());
    }

    void visualize(const ImagePyramid &pyramid, cv::Mat &out) override {
        const std::vector<cv::Mat> &entries = pyramid.levels();
        if (entries.empty()) return;
        out.setTo(cv::Scalar::all(0));
        const int baseRows = entries[0].rows;
        int derivativesSeen = 0;
        for (const cv::Mat &entry : entries) {
            switch (entry.channels()) {
            case 1:
                // Smaller levels overwrite the top-left corner of the larger ones.
                cv::cvtColor(entry, out(cv::Rect(0, 0, entry.cols, entry.rows)),
                    out.channels() == 4 ? cv::COLOR_GRAY2BGRA : cv::COLOR_GRAY2BGR);
                break;
            case 2:
                // Level 0's derivatives would hide the image; level 1's fit below the levels.
                if (++derivativesSeen == 2) {
                    drawDerivatives(entry, out(cv::Rect(0, baseRows - entry.rows, entry.cols, entry.rows)));
                }
                break;
            case 4: entry.copyTo(out(cv::Rect(0, 0, entry.cols, entry.rows))); break;
            default: break;
            }
        }
    }

private:
    // The live group: window and level count.
    const odometry::TrackerParameters *parameters;
    // Every pyramid this factory has made.
    util::Allocator<CpuImagePyramid> pool;
};

} // namespace

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(const odometry::TrackerParameters &parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

} // namespace tracker
