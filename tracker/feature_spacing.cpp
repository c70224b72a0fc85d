#include "tracker/feature_spacing.hpp"

#include <algorithm>
#include <cstdint>

namespace tracker {

void clearAroundPoints(cv::Mat &mask, const std::vector<cv::Point2f> &points, int halfSize) {
    const std::int64_t rows = mask.rows, cols = mask.cols;
    for (const cv::Point2f &point : points) {
        // Also refuses NaN and infinities, so the truncation below is always defined.
        const bool inside = point.x > 0.0f && point.x < static_cast<float>(cols) && point.y > 0.0f &&
                            point.y < static_cast<float>(rows);
        if (!inside) continue;
        const std::int64_t x = static_cast<std::int64_t>(point.x), y = static_cast<std::int64_t>(point.y);
        // 64-bit bounds: a large spacing must not overflow.
        const std::int64_t row0 = std::max<std::int64_t>(0, y - halfSize);
        const std::int64_t row1 = std::min<std::int64_t>(y + halfSize, rows - 1);
        const std::int64_t col0 = std::max<std::int64_t>(0, x - halfSize);
        const std::int64_t col1 = std::min<std::int64_t>(x + halfSize, cols - 1);
        if (row0 >= row1 || col0 >= col1) continue;
        mask(cv::Range(static_cast<int>(row0), static_cast<int>(row1)),
            cv::Range(static_cast<int>(col0), static_cast<int>(col1)))
            .setTo(0);
    }
}

void keepSpaced(std::vector<cv::Point2f> &points, int minSpacing, int maxCount) {
    // The square is formed in 64 bits so that a large spacing cannot overflow.
    const float limit = static_cast<float>(static_cast<std::int64_t>(minSpacing) * minSpacing);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const cv::Point2f candidate = points[i];
        bool keep = true;
        if (minSpacing > 0) {
            for (std::size_t j = 0; j < kept; ++j) {
                const float dx = candidate.x - points[j].x, dy = candidate.y - points[j].y;
                if (dx * dx + dy * dy < limit) {
                    keep = false;
                    break;
                }
            }
        }
        if (keep) points[kept++] = candidate;
        if (static_cast<std::int64_t>(kept) >= maxCount) break;
    }
    points.resize(kept);
}

} // namespace tracker
