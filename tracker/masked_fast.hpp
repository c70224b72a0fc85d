#ifndef VEXOLAN_TRACKER_MASKED_FAST_HPP
#define VEXOLAN_TRACKER_MASKED_FAST_HPP

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tracker {

// Scratch storage of detectFastInMask, kept by its caller so that a detection
// on every frame reuses it.
struct MaskedFastScratch {
    // Per column of the current band, non-zero where any of its rows allows detection.
    std::vector<unsigned char> columnAllowed;
    // The corners of one window, in the window's coordinates.
    std::vector<cv::KeyPoint> windowKeyPoints;
};

// FAST-9 corners with non-maximum suppression where the mask is non-zero: the
// same key points, in the same raster order, as cv::FAST on the whole image
// followed by dropping those where the mask is 0, but the detector runs only
// on windows around the allowed pixels. A corner's score reads the circle of
// radius 3 around it and its suppression the scores of its 8 neighbours, so a
// margin of 4 pixels around each window gives every allowed pixel what it
// has in the whole image. The image and the mask are 8-bit one-channel
// matrices of the same size; keyPoints is replaced.
void detectFastInMask(const cv::Mat &image, const cv::Mat &mask, int threshold, MaskedFastScratch &scratch,
    std::vector<cv::KeyPoint> &keyPoints);

} // namespace tracker

#endif
