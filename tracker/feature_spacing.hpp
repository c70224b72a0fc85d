#ifndef VEXOLAN_TRACKER_FEATURE_SPACING_HPP
#define VEXOLAN_TRACKER_FEATURE_SPACING_HPP

#include <vector>

#include <opencv2/core/mat.hpp>

namespace tracker {

// Sets to 0 the square of half size halfSize around each point of a detection
// mask, so that no new feature is found next to an existing one. Only points
// strictly inside the mask count (a point on row or column 0, outside, or not
// finite clears nothing); each square runs from max(0, p - halfSize) up to but
// not including min(p + halfSize, size - 1), p truncated, so the last row and
// column are never cleared.
void clearAroundPoints(cv::Mat &mask, const std::vector<cv::Point2f> &points, int halfSize);

// Scratch storage of keepSpaced, kept by its caller so that a selection on
// every frame allocates nothing once warm.
struct SpacingGrid {
    // Per cell, the position of the last kept point that fell in it; -1 for none.
    std::vector<int> heads;
    // Per kept point, the position of the previous kept point of its cell; -1 for none.
    std::vector<int> links;
};

// Keeps, in order, each point that is at least minSpacing away from every point
// kept before it (squared distances compared in float), and stops once maxCount
// points are kept; minSpacing 0 or less keeps every point up to the cap. The
// points are expected strongest first, so the strongest of a cluster survives.
// A point that is not finite is kept and keeps no other point away.
void keepSpaced(std::vector<cv::Point2f> &points, int minSpacing, int maxCount, SpacingGrid &grid);

} // namespace tracker

#endif
