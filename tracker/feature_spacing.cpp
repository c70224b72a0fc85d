#include "tracker/feature_spacing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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
        // Row by row: a ROI's setTo costs more in its iteration than in the clearing.
        const std::size_t width = static_cast<std::size_t>(col1 - col0) * mask.elemSize();
        for (std::int64_t row = row0; row < row1; ++row) {
            std::memset(mask.ptr(static_cast<int>(row), static_cast<int>(col0)), 0, width);
        }
    }
}

namespace {

bool isFinite(const cv::Point2f &point) { return std::isfinite(point.x) && std::isfinite(point.y); }

// Cells at least a little larger than the spacing, so that only the 3 x 3 cells
// around a point can hold a point closer than the spacing, and few enough for a
// small table however far apart the points are.
constexpr double MAX_CELLS_PER_SIDE = 128.0;

} // namespace

void keepSpaced(std::vector<cv::Point2f> &points, int minSpacing, int maxCount, SpacingGrid &grid) {
    // The square is formed in 64 bits so that a large spacing cannot overflow.
    const float limit = static_cast<float>(static_cast<std::int64_t>(minSpacing) * minSpacing);

    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    bool any = false;
    for (const cv::Point2f &point : points) {
        if (!isFinite(point)) continue;
        minX = any ? std::min<double>(minX, point.x) : point.x;
        minY = any ? std::min<double>(minY, point.y) : point.y;
        maxX = any ? std::max<double>(maxX, point.x) : point.x;
        maxY = any ? std::max<double>(maxY, point.y) : point.y;
        any = true;
    }
    const double cell =
        std::max({minSpacing + 1.0, (maxX - minX) / MAX_CELLS_PER_SIDE, (maxY - minY) / MAX_CELLS_PER_SIDE});
    // Both are at most MAX_CELLS_PER_SIDE + 1, whatever the coordinates.
    const int columns = static_cast<int>((maxX - minX) / cell) + 1;
    const int rows = static_cast<int>((maxY - minY) / cell) + 1;
    const bool spaced = minSpacing > 0;
    if (spaced) {
        grid.heads.assign(static_cast<std::size_t>(columns) * rows, -1);
        grid.links.resize(points.size());
    }

    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const cv::Point2f candidate = points[i];
        bool keep = true;
        int cellIndex = -1;
        if (spaced && isFinite(candidate)) {
            const int column = static_cast<int>((candidate.x - minX) / cell);
            const int row = static_cast<int>((candidate.y - minY) / cell);
            cellIndex = row * columns + column;
            for (int r = std::max(0, row - 1); keep && r <= std::min(rows - 1, row + 1); ++r) {
                for (int c = std::max(0, column - 1); keep && c <= std::min(columns - 1, column + 1); ++c) {
                    for (int j = grid.heads[r * columns + c]; j >= 0; j = grid.links[j]) {
                        const float dx = candidate.x - points[j].x, dy = candidate.y - points[j].y;
                        if (dx * dx + dy * dy < limit) {
                            keep = false;
                            break;
                        }
                    }
                }
            }
        }
        if (keep) {
            if (cellIndex >= 0) {
                grid.links[kept] = grid.heads[cellIndex];
                grid.heads[cellIndex] = static_cast<int>(kept);
            }
            points[kept++] = candidate;
        }
        if (static_cast<std::int64_t>(kept) >= maxCount) break;
    }
    points.resize(kept);
}

} // namespace tracker
