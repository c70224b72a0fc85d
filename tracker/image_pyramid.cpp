#include "tracker/image_pyramid.hpp"

#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace tracker {

ImagePyramid::~ImagePyramid() = default;
ImagePyramid::Factory::~Factory() = default;

const cv::Mat &ImagePyramid::coarsestDerivatives() const {
    static const cv::Mat none;
    const std::vector<cv::Mat> &entries = levels();
    return entries.empty() ? none : entries.back();
}

namespace {

// Built whole by OpenCV (create), or in parts: the grey levels with the
// coarsest level's derivatives (createWithoutDerivatives), the others added
// later level by level (addDerivatives), equal to those of the whole build.
class CpuImagePyramid : public ImagePyramid {
public:
    const std::vector<cv::Mat> &levels() const override { return whole ? entries : partEntries; }
    bool hasDerivatives() const override { return whole || partsComplete; }
    const cv::Mat &coarsestDerivatives() const override {
        if (whole || derivatives.empty()) return ImagePyramid::coarsestDerivatives();
        return derivatives.back()[1];
    }

    // Each storage is kept between uses of the pooled object, so that a rebuild
    // of the same kind and image size reuses its buffers.
    // The whole build: images and derivatives interleaved.
    std::vector<cv::Mat> entries;
    // In parts: the grey image of each level, with the border the flow window reads.
    std::vector<cv::Mat> images;
    // In parts: per level, OpenCV's one-level pyramid with derivatives over the
    // level's image (a bordered copy of the image, then its derivatives).
    std::vector<std::vector<cv::Mat>> derivatives;
    // In parts: what levels() returns, the images, with the derivatives
    // interleaved once they are all there.
    std::vector<cv::Mat> partEntries;
    bool whole = false;
    bool partsComplete = false;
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
          pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0,
              util::Allocator<CpuImagePyramid>::Order::FIRST_FREE) {}

    std::shared_ptr<ImagePyramid> create(const cv::Mat &grey) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.next();
        const int window = parameters->flowWindow;
        cv::buildOpticalFlowPyramid(grey, pyramid->entries, cv::Size(window, window), parameters->pyramidLevels,
            true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        pyramid->whole = true;
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> createWithoutDerivatives(const cv::Mat &grey) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.next();
        const int window = parameters->flowWindow;
        cv::buildOpticalFlowPyramid(grey, pyramid->images, cv::Size(window, window), parameters->pyramidLevels,
            false, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        pyramid->whole = false;
        pyramid->partsComplete = false;
        pyramid->derivatives.resize(pyramid->images.size());
        if (!pyramid->images.empty()) buildDerivatives(*pyramid, pyramid->images.size() - 1);
        pyramid->partEntries = pyramid->images;
        return pyramid;
    }

    void addDerivatives(ImagePyramid &built) override {
        auto &pyramid = static_cast<CpuImagePyramid &>(built);
        if (pyramid.hasDerivatives()) return;
        const std::size_t count = pyramid.images.size();
        // The coarsest level's are there already.
        for (std::size_t level = 0; level + 1 < count; ++level) buildDerivatives(pyramid, level);
        pyramid.partEntries.resize(2 * count);
        for (std::size_t level = 0; level < count; ++level) {
            pyramid.partEntries[2 * level] = pyramid.images[level];
            pyramid.partEntries[2 * level + 1] = pyramid.derivatives[level][1];
        }
        pyramid.partsComplete = true;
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
    // A level's derivatives: OpenCV's one-level pyramid with derivatives over
    // the level's image computes them from the same pixels with the same
    // borders as the whole build does.
    void buildDerivatives(CpuImagePyramid &pyramid, std::size_t level) {
        const int window = parameters->flowWindow;
        std::vector<cv::Mat> &out = pyramid.derivatives[level];
        cv::buildOpticalFlowPyramid(pyramid.images[level], out, cv::Size(window, window), 0, true,
            cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    }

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
