/*
 * Checks statistics that record, on a grid of image cells, how far tracks travelled between their
 * beginning and their end. addTrack stores a beginning under the track's id, and updateTrack looks
 * it up, adds the square root of the distance to the cell of the origin and to the cell of the
 * loss, and forgets it. An end therefore needs a beginning before it. compute returns the sums
 * over all time and over a recent window that moves with the time it is given.
 */
#include "tracker/track_statistics.hpp"

#include "tracker/track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tracker::Track;
using tracker::TrackStatistics;

Track at(int id, float x, float y) {
    Track track;
    track.id = id;
    track.point[0] = {x, y};
    return track;
}

// Begins a track at start and ends it at end, at the given times.
void travel(TrackStatistics &statistics, int id, float x0, float y0, float x1, float y1, double startTime,
    double endTime) {
    statistics.addTrack(startTime, at(id, x0, y0));
    statistics.updateTrack(endTime, at(id, x1, y1));
}

TEST(TrackStatisticsTest, GridHasFifteenCellsAlongTheLongerSide) {
    struct Case {
        int width, height;
        int rows, columns;
        double cellWidth, cellHeight;
    };
    // The shorter side gets a whole number of cells: 15 * 480 / 640 = 11.25 gives 11 and 15 * 720
    // / 1280 = 8.4 gives 8. The cells still fill the image, so they are not quite square.
    const std::vector<Case> cases = {
        {640, 480, 11, 15, 640.0 / 15, 480.0 / 11},
        {480, 640, 15, 11, 480.0 / 11, 640.0 / 15},
        {1280, 720, 8, 15, 1280.0 / 15, 90.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto result = TrackStatistics::build(c.width, c.height)->compute(0);
        EXPECT_DOUBLE_EQ(result->cellWidth, c.cellWidth);
        EXPECT_DOUBLE_EQ(result->cellHeight, c.cellHeight);
        for (const Eigen::MatrixXd *grid :
            {&result->allOrigin, &result->allLost, &result->recentOrigin, &result->recentLost}) {
            EXPECT_EQ(grid->rows(), c.rows);
            EXPECT_EQ(grid->cols(), c.columns);
            EXPECT_EQ(grid->cwiseAbs().sum(), 0.0);
        }
    }
}

TEST(TrackStatisticsTest, EndAddsTheSquareRootOfTheTravelAtStartAndEndCells) {
    const auto statistics = TrackStatistics::build(640, 480);
    // A travel of 16 pixels inside cell (0, 0) weighs sqrt(16) = 4, both as origin and as loss.
    travel(*statistics, 1, 10, 10, 26, 10, 0, 1);
    // From cell (row 0, column 1) to cell (row 2, column 14).
    travel(*statistics, 2, 50, 20, 600, 100, 0, 1);
    const auto result = statistics->compute(1);
    EXPECT_DOUBLE_EQ(result->allOrigin(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(result->allLost(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(result->allOrigin(0, 1), std::sqrt(std::hypot(550.0, 80.0)));
    EXPECT_DOUBLE_EQ(result->allLost(2, 14), std::sqrt(std::hypot(550.0, 80.0)));
    EXPECT_DOUBLE_EQ(result->allOrigin.sum(), 4.0 + std::sqrt(std::hypot(550.0, 80.0)));
    EXPECT_EQ(result->recentOrigin, result->allOrigin);
    EXPECT_EQ(result->recentLost, result->allLost);
}

TEST(TrackStatisticsTest, RecentGridsKeepTheEndsOfTheLastFifteenSeconds) {
    const auto statistics = TrackStatistics::build(640, 480);
    // Travels of 1, 4 and 9 pixels weigh 1, 2 and 3.
    travel(*statistics, 1, 100, 100, 101, 100, 0, 0);
    travel(*statistics, 2, 100, 100, 104, 100, 5, 10);
    travel(*statistics, 3, 100, 100, 109, 100, 15, 20);
    // The time of the end decides, not that of the beginning: at 24 the second track ended 14
    // seconds ago and counts, though it began 19 seconds ago.
    EXPECT_DOUBLE_EQ(statistics->compute(24)->recentOrigin.sum(), 2.0 + 3.0);
    // Exactly 15 seconds old is no longer recent.
    const auto result = statistics->compute(25);
    EXPECT_DOUBLE_EQ(result->recentOrigin.sum(), 3.0);
    EXPECT_DOUBLE_EQ(result->recentLost.sum(), 3.0);
    EXPECT_DOUBLE_EQ(result->allOrigin.sum(), 6.0);
    // A window once passed stays passed, also when asked about an earlier time.
    EXPECT_DOUBLE_EQ(statistics->compute(0)->recentOrigin.sum(), 3.0);
}

TEST(TrackStatisticsTest, BeginningIsKeptFromTheFirstReportOnly) {
    const auto statistics = TrackStatistics::build(640, 480);
    statistics->addTrack(0, at(7, 10, 10));
    // Had this report replaced the first, the origin would move to the cell of (300, 300) and cell
    // (0, 0) would hold nothing.
    statistics->addTrack(1, at(7, 300, 300));
    statistics->updateTrack(2, at(7, 26, 10));
    EXPECT_DOUBLE_EQ(statistics->compute(2)->allOrigin(0, 0), 4.0);
}

TEST(TrackStatisticsTest, ResultIsACopyThatLaterEndsLeaveAlone) {
    const auto statistics = TrackStatistics::build(640, 480);
    travel(*statistics, 1, 10, 10, 26, 10, 0, 1);
    const auto first = statistics->compute(1);
    // The same travel again doubles the live sum to 8, while the result fetched before must stay
    // at 4.
    travel(*statistics, 2, 10, 10, 26, 10, 1, 2);
    EXPECT_DOUBLE_EQ(first->allOrigin(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(statistics->compute(2)->allOrigin(0, 0), 8.0);
}

TEST(TrackStatisticsTest, EndWithoutBeginningThrowsAndChangesNothing) {
    const auto statistics = TrackStatistics::build(640, 480);
    try {
        statistics->updateTrack(0, at(3, 10, 10));
        FAIL() << "no exception";
    } catch (const std::out_of_range &error) {
        // The exact wording is compared, so a lookup that throws the same type with another text
        // fails here.
        EXPECT_STREQ(error.what(), "invalid map<K, T> key");
    }
    EXPECT_EQ(statistics->compute(0)->allLost.sum(), 0.0);
}

TEST(TrackStatisticsTest, PositionsOutsideTheImageCountInTheNearestCell) {
    const auto statistics = TrackStatistics::build(640, 480);
    // The distance uses the real end, 700 - 630 = 70, and only the cell is limited to the grid.
    // The third track ends at (640, 480), just past the last cell, and is counted there too.
    travel(*statistics, 1, 630, 470, 700, 470, 0, 1);
    // The end at -1e30 is far outside the range of an int, so the cell has to be limited without
    // relying on such a conversion.
    travel(*statistics, 2, 5, 5, -30, -1e30f, 0, 1);
    travel(*statistics, 3, 320, 240, 640, 480, 0, 1);
    const auto result = statistics->compute(1);
    EXPECT_DOUBLE_EQ(result->allLost(10, 14), std::sqrt(70.0) + std::sqrt(std::hypot(320.0, 240.0)));
    EXPECT_GT(result->allLost(0, 0), 0.0);
    EXPECT_EQ(result->allLost.rows(), 11);
    EXPECT_EQ(result->allLost.cols(), 15);
}

TEST(TrackStatisticsTest, NonFiniteEndCountsNowhereAndForgetsTheBeginning) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const auto statistics = TrackStatistics::build(640, 480);
    travel(*statistics, 1, 10, 10, nan, 10, 0, 1);
    travel(*statistics, 2, 10, 10, 20, infinity, 0, 1);
    const auto result = statistics->compute(1);
    EXPECT_EQ(result->allOrigin.sum(), 0.0);
    EXPECT_EQ(result->allLost.sum(), 0.0);
    // The end that did not count still used up its beginning, so a second end for id 1 finds none.
    EXPECT_THROW(statistics->updateTrack(2, at(1, 10, 10)), std::out_of_range);
}

TEST(TrackStatisticsTest, DiscardedTrackEndsWithoutCounting) {
    const auto statistics = TrackStatistics::build(640, 480);
    statistics->addTrack(0, at(4, 10, 10));
    statistics->discardTrack(4);
    // Discarding an id that never began is allowed and does nothing.
    statistics->discardTrack(99);
    EXPECT_THROW(statistics->updateTrack(1, at(4, 26, 10)), std::out_of_range);
    // The id may begin again later.
    travel(*statistics, 4, 10, 10, 26, 10, 2, 3);
    EXPECT_DOUBLE_EQ(statistics->compute(3)->allOrigin.sum(), 4.0);
}

} // namespace
