#include "tracker/track_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>

#include "tracker/track.hpp"
#include "util/checked_access.hpp"

namespace tracker {

TrackStatistics::~TrackStatistics() = default;

namespace {

// Cells along the longer image side.
constexpr double CELLS_ALONG_LONGER_SIDE = 15.0;
// Ends younger than this many seconds make the recent grids.
constexpr double RECENT_SECONDS = 15.0;

class TrackStatisticsImplementation : public TrackStatistics {
public:
    TrackStatisticsImplementation(int width, int height) {
        int rows = 0, columns = 0;
        if (width <= 0 || height <= 0) {
            // No image, no cells: nothing is ever counted.
        } else if (width >= height) {
            cellWidth = width / CELLS_ALONG_LONGER_SIDE;
            rows = static_cast<int>(std::round(height / cellWidth));
            cellHeight = height / static_cast<double>(rows);
            columns = static_cast<int>(CELLS_ALONG_LONGER_SIDE);
        } else {
            cellHeight = height / CELLS_ALONG_LONGER_SIDE;
            columns = static_cast<int>(std::round(width / cellHeight));
            cellWidth = width / static_cast<double>(columns);
            rows = static_cast<int>(CELLS_ALONG_LONGER_SIDE);
        }
        for (Eigen::MatrixXd *grid : {&allOrigin, &allLost, &recentOrigin, &recentLost}) {
            grid->setZero(rows, columns);
        }
    }

    void addTrack(double time, const Track &track) override {
        starts.try_emplace(track.id, Start{time, track.point[0].x, track.point[0].y});
    }

    void updateTrack(double time, const Track &track) override {
        const Start &start = util::at(starts, track.id);
        const double x = track.point[0].x, y = track.point[0].y;
        End end;
        if (cellOf(start.x, start.y, end.startColumn, end.startRow) && cellOf(x, y, end.endColumn, end.endRow)) {
            end.time = time;
            // The square root keeps a few long tracks from drowning the many short ones.
            end.weight = std::sqrt(std::hypot(x - start.x, y - start.y));
            allOrigin(end.startRow, end.startColumn) += end.weight;
            allLost(end.endRow, end.endColumn) += end.weight;
            ends.push_back(end);
        }
        starts.erase(track.id);
    }

    void discardTrack(int id) override { starts.erase(id); }

    std::unique_ptr<Result> compute(double now) override {
        while (!ends.empty() && ends.front().time <= now - RECENT_SECONDS) ends.pop_front();
        recentOrigin.setZero();
        recentLost.setZero();
        for (const End &end : ends) {
            recentOrigin(end.startRow, end.startColumn) += end.weight;
            recentLost(end.endRow, end.endColumn) += end.weight;
        }
        auto result = std::make_unique<Result>();
        result->cellWidth = cellWidth;
        result->cellHeight = cellHeight;
        result->allOrigin = allOrigin;
        result->allLost = allLost;
        result->recentOrigin = recentOrigin;
        result->recentLost = recentLost;
        return result;
    }

private:
    struct Start {
        double time;
        double x, y;
    };

    struct End {
        double time = 0;
        double weight = 0;
        std::int32_t startColumn = 0, startRow = 0, endColumn = 0, endRow = 0;
    };

    // The cell of a pixel, clamped into the grid: a track may end outside the
    // image. False for a non-finite position or a grid without cells.
    bool cellOf(double x, double y, std::int32_t &column, std::int32_t &row) const {
        const double c = x / cellWidth, r = y / cellHeight;
        if (!std::isfinite(c) || !std::isfinite(r) || allOrigin.size() == 0) return false;
        // Clamped before the conversion, so it is defined for any finite value.
        column = static_cast<std::int32_t>(std::clamp(c, 0.0, static_cast<double>(allOrigin.cols() - 1)));
        row = static_cast<std::int32_t>(std::clamp(r, 0.0, static_cast<double>(allOrigin.rows() - 1)));
        return true;
    }

    double cellWidth = 0;
    double cellHeight = 0;
    // The beginning of every track that has not ended, by id.
    std::map<int, Start> starts;
    // The ends since the latest compute's window, oldest first.
    std::deque<End> ends;
    Eigen::MatrixXd allOrigin, allLost, recentOrigin, recentLost;
};

} // namespace

std::unique_ptr<TrackStatistics> TrackStatistics::build(int width, int height) {
    return std::make_unique<TrackStatisticsImplementation>(width, height);
}

} // namespace tracker
