#include "tracker/masked_fast.hpp"

#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tracker {
namespace {

// What a corner's score and its suppression read beyond the corner itself.
constexpr int MARGIN = 4;
// Rows per band: enough that the margins above and below a window cost little
// beside it, few enough that a band's allowed columns follow the squares
// cleared around tracks.
constexpr int BAND_ROWS = 32;

bool rasterOrder(const cv::KeyPoint &a, const cv::KeyPoint &b) {
    return a.pt.y < b.pt.y || (a.pt.y == b.pt.y && a.pt.x < b.pt.x);
}

// Ors a mask row into the band's allowed columns, eight at a time; tells
// whether the row allows any pixel.
bool addRow(const unsigned char *row, unsigned char *allowed, int cols) {
    std::uint64_t any = 0;
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
        std::uint64_t word, band;
        std::memcpy(&word, row + x, 8);
        std::memcpy(&band, allowed + x, 8);
        band |= word;
        any |= word;
        std::memcpy(allowed + x, &band, 8);
    }
    for (; x < cols; ++x) {
        allowed[x] |= row[x];
        any |= row[x];
    }
    return any != 0;
}

// Detects in the core window widened by the margin and appends the corners
// of the core itself where the mask allows them.
void detectWindow(const cv::Mat &image, const cv::Mat &mask, int threshold, const cv::Rect &core,
    MaskedFastScratch &scratch, std::vector<cv::KeyPoint> &keyPoints) {
    const int top = std::max(0, core.y - MARGIN), bottom = std::min(image.rows, core.y + core.height + MARGIN);
    const int left = std::max(0, core.x - MARGIN), right = std::min(image.cols, core.x + core.width + MARGIN);
    cv::FAST(image(cv::Range(top, bottom), cv::Range(left, right)), scratch.windowKeyPoints, threshold, true);
    for (cv::KeyPoint keyPoint : scratch.windowKeyPoints) {
        // FAST places corners on whole pixels.
        const int x = static_cast<int>(keyPoint.pt.x) + left, y = static_cast<int>(keyPoint.pt.y) + top;
        if (!core.contains(cv::Point(x, y)) || mask.at<unsigned char>(y, x) == 0) continue;
        keyPoint.pt = cv::Point2f(static_cast<float>(x), static_cast<float>(y));
        keyPoints.push_back(keyPoint);
    }
}

} // namespace

void detectFastInMask(const cv::Mat &image, const cv::Mat &mask, int threshold, MaskedFastScratch &scratch,
    std::vector<cv::KeyPoint> &keyPoints) {
    CV_Assert(image.type() == CV_8UC1 && mask.type() == CV_8UC1 && image.size() == mask.size());
    keyPoints.clear();
    const int rows = image.rows, cols = image.cols;
    scratch.columnAllowed.resize(static_cast<std::size_t>(cols));
    unsigned char *allowed = scratch.columnAllowed.data();
    for (int bandTop = 0; bandTop < rows; bandTop += BAND_ROWS) {
        const int bandBottom = std::min(rows, bandTop + BAND_ROWS);
        std::fill(allowed, allowed + cols, 0);
        int firstRow = -1, lastRow = -1;
        for (int y = bandTop; y < bandBottom; ++y) {
            if (!addRow(mask.ptr<unsigned char>(y), allowed, cols)) continue;
            if (firstRow < 0) firstRow = y;
            lastRow = y;
        }
        if (firstRow < 0) continue;

        const std::size_t bandStart = keyPoints.size();
        int windows = 0;
        for (int x = 0; x < cols;) {
            if (allowed[x] == 0) {
                ++x;
                continue;
            }
            // Allowed columns closer than two margins share a window, whose
            // margins would overlap anyway.
            int end = x + 1;
            for (;;) {
                while (end < cols && allowed[end] != 0) ++end;
                const int limit = std::min(cols, end + 2 * MARGIN);
                int next = end;
                while (next < limit && allowed[next] == 0) ++next;
                if (next >= limit) break;
                end = next;
            }
            detectWindow(image, mask, threshold, cv::Rect(x, firstRow, end - x, lastRow + 1 - firstRow), scratch,
                keyPoints);
            ++windows;
            x = end;
        }
        // Windows side by side give each row's corners window by window.
        if (windows > 1) {
            std::sort(keyPoints.begin() + static_cast<std::ptrdiff_t>(bandStart), keyPoints.end(), rasterOrder);
        }
    }
}

} // namespace tracker
