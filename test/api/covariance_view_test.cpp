/*
 * Checks two debug drawings, a covariance matrix and a set of track statistics grids, by reading
 * single pixels back from the float images. In the covariance view each state entry is a 10 by 10
 * pixel square, so tests sample square centres for values and first rows or columns for the rules
 * between blocks. Passing null parameters draws the view without needing a state layout. The
 * statistics view stacks four grids as bands, each scaled by its own maximum.
 */
#include "api/covariance_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "odometry/ekf_state_layout.hpp"
#include "tracker/frame_visualization.hpp"

namespace {

// Ten pixels per state entry: the middle of entry (i, j).
float entryPixel(const cv::Mat &image, int i, int j) { return image.at<float>(10 * i + 5, 10 * j + 5); }

TEST(CovarianceViewTest, MagnitudesMapTheLogarithmFromBlackToWhite) {
    struct Case {
        double value;
        float expected;
    };
    // The grey level is 1 - (log10(|value|) + 12) / 11, limited to 0..1. For 1e-6 this is 1 - 6 /
    // 11 = 5 / 11, and the sign has no effect. From 0.1 upwards it is black, from 1e-12 downwards
    // white, and zero is white too although its logarithm is not finite.
    const Case cases[] = {{0.0, 1.0f}, {0.1, 0.0f}, {3.0, 0.0f}, {1e-6, 5.0f / 11.0f}, {-1e-6, 5.0f / 11.0f},
        {0.05, static_cast<float>(1.0 - (std::log10(0.05) + 12.0) / 11.0)}, {1e-12, 1.0f}, {1e-15, 1.0f}};
    for (const Case &c : cases) {
        Eigen::MatrixXd covariance(1, 1);
        covariance << c.value;
        cv::Mat image;
        api::drawCovarianceView(image, covariance, 1, false, nullptr);
        ASSERT_EQ(image.size(), cv::Size(10, 10));
        ASSERT_EQ(image.type(), CV_32FC1);
        EXPECT_NEAR(entryPixel(image, 0, 0), c.expected, 1e-6) << c.value;
    }
}

TEST(CovarianceViewTest, CorrelationsShowOneMinusTheirMagnitudeAndAZeroVarianceIsUncorrelated) {
    Eigen::MatrixXd covariance(3, 3);
    // The variances are 4, 0 and 1. Entry (0, 2) has correlation 1 / (2 * 1) = 0.5, while entry 1
    // would lead to a division by zero.
    covariance << 4, 0, 1, 0, 0, 0, 1, 0, 1;
    cv::Mat image;
    api::drawCovarianceView(image, covariance, 3, true, nullptr);
    ASSERT_EQ(image.size(), cv::Size(30, 30));
    // The diagonal is black even for the zero variance, whose off-diagonal entries are white.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(entryPixel(image, i, i), 0.0f) << "diagonal " << i;
    EXPECT_FLOAT_EQ(entryPixel(image, 0, 2), 1.0f - 1.0f / (2.0f * 1.0f));
    EXPECT_FLOAT_EQ(entryPixel(image, 2, 0), 0.5f);
    for (int j : {0, 2}) {
        EXPECT_EQ(entryPixel(image, 1, j), 1.0f);
        EXPECT_EQ(entryPixel(image, j, 1), 1.0f);
    }
}

TEST(CovarianceViewTest, TheLeadingEntriesAndThreePointsAreShownWithRulesBetweenBlocks) {
    api::InternalAPI::DebugParameters parameters;
    const odometry::EkfStateLayout layout(parameters.parameters);
    struct Case {
        int n;
        int pointIndex;
        int size;
        std::vector<int> pointRules;
    };
    // At most 47 leading entries are shown, followed by three points of three coordinates: 10 *
    // (47 + 9) = 560 pixels, with rules at 470, 500 and 530.
    const Case cases[] = {
        {100, 79, 560, {470, 500, 530}},
        // Fewer than three point coordinates after the index: no point.
        {100, 98, 470, {}},
        // The points would not fit after the leading entries.
        {20, 5, 200, {}},
    };
    for (const Case &c : cases) {
        // Every entry tiny, so every unruled pixel is white.
        const Eigen::MatrixXd covariance = Eigen::MatrixXd::Identity(c.n, c.n) * 1e-14;
        cv::Mat image;
        api::drawCovarianceView(image, covariance, c.pointIndex, false, &parameters);
        ASSERT_EQ(image.size(), cv::Size(c.size, c.size)) << c.n;
        std::vector<int> rules = c.pointRules;
        for (int block = 0; block < 7; ++block) {
            const int start = layout.index(static_cast<odometry::EkfVariable>(block));
            // A block whose index is negative or not below n has no rule to expect.
            if (start >= 0 && start < c.n) rules.push_back(10 * start);
        }
        const int cam = layout.index(odometry::EkfVariable::CAM);
        // From the CAM entry on, a rule is expected every seven entries, but only within the
        // leading part of the view.
        for (int d = cam; d < std::min(c.n, 47); d += 7) rules.push_back(10 * d);
        for (int rule : rules) {
            EXPECT_EQ(cv::countNonZero(image.row(rule)), 0) << "row " << rule << " of " << c.n;
            EXPECT_EQ(cv::countNonZero(image.col(rule)), 0) << "column " << rule << " of " << c.n;
        }
        // Every other row stays white in the last column, which no rule crosses.
        int greyRows = 0;
        for (int row = 0; row < c.size; ++row) {
            if (std::find(rules.begin(), rules.end(), row) != rules.end()) continue;
            if (image.at<float>(row, c.size - 1) != 1.0f) ++greyRows;
        }
        EXPECT_EQ(greyRows, 0) << c.n;
    }
}

TEST(CovarianceViewTest, PointsAreMovedBehindTheLeadingEntriesWithTheirCrossTerms) {
    const int n = 100;
    const int p = 79;
    Eigen::MatrixXd covariance = Eigen::MatrixXd::Identity(n, n) * 1e-14;
    covariance(p, p) = 0.5;   // First point coordinate: black.
    // This is the second coordinate of the second point. It moves from p + 4 to 47 + 4 = 51, and
    // both triangles are set because each is checked.
    covariance(0, p + 4) = 1e-6;
    covariance(p + 4, 0) = 1e-6;
    cv::Mat image;
    api::drawCovarianceView(image, covariance, p, false, nullptr);
    ASSERT_EQ(image.size(), cv::Size(560, 560));
    EXPECT_EQ(entryPixel(image, 47, 47), 0.0f);
    EXPECT_NEAR(entryPixel(image, 0, 51), 5.0f / 11.0f, 1e-6);
    EXPECT_NEAR(entryPixel(image, 51, 0), 5.0f / 11.0f, 1e-6);
}

TEST(TrackStatisticsViewTest, BandsAreNormalisedByTheirLargestCellAndSeparatedByWhiteRules) {
    odometry::TrackStatisticsGrids grids;
    // A fifth of 200 is 40 pixels. Three columns give a width of 120, and four bands of two rows
    // give a height of 320.
    grids.cellWidth = 200;
    grids.cellHeight = 200;
    grids.recentOrigin = (Eigen::MatrixXd(2, 3) << 1, 2, 4, 0, 0, 8).finished();
    grids.recentLost = Eigen::MatrixXd::Zero(2, 3);
    grids.allOrigin = (Eigen::MatrixXd(2, 3) << 3, 0, 0, 0, 0, 6).finished();
    // With a negative maximum, as with the all-zero grid, the band is expected to be black instead
    // of being divided by its maximum.
    grids.allLost = Eigen::MatrixXd::Constant(2, 3, -1);
    cv::Mat image;
    api::drawTrackStatisticsView(image, grids);
    // A fifth of the camera image per band: cells of 40 by 40 pixels.
    ASSERT_EQ(image.size(), cv::Size(120, 320));
    const Eigen::MatrixXd *bands[] = {&grids.recentOrigin, &grids.recentLost, &grids.allOrigin, &grids.allLost};
    for (int b = 0; b < 4; ++b) {
        const double mx = bands[b]->maxCoeff();
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 3; ++j) {
                const float expected = mx > 0 ? static_cast<float>((*bands[b])(i, j) / mx) : 0.0f;
                // The sample is taken at row 30 of the 40-pixel cell, below the label area in rows
                // 8 to 19 that is checked at the end.
                EXPECT_FLOAT_EQ(image.at<float>(b * 80 + i * 40 + 30, j * 40 + 20), expected)
                    << "band " << b << " cell " << i << "," << j;
            }
        }
    }
    for (int rule : {80, 160, 240}) EXPECT_EQ(cv::countNonZero(image.row(rule) == 1.0f), 120) << rule;
    // The labels are white text in each band's top-left corner.
    EXPECT_GT(cv::countNonZero(image(cv::Rect(10, 80 + 8, 60, 12)) == 1.0f), 0);
}

} // namespace
