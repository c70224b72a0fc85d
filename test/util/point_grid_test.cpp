/*
 * Checks a grid that files integer values by 2D position and answers a query with the values in
 * the cells around the nearest cell corner. The tests drive it in a fixed order: reset sets the
 * geometry, insert files a value and returns its flat cell index, flatten publishes what was
 * inserted, and query reads only what was published. Expected indexes are row * columns + column,
 * so the column count from reset decides each of them.
 */
#include "util/point_grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

struct GeometryCase {
    int width;
    int height;
    float factor;
    int columns;
    int rows;
};

TEST(PointGridTest, ResetChoosesAtMostTwentyCellsPerSide) {
    // The expected counts fit floor(side / (factor * shorter side)) + 1, capped at 20. For 640x480
    // at 0.1 the target cell side is 48: 640 / 48 gives 13 + 1 = 14 columns and 480 / 48 gives 10
    // + 1 = 11 rows. At 10000x100 the width would give 1001 columns, so the cap applies.
    const std::vector<GeometryCase> cases = {
        {640, 480, 0.1f, 14, 11},
        {1, 1, 0.05f, 20, 20},
        {1, 1, 0.5f, 3, 3},
        {10000, 100, 0.1f, 20, 11},
        {640, 480, 1.0f, 2, 2},
        {640, 480, 2.0f, 1, 1},
    };
    util::PointGrid grid;
    for (const GeometryCase &c : cases) {
        grid.reset(c.width, c.height, c.factor);
        EXPECT_EQ(grid.columnCount(), c.columns) << c.width << "x" << c.height << " " << c.factor;
        EXPECT_EQ(grid.rowCount(), c.rows) << c.width << "x" << c.height << " " << c.factor;
        EXPECT_EQ(grid.cellCount(), static_cast<std::size_t>(c.columns * c.rows));
        EXPECT_EQ(grid.cornerCount(), static_cast<std::size_t>((c.columns + 1) * (c.rows + 1)));
    }
    grid.reset(640, 480, 0.1f);
    EXPECT_EQ(grid.cellCount(), 154u);
    EXPECT_EQ(grid.cornerCount(), 180u);
}

TEST(PointGridTest, InsertFilesByCellAndRefusesPositionsOutsideTheGrid) {
    util::PointGrid grid;
    grid.reset(640, 480, 0.1f);
    EXPECT_EQ(grid.insert(0, 0, 1), 0u);
    // The largest floats below the extent still land in the last cell: row 10, column 13, so 10 *
    // 14 + 13 = 153.
    EXPECT_EQ(grid.insert(std::nextafter(640.0f, 0.0f), std::nextafter(480.0f, 0.0f), 2), 153u);
    // Column 13, row 1.
    EXPECT_EQ(grid.insert(639, 50, 3), 27u);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // (x, y) pairs outside the extent, including a column just past the right
    // edge whose flat index would land in the next row.
    const std::vector<std::pair<float, float>> outside = {
        {-0.5f, 10}, {10, -0.5f}, {640, 10}, {10, 480}, {660, 10}, {nan, 10}, {10, nan}, {-1e9f, 1e9f}};
    for (const auto &[x, y] : outside) {
        EXPECT_THROW(grid.insert(x, y, 99), std::out_of_range) << x << ", " << y;
    }
    grid.flatten();
    // The refused inserts left nothing behind; just the three accepted values count.
    EXPECT_EQ(grid.size(), 3u);
    std::vector<std::size_t> found;
    // Row 48 / 43.6 rounds to corner row 1 on the right edge, which touches cells 13 and 27 alone.
    grid.query(640, 48, found);
    EXPECT_EQ(found, (std::vector<std::size_t>{3}));
    try {
        grid.insert(700, 0, 99);
        FAIL() << "no exception";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "invalid vector subscript");
    }
}

TEST(PointGridTest, QueryReturnsTheBlockAroundTheNearestCorner) {
    util::PointGrid grid;
    grid.reset(640, 480, 0.1f);
    // The stale 42 shows that a query replaces the output's content, even when it finds nothing.
    std::vector<std::size_t> found = {42};
    grid.flatten();
    grid.query(320, 240, found);
    EXPECT_TRUE(found.empty());

    grid.insert(1, 1, 10);     // cell 0
    grid.insert(50, 1, 11);    // cell 1
    grid.insert(1, 50, 12);    // cell 14
    grid.insert(639, 479, 13); // last cell
    grid.flatten();
    grid.query(0, 0, found);
    EXPECT_EQ(found, (std::vector<std::size_t>{10}));
    grid.query(640, 480, found);
    EXPECT_EQ(found, (std::vector<std::size_t>{13}));
    // Corner (1, 1) joins cells 0, 14, 1 and 15, in that order.
    grid.query(640.0f / 14, 480.0f / 11, found);
    EXPECT_EQ(found, (std::vector<std::size_t>{10, 12, 11}));

    // Values inserted after flatten stay unseen until the next flatten.
    grid.insert(2, 2, 14);
    grid.query(0, 0, found);
    EXPECT_EQ(found, (std::vector<std::size_t>{10}));
    grid.flatten();
    grid.query(0, 0, found);
    EXPECT_EQ(found, (std::vector<std::size_t>{10, 14}));

    // Within half a cell outside the extent the edge corner is still the nearest.
    grid.query(-10, -10, found);
    EXPECT_EQ(found, (std::vector<std::size_t>{10, 14}));
    // Rounding to the nearest corner decides what is refused: 700 / 45.7 = 15.3 goes to corner 15,
    // past the last one (14), and -30 / 45.7 = -0.66 goes to -1. The 7 must survive, since a
    // refused query may not touch the output.
    found = {7};
    EXPECT_THROW(grid.query(700, 10, found), std::out_of_range);
    EXPECT_THROW(grid.query(-30, 10, found), std::out_of_range);
    EXPECT_THROW(grid.query(10, std::numeric_limits<float>::quiet_NaN(), found), std::out_of_range);
    EXPECT_EQ(found, (std::vector<std::size_t>{7}));
}

TEST(PointGridTest, QueryFindsEveryPointWithinHalfACellAndNoneBeyondOneAndAHalf) {
    std::mt19937 engine(7);
    util::PointGrid grid;
    // The second geometry rebuilds the corner table.
    for (const auto &[width, height, factor] : {std::tuple<int, int, float>{640, 480, 0.1f}, {300, 900, 0.07f}}) {
        grid.reset(width, height, factor);
        const float cellWidth = static_cast<float>(width) / grid.columnCount();
        const float cellHeight = static_cast<float>(height) / grid.rowCount();
        // The 0.01 margin keeps a draw that rounds up to the upper bound inside the extent, where
        // insert would otherwise throw.
        std::uniform_real_distribution<float> xs(0, static_cast<float>(width) - 0.01f);
        std::uniform_real_distribution<float> ys(0, static_cast<float>(height) - 0.01f);
        std::vector<std::pair<float, float>> points(500);
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i] = {xs(engine), ys(engine)};
            grid.insert(points[i].first, points[i].second, i);
        }
        grid.flatten();
        // On the second pass this also proves that reset dropped the 500 points of the first.
        EXPECT_EQ(grid.size(), points.size());
        std::vector<std::size_t> found;
        for (int q = 0; q < 200; ++q) {
            const float x = xs(engine), y = ys(engine);
            grid.query(x, y, found);
            for (std::size_t i = 0; i < points.size(); ++i) {
                const float dx = std::abs(points[i].first - x), dy = std::abs(points[i].second - y);
                const bool returned = std::find(found.begin(), found.end(), i) != found.end();
                // The nearest corner is at most half a cell away per axis and its block reaches
                // one cell to either side. So a point within 0.5 cells must be returned and one
                // beyond 1.5 cannot be; in between both are allowed. The 0.01 slack absorbs float
                // rounding.
                if (dx < 0.49f * cellWidth && dy < 0.49f * cellHeight) {
                    EXPECT_TRUE(returned) << i;
                }
                if (dx > 1.51f * cellWidth || dy > 1.51f * cellHeight) {
                    EXPECT_FALSE(returned) << i;
                }
            }
        }
    }
}

} // namespace
