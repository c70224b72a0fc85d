#include "tracker/image_utilities.hpp"

#include "tracker/image_pyramid.hpp"

#include <cmath>

#include <opencv2/core.hpp>

#include "util/system.hpp"

namespace tracker {

bool matrixSimilar(const cv::Mat &a, const cv::Mat &b, double threshold) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    if (a.data == b.data) return true;
    if (threshold <= 0) return cv::norm(a, b, cv::NORM_INF) == 0;
    return cv::norm(a, b, cv::NORM_L1) < static_cast<double>(a.rows) * a.cols * threshold;
}

bool pyramidsDiffer(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b, double threshold) {
    // Without levels there is nothing to call a duplicate.
    if (a.empty() || b.empty()) return true;
    // The small coarse entries settle most comparisons without touching the full images.
    if (!matrixSimilar(a.back(), b.back(), 2.0)) return true;
    return !matrixSimilar(a.front(), b.front(), threshold);
}

bool pyramidsDiffer(const ImagePyramid &a, const ImagePyramid &b, double threshold) {
    if (a.levels().empty() || b.levels().empty()) return true;
    if (!matrixSimilar(a.coarsestDerivatives(), b.coarsestDerivatives(), 2.0)) return true;
    return !matrixSimilar(a.levels().front(), b.levels().front(), threshold);
}

void matchImageIntensity(const cv::Mat &reference, cv::Mat &image, double strength) {
    cv::Scalar mean, standardDeviation;
    cv::meanStdDev(reference, mean, standardDeviation);
    adjustImageIntensity(image, image, mean[0], standardDeviation[0], strength);
}

void adjustImageIntensity(const cv::Mat &source, cv::Mat &destination, double targetMean,
    double targetStandardDeviation, double strength) {
    cv::Scalar unusedMean, standardDeviation;
    cv::meanStdDev(source, unusedMean, standardDeviation);
    const double sourceDeviation = standardDeviation[0];
    const double sourceMean = cv::sum(source)[0] / (static_cast<double>(source.rows) * source.cols);
    // A uniform image would divide by zero: keep its (absent) contrast and move only the mean.
    const double gain = sourceDeviation > 0
                            ? ((targetStandardDeviation - sourceDeviation) * strength + sourceDeviation) / sourceDeviation
                            : 1.0;
    const double offset = strength * (targetMean - gain * sourceMean);
    CV_Assert(source.type() == CV_8UC1);
    destination.create(source.size(), CV_8UC1);
    for (int y = 0; y < source.rows; ++y) {
        const std::uint8_t *in = source.ptr<std::uint8_t>(y);
        std::uint8_t *out = destination.ptr<std::uint8_t>(y);
        for (int x = 0; x < source.cols; ++x) {
            // std::round rounds halves away from zero.
            const double value = std::round(in[x] * gain + offset);
            out[x] = static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
        }
    }
}

void rotateImageQuarterTurns(const cv::Mat &source, cv::Mat &destination, int k) {
    // A header of its own keeps the source pixels alive when the destination is
    // the same matrix and a quarter turn gives it a new shape.
    const cv::Mat input = source;
    switch (util::positiveModulo(k, 4)) {
    case 1:
        cv::rotate(input, destination, cv::ROTATE_90_CLOCKWISE);
        break;
    case 2:
        cv::rotate(input, destination, cv::ROTATE_180);
        break;
    case 3:
        cv::rotate(input, destination, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
    default:
        if (&source != &destination) source.copyTo(destination);
        break;
    }
}

} // namespace tracker
