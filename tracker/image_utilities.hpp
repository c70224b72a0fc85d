#ifndef VEXOLAN_TRACKER_IMAGE_UTILITIES_HPP
#define VEXOLAN_TRACKER_IMAGE_UTILITIES_HPP

#include <vector>

#include <opencv2/core/mat.hpp>

namespace tracker {

struct ImagePyramid;

// Whether the mean absolute difference per pixel (all channels summed) of two
// matrices of equal size is below the threshold; a threshold of 0 or less asks
// for equal elements. Matrices over the same pixels are similar unread.
bool matrixSimilar(const cv::Mat &a, const cv::Mat &b, double threshold);

// Whether two images differ, from their pyramids' level lists: the coarsest
// entries must agree within 2 grey levels on average, then the full-resolution
// images within the threshold (see matrixSimilar).
bool pyramidsDiffer(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b, double threshold);
// The same on two pyramids, with or without their derivatives.
bool pyramidsDiffer(const ImagePyramid &a, const ImagePyramid &b, double threshold);

// Rescales the 8-bit grey image in place toward the mean and standard deviation
// of the 8-bit grey reference: strength 1 matches them, 0 leaves the image as it is.
void matchImageIntensity(const cv::Mat &reference, cv::Mat &image, double strength);

// Writes into `destination` the 8-bit grey `source` with its mean and standard
// deviation moved toward the targets by `strength` (gain and offset blend
// linearly). A uniform source has no contrast to scale: only its mean moves.
void adjustImageIntensity(const cv::Mat &source, cv::Mat &destination, double targetMean,
    double targetStandardDeviation, double strength);

// Rotates by k quarter turns clockwise (k taken modulo 4); source and
// destination may be the same matrix.
void rotateImageQuarterTurns(const cv::Mat &source, cv::Mat &destination, int k);

} // namespace tracker

#endif
