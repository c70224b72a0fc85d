#ifndef VEXOLAN_TRACKER_IMAGE_UTILITIES_HPP
#define VEXOLAN_TRACKER_IMAGE_UTILITIES_HPP

#include <opencv2/core/mat.hpp>

namespace tracker {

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
