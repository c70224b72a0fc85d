#include "tracker/feature_detector.hpp"

#include "tracker/feature_spacing.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image.hpp"
#include "tracker/masked_fast.hpp"
#include "util/checked_access.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

#include <opencv2/features2d.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace tracker {

FeatureDetector::~FeatureDetector() = default;

namespace {

// Masking shared by every detector: the camera's permanent mask, narrowed
// around the existing features before each detection.
class MaskedFeatureDetector : public FeatureDetector {
public:
    MaskedFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters, const cv::Mat *mask,
        std::size_t cameraIndex)
        : parameters(&parameters), cameraIndex(cameraIndex), exportMask(parameters.detectionMasks) {
        if (mask) {
            baseMask = mask->clone();
        } else {
            baseMask = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
        }
        baseMask.copyTo(workMask);
    }

    void detect(util::Bitmap &image, std::vector<cv::Point2f> &points, const std::vector<cv::Point2f> &existing,
        int minSpacing, odometry::FrameVisualization *visualization) final {
        detectMasked(image.getOpenCvMat(), points, existing, minSpacing, visualization);
    }

    void detect(Image &image, std::vector<cv::Point2f> &points, const std::vector<cv::Point2f> &existing,
        int minSpacing, odometry::FrameVisualization *visualization) final {
        detectMasked(image.getMat(), points, existing, minSpacing, visualization);
    }

    void visualize(cv::Mat &) final { util::fatal("not supported"); }

protected:
    // Detection on the image with the work mask ready; the points come in the
    // OpenCV detector's order.
    virtual void detectMat(const cv::Mat &image, std::vector<cv::Point2f> &points,
        odometry::FrameVisualization *visualization) {
        detectKeyPoints(image, points, visualization);
        cv::KeyPoint::convert(keyPoints, points);
    }

    void detectKeyPoints(const cv::Mat &image, std::vector<cv::Point2f> &points,
        odometry::FrameVisualization *visualization) {
        keyPoints.clear();
        points.clear();
        // Before detection, so that a record without this camera's entry fails
        // without a half-done detection.
        if (visualization && exportMask) workMask.copyTo(util::at(visualization->regionMasks, cameraIndex));
        findKeyPoints(image);
    }

    // The key points of the image where the work mask allows them.
    virtual void findKeyPoints(const cv::Mat &image) { detector->detect(image, keyPoints, workMask); }

    void detectMasked(const cv::Mat &image, std::vector<cv::Point2f> &points,
        const std::vector<cv::Point2f> &existing, int spacing, odometry::FrameVisualization *visualization) {
        minSpacing = spacing;
        baseMask.copyTo(workMask);
        clearAroundPoints(workMask, existing, spacing);
        detectMat(image, points, visualization);
    }

    // The group the detector was built from.
    const odometry::TrackerParameters *parameters;
    // The spacing given to the last detection.
    int minSpacing = 0;
    // The mask of the current detection.
    cv::Mat workMask;
    // The camera's permanent mask: non-zero where detection is allowed.
    cv::Mat baseMask;
    // The OpenCV detector.
    cv::Ptr<cv::Feature2D> detector;
    // This camera's entry in the visualisation record's detection-mask list.
    std::size_t cameraIndex;
    // Whether detections export their mask; read once, at construction.
    bool exportMask;
    // The OpenCV detector's output, reused between calls.
    std::vector<cv::KeyPoint> keyPoints;
};

class GFTTFeatureDetector : public MaskedFeatureDetector {
public:
    GFTTFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters, const cv::Mat *mask,
        std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
        cv::Ptr<cv::GFTTDetector> gftt = cv::GFTTDetector::create(1000, 0.01, 1.0, 3, false, 0.04);
        gftt->setMaxFeatures(parameters.maxTracks);
        gftt->setQualityLevel(parameters.gfttQualityLevel);
        // The distance is configured for 720 image lines and scales with the shorter side.
        gftt->setMinDistance(std::min(width, height) / 720.0 * parameters.gfttMinDistance);
        gftt->setBlockSize(parameters.gfttBlockSize);
        gftt->setHarrisDetector(false);
        gftt->setK(parameters.gfttHarrisK);
        detector = gftt;
    }
};

class CustomFastFeatureDetector : public MaskedFeatureDetector {
public:
    CustomFastFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters,
        const cv::Mat *mask, std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
        cv::Ptr<cv::FastFeatureDetector> fast =
            cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16);
        fast->setThreshold(parameters.fastThreshold);
        fast->setNonmaxSuppression(true);
        detector = fast;
        threshold = parameters.fastThreshold;
    }

protected:
    // Most of a tracking frame is masked around its tracks: FAST runs only
    // around the pixels the mask allows, with the same corners as on the whole image.
    void findKeyPoints(const cv::Mat &image) override {
        if (image.type() == CV_8UC1 && workMask.size() == image.size()) {
            detectFastInMask(image, workMask, threshold, fastScratch, keyPoints);
        } else {
            MaskedFeatureDetector::findKeyPoints(image);
        }
    }

    void detectMat(const cv::Mat &image, std::vector<cv::Point2f> &points,
        odometry::FrameVisualization *visualization) override {
        detectKeyPoints(image, points, visualization);
        sortStrongestFirst(points);
        keepSpaced(points, minSpacing, parameters->maxTracks, spacingGrid);
    }

private:
    // Writes the key point positions strongest first; equal responses keep the
    // detector's raster order. FAST scores are whole numbers from 0 to 255, so a
    // counting sort, stable by construction, orders them in linear time and
    // without allocating; any other response falls back to a comparison sort.
    void sortStrongestFirst(std::vector<cv::Point2f> &points) {
        const bool byteScores = std::all_of(keyPoints.begin(), keyPoints.end(), [](const cv::KeyPoint &k) {
            return k.response >= 0.0f && k.response <= 255.0f && k.response == std::floor(k.response);
        });
        if (byteScores) {
            scoreStarts.fill(0);
            for (const cv::KeyPoint &k : keyPoints) ++scoreStarts[255 - static_cast<int>(k.response)];
            std::size_t start = 0;
            for (std::size_t &entry : scoreStarts) start += std::exchange(entry, start);
            points.resize(keyPoints.size());
            for (const cv::KeyPoint &k : keyPoints) points[scoreStarts[255 - static_cast<int>(k.response)]++] = k.pt;
            return;
        }
        order.clear();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) order.emplace_back(keyPoints[i].response, i);
        std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        });
        for (const auto &entry : order) points.push_back(keyPoints[entry.second].pt);
    }

    // Per score from 255 down, where its corners start in the sorted list.
    std::array<std::size_t, 256> scoreStarts{};
    // Response and position of each key point, for responses that are not byte scores.
    std::vector<std::pair<float, std::size_t>> order;
    // Scratch storage of the spacing selection.
    SpacingGrid spacingGrid;
    // FAST's threshold, as the OpenCV detector holds it.
    int threshold;
    // Scratch storage of the masked detection.
    MaskedFastScratch fastScratch;
};

} // namespace

std::unique_ptr<FeatureDetector> FeatureDetector::build(int width, int height,
    const odometry::TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex) {
    if (parameters.featureDetector == "FAST") return buildFast(width, height, parameters, mask, cameraIndex);
    if (parameters.featureDetector == "GFTT") return buildGftt(width, height, parameters, mask, cameraIndex);
    util::fatal("invalid feature detector %s", parameters.featureDetector.c_str());
}

std::unique_ptr<FeatureDetector> FeatureDetector::buildFast(int width, int height,
    const odometry::TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex) {
    return std::make_unique<CustomFastFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

std::unique_ptr<FeatureDetector> FeatureDetector::buildGftt(int width, int height,
    const odometry::TrackerParameters &parameters, const cv::Mat *mask, std::size_t cameraIndex) {
    return std::make_unique<GFTTFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

} // namespace tracker
