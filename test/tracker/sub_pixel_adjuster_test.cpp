#include "tracker/sub_pixel_adjuster.hpp"

#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int WIDTH = 80;
constexpr int HEIGHT = 60;

// A checkerboard corner turned by 45 degrees (dark left and right, bright above
// and below the apex), anti-aliased by supersampling so that the apex can sit
// at any sub-pixel position, also outside the image.
cv::Mat diagonalCorner(cv::Point2f apex) {
    constexpr int SAMPLES = 8;
    cv::Mat image(HEIGHT, WIDTH, CV_8UC1);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            int bright = 0;
            for (int i = 0; i < SAMPLES; ++i) {
                for (int j = 0; j < SAMPLES; ++j) {
                    const double u = x - 0.5 + (i + 0.5) / SAMPLES - apex.x;
                    const double v = y - 0.5 + (j + 0.5) / SAMPLES - apex.y;
                    bright += (u + v) * (u - v) < 0 ? 1 : 0;
                }
            }
            image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(40 + 160 * bright / (SAMPLES * SAMPLES));
        }
    }
    return image;
}

TEST(SubPixelAdjusterTest, RefinesInsideAndRestoresWhatLeavesTheImage) {
    const struct {
        cv::Point2f apex;
        cv::Point2f detected;
        cv::Point2f expected;
    } cases[] = {
        {{40.3f, 30.6f}, {40.0f, 31.0f}, {40.3f, 30.6f}},
        // Apexes beyond the left and right edges pull the refinement out of the image.
        {{-3.0f, 30.0f}, {2.0f, 30.0f}, {2.0f, 30.0f}},
        {{WIDTH + 2.0f, 30.0f}, {WIDTH - 3.0f, 30.0f}, {WIDTH - 3.0f, 30.0f}},
    };
    odometry::TrackerParameters parameters;
    auto adjuster = tracker::SubPixelAdjuster::build(parameters);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.apex);
        std::vector<cv::Point2f> points = {c.detected};
        adjuster->adjust(diagonalCorner(c.apex), points);
        ASSERT_EQ(points.size(), 1u);
        EXPECT_NEAR(points[0].x, c.expected.x, 0.05f);
        EXPECT_NEAR(points[0].y, c.expected.y, 0.05f);
    }
}

TEST(SubPixelAdjusterTest, NoPointsMeansNoRefinement) {
    odometry::TrackerParameters parameters;
    std::vector<cv::Point2f> points;
    // An empty image would make the refinement itself throw.
    EXPECT_NO_THROW(tracker::SubPixelAdjuster::build(parameters)->adjust(cv::Mat(), points));
    EXPECT_TRUE(points.empty());
}

} // namespace
