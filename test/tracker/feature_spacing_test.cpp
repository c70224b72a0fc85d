/*
 * Checks the two halves of feature spacing: clearing a mask around existing points, and thinning a
 * list of candidates so that the kept ones are far enough apart. Tables of small cases fix the
 * borders and extreme values. A randomized test then compares the grid search of keepSpaced with a
 * plain search over all the kept points. Both keepSpaced tests reuse one grid, so state left over
 * from an earlier call would show up as a wrong result.
 */
#include "tracker/feature_spacing.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <limits>
#include <vector>

namespace {

constexpr int WIDTH = 40;
constexpr int HEIGHT = 30;

TEST(ClearAroundPointsTest, ClearsHalfOpenSquaresOfPointsStrictlyInside) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The centre is truncated and the square is half open: 10.9 becomes 10, and half size 3 clears
    // columns 7 to 12. Squares are clipped to the image, with the last column and row as the
    // excluded end, so these two stay set even for the largest spacing.
    const struct {
        const char *name;
        std::vector<cv::Point2f> points;
        // Any int is allowed. Zero and negative values clear nothing, and INT_MAX must work
        // although 10 + INT_MAX does not fit in an int.
        int halfSize;
        std::vector<cv::Rect> cleared;
    } cases[] = {
        {"none", {}, 3, {}},
        {"truncated centre", {{10.9f, 12.2f}}, 3, {{7, 9, 6, 6}}},
        {"first column", {{0.0f, 5.0f}}, 3, {}},
        {"left of the image", {{-3.0f, 5.0f}}, 3, {}},
        {"just inside the first column", {{0.5f, 5.0f}}, 3, {{0, 2, 3, 6}}},
        {"last pixel", {{WIDTH - 0.5f, HEIGHT - 0.5f}}, 3, {{WIDTH - 4, HEIGHT - 4, 3, 3}}},
        {"on the far edges", {{WIDTH, 5.0f}, {5.0f, HEIGHT}}, 3, {}},
        {"not finite", {{nan, 5.0f}, {5.0f, nan}, {inf, 5.0f}, {5.0f, -inf}, {1e30f, 5.0f}}, 3, {}},
        {"no spacing", {{10.0f, 10.0f}}, 0, {}},
        {"negative spacing", {{10.0f, 10.0f}}, -4, {}},
        {"largest spacing", {{10.0f, 10.0f}}, INT_MAX, {{0, 0, WIDTH - 1, HEIGHT - 1}}},
        {"two points", {{5.0f, 5.0f}, {30.0f, 20.0f}}, 2, {{3, 3, 4, 4}, {28, 18, 4, 4}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat mask(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(1));
        cv::Mat expected = mask.clone();
        for (const cv::Rect &rect : c.cleared) expected(rect).setTo(0);
        tracker::clearAroundPoints(mask, c.points, c.halfSize);
        EXPECT_EQ(cv::countNonZero(mask != expected), 0);
    }
}

TEST(KeepSpacedTest, KeepsPointsFarEnoughFromThoseKeptBefore) {
    const struct {
        const char *name;
        std::vector<cv::Point2f> points;
        // The cap counts kept points, not candidates: in "capped", (1, 0) is dropped and (20, 0)
        // still becomes the second. The large spacing, 200000, has a square of 4e10, beyond a
        // 32-bit int.
        int spacing, cap;
        std::vector<cv::Point2f> kept;
    } cases[] = {
        {"exactly the spacing apart", {{0, 0}, {10, 0}, {-6, 8}}, 10, 200, {{0, 0}, {10, 0}, {-6, 8}}},
        {"just closer", {{0, 0}, {7, 7}, {0, 9.99f}}, 10, 200, {{0, 0}}},
        // The third is close to the second only, which was dropped.
        {"only kept points count", {{0, 0}, {8, 0}, {16, 0}}, 10, 200, {{0, 0}, {16, 0}}},
        {"no spacing", {{0, 0}, {0, 0}, {1, 1}}, 0, 200, {{0, 0}, {0, 0}, {1, 1}}},
        {"capped", {{0, 0}, {1, 0}, {20, 0}, {40, 0}, {60, 0}}, 10, 2, {{0, 0}, {20, 0}}},
        {"capped without spacing", {{0, 0}, {1, 0}, {2, 0}}, -1, 2, {{0, 0}, {1, 0}}},
        {"large spacing", {{0, 0}, {1e5f, 0}, {3e5f, 0}}, 200000, 200, {{0, 0}, {3e5f, 0}}},
        {"far apart", {{0, 0}, {1e30f, 0}, {1e30f, 5}, {-1e30f, -1e30f}}, 10, 200, {{0, 0}, {1e30f, 0}, {-1e30f, -1e30f}}},
        {"empty", {}, 10, 200, {}},
    };
    // One grid for all cases, as a detector reuses it from frame to frame.
    tracker::SpacingGrid grid;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Point2f> points = c.points;
        tracker::keepSpaced(points, c.spacing, c.cap, grid);
        EXPECT_EQ(points, c.kept);
    }
}

// The selection by definition: every candidate against every point kept so far.
std::vector<cv::Point2f> keepSpacedPlainly(const std::vector<cv::Point2f> &points, int spacing, int cap) {
    std::vector<cv::Point2f> kept;
    for (const cv::Point2f &p : points) {
        bool keep = true;
        for (const cv::Point2f &q : kept) {
            const float dx = p.x - q.x, dy = p.y - q.y;
            // A comparison with NaN is false, so a NaN point is kept itself and pushes out no
            // other. The square is formed in int, which is ample for the spacings up to 20 used
            // here.
            if (spacing > 0 && dx * dx + dy * dy < static_cast<float>(spacing * spacing)) keep = false;
        }
        if (keep) kept.push_back(p);
        // Tested after the push, so the cap must be at least 1.
        if (static_cast<int>(kept.size()) >= cap) break;
    }
    return kept;
}

TEST(KeepSpacedTest, GridFindsExactlyTheCloseKeptPoints) {
    std::mt19937 random(7);
    tracker::SpacingGrid grid;
    for (int round = 0; round < 60; ++round) {
        const int spacing = round % 20 + 1;
        // Whole and half pixels, so that many pairs sit exactly at the spacing or at cell borders.
        const float extent = round % 3 == 0 ? 40.0f : 700.0f;
        // Drawing whole numbers up to twice the extent and halving them gives steps of 0.5, which
        // float holds exactly. With extent 40 the 500 points crowd each other; with 700 they are
        // sparse.
        std::uniform_int_distribution<int> coordinate(0, static_cast<int>(2 * extent));
        std::vector<cv::Point2f> points(500);
        for (cv::Point2f &p : points) p = {coordinate(random) * 0.5f, coordinate(random) * 0.5f};
        if (round % 5 == 0) points[round] = {std::numeric_limits<float>::quiet_NaN(), 3.0f};
        // With 500 points a cap of 1000 is never reached, so only every fourth round can stop
        // early.
        const int cap = round % 4 == 0 ? 50 : 1000;
        // Must run before keepSpaced, which overwrites `points` with its selection.
        const std::vector<cv::Point2f> expected = keepSpacedPlainly(points, spacing, cap);
        tracker::keepSpaced(points, spacing, cap, grid);
        ASSERT_EQ(points.size(), expected.size()) << round;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // NaN never equals itself, so compare the bits.
            EXPECT_EQ(std::memcmp(&points[i], &expected[i], sizeof(cv::Point2f)), 0) << round << " " << i;
        }
    }
}

} // namespace
