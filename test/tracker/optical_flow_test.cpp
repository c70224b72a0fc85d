/*
 * Checks point tracking between two image pyramids: accuracy for known shifts, the status given at
 * and beyond the image border, empty and failing input, and which parameter values a call reads.
 * The tests build their pyramids and flows from the fixture's parameters, and a flow keeps
 * following later changes to that object, which the iteration test relies on. The fixture's output
 * vector of positions doubles as input when a call asks for initial guesses. A separate table test
 * covers the bounds predicate on its own.
 */
#include "tracker/optical_flow.hpp"

#include "test/tracker/synthetic_images.hpp"
#include "tracker/image_bounds.hpp"
#include "tracker/image_pyramid.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using tracker::TrackStatus;

// These have to stay constant expressions: braces such as {WIDTH, 60.0f} turn an int into a float,
// which list initialization accepts only for a constant that float can hold.
constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;

// A pyramid without levels, which no factory makes.
struct EmptyPyramid : tracker::ImagePyramid {
    const std::vector<cv::Mat> &levels() const override { return entries; }
    std::vector<cv::Mat> entries;
};

class OpticalFlowTest : public ::testing::Test {
protected:
    odometry::TrackerParameters parameters;
    // Built from parameters, so it must be declared after it: members are initialized in
    // declaration order.
    std::unique_ptr<tracker::ImagePyramid::Factory> factory = tracker::ImagePyramid::Factory::build(parameters);
    std::vector<cv::Point2f> nextPoints;
    std::vector<TrackStatus> status;
};

// Takes a copy because nth_element reorders it. The input must not be empty; for an even count
// this is the upper middle value, for example the third smallest of four.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

TEST_F(OpticalFlowTest, FollowsAKnownSubPixelShift) {
    const cv::Point2f shifts[] = {{0.37f, -0.61f}, {3.7f, -2.2f}, {-6.25f, 4.5f}};
    std::vector<cv::Point2f> previousPoints;
    // Gives 14 rows of 15 points, 210 in all. The 20 pixel margin keeps the targets inside for
    // each shift: the leftmost point, at 20.25, moves to 14 under the shift of -6.25.
    for (int y = 20; y < HEIGHT - 20; y += 6) {
        for (int x = 20; x < WIDTH - 20; x += 8) previousPoints.emplace_back(x + 0.25f, y + 0.5f);
    }
    ASSERT_GE(previousPoints.size(), 200u);
    auto flow = tracker::OpticalFlow::build(parameters);
    const auto previous = factory->create(test::smoothTexture(WIDTH, HEIGHT));
    for (const cv::Point2f &shift : shifts) {
        SCOPED_TRACE(shift);
        const auto next = factory->create(test::smoothTexture(WIDTH, HEIGHT, shift.x, shift.y));
        flow->track(*previous, *next, previousPoints, nextPoints, status, false, 0);
        ASSERT_EQ(nextPoints.size(), previousPoints.size());
        ASSERT_EQ(status.size(), previousPoints.size());
        std::vector<double> errors;
        for (std::size_t i = 0; i < previousPoints.size(); ++i) {
            EXPECT_EQ(status[i], TrackStatus::OBSERVED);
            const cv::Point2f error = nextPoints[i] - (previousPoints[i] + shift);
            errors.push_back(std::hypot(error.x, error.y));
        }
        // The median lets a few points be less accurate, while the loop above still demands
        // OBSERVED for each of them.
        EXPECT_LT(median(errors), 0.05);
    }
}

TEST_F(OpticalFlowTest, PositionOnOrPastTheFarEdgeIsOutside) {
    // Between identical images every point stays exactly where it is, so the
    // edge positions are met exactly.
    const auto pyramid = factory->create(test::smoothTexture(WIDTH, HEIGHT));
    const std::vector<cv::Point2f> points = {{0.0f, 60.0f}, {WIDTH, 60.0f}, {80.0f, 0.0f}, {80.0f, HEIGHT},
        {WIDTH - 0.5f, 60.0f}, {80.0f, HEIGHT - 0.5f}};
    auto flow = tracker::OpticalFlow::build(parameters);
    flow->track(*pyramid, *pyramid, points, nextPoints, status, false, 0);
    ASSERT_EQ(nextPoints.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(nextPoints[i], points[i]) << i;
    }
    // The image covers 0 up to but not including its size: x = 0 and x = 159.5 are inside, x = 160
    // is not. A point found outside still reports its position.
    EXPECT_EQ(status, (std::vector<TrackStatus>{TrackStatus::OBSERVED, TrackStatus::OUTSIDE_IMAGE,
                          TrackStatus::OBSERVED, TrackStatus::OUTSIDE_IMAGE, TrackStatus::OBSERVED,
                          TrackStatus::OBSERVED}));
}

TEST_F(OpticalFlowTest, LostPointOutsideTheImageIsOutsideNotMerelyLost) {
    // Nothing to track on a flat image: every point is lost where its initial guess put it.
    const auto flat = factory->create(cv::Mat(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(90)));
    const std::vector<cv::Point2f> previousPoints(4, cv::Point2f(40.0f, 40.0f));
    // These are the initial guesses, read because the call passes true. The last one holds a
    // negative zero, which compares equal to zero and so counts as inside.
    nextPoints = {{-1.0f, 40.0f}, {40.0f, 40.0f}, {40.0f, HEIGHT}, {-0.0f, 0.0f}};
    auto flow = tracker::OpticalFlow::build(parameters);
    flow->track(*flat, *flat, previousPoints, nextPoints, status, true, 0);
    EXPECT_EQ(status, (std::vector<TrackStatus>{TrackStatus::OUTSIDE_IMAGE, TrackStatus::NOT_OBSERVED,
                          TrackStatus::OUTSIDE_IMAGE, TrackStatus::NOT_OBSERVED}));
}

TEST_F(OpticalFlowTest, NoPointsEmptiesTheOutputs) {
    const auto pyramid = factory->create(test::smoothTexture(WIDTH, HEIGHT));
    // Stale entries in both outputs show that a call without points clears them instead of
    // returning early with old results.
    nextPoints = {{1.0f, 2.0f}};
    status = {TrackStatus::OBSERVED};
    tracker::OpticalFlow::build(parameters)->track(*pyramid, *pyramid, {}, nextPoints, status, false, 0);
    EXPECT_TRUE(nextPoints.empty());
    EXPECT_TRUE(status.empty());
}

TEST_F(OpticalFlowTest, NextPyramidWithoutLevelsThrowsBeforeWriting) {
    const auto pyramid = factory->create(test::smoothTexture(WIDTH, HEIGHT));
    const EmptyPyramid empty;
    // One point is passed and one entry is already here, so resizing would go unnoticed by the
    // size check; the REGAINED value is what reveals a write.
    status = {TrackStatus::REGAINED};
    nextPoints = {{1.0f, 2.0f}};
    auto flow = tracker::OpticalFlow::build(parameters);
    try {
        flow->track(*pyramid, empty, {{10.0f, 10.0f}}, nextPoints, status, false, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    EXPECT_EQ(status, std::vector<TrackStatus>{TrackStatus::REGAINED});
    EXPECT_EQ(nextPoints.size(), 1u);
}

TEST_F(OpticalFlowTest, IterationOverrideUsesTheGroupAsBuilt) {
    const auto previous = factory->create(test::smoothTexture(WIDTH, HEIGHT));
    const auto next = factory->create(test::smoothTexture(WIDTH, HEIGHT, 3.7, -2.2));
    const std::vector<cv::Point2f> previousPoints = {{50.25f, 40.5f}, {90.0f, 70.0f}, {120.5f, 30.25f}};
    auto flow = tracker::OpticalFlow::build(parameters);

    // What a flow built with one iteration finds: short of the answer.
    odometry::TrackerParameters oneIteration = parameters;
    // Changes a copy, so the flow built above keeps its own count.
    oneIteration.flowMaxIterations = 1;
    std::vector<cv::Point2f> expected;
    tracker::OpticalFlow::build(oneIteration)->track(*previous, *next, previousPoints, expected, status, false, 0);

    // A window larger than the pyramids were padded for makes OpenCV refuse, so
    // this shows which group each call reads.
    parameters.flowWindow = 31;
    // Succeeds although the live window is now 31: an override of 1 works with the window from
    // build time. The results must equal the one-iteration flow's exactly.
    flow->track(*previous, *next, previousPoints, nextPoints, status, false, 1);
    EXPECT_EQ(nextPoints, expected);
    // An override of -1 reads the live group just as 0 does, so here the window of 31 takes effect
    // and OpenCV throws.
    EXPECT_THROW(flow->track(*previous, *next, previousPoints, nextPoints, status, false, -1), cv::Exception);

    // Without an override the live iteration count holds, not the last override.
    parameters.flowWindow = 11;
    parameters.flowMaxIterations = 20;
    flow->track(*previous, *next, previousPoints, nextPoints, status, false, 0);
    for (std::size_t i = 0; i < previousPoints.size(); ++i) {
        EXPECT_NE(nextPoints[i], expected[i]) << i;
        EXPECT_NEAR(nextPoints[i].x, previousPoints[i].x + 3.7f, 0.05f) << i;
        EXPECT_NEAR(nextPoints[i].y, previousPoints[i].y - 2.2f, 0.05f) << i;
    }
}

TEST(ImageBoundsTest, HalfOpenRangeAndNoNonFiniteCoordinate) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // -0.2 would pass a check that first truncates to int, since it becomes 0. NaN compares false
    // with everything, so it would pass a check that only rejects x < 0 or x >= width.
    const struct {
        cv::Point2f point;
        bool inside;
    } cases[] = {
        {{0.0f, 0.0f}, true},
        {{WIDTH - 0.001f, HEIGHT - 0.001f}, true},
        {{-0.2f, 5.0f}, false},
        {{5.0f, -0.2f}, false},
        {{WIDTH, 5.0f}, false},
        {{5.0f, HEIGHT}, false},
        {{nan, 5.0f}, false},
        {{5.0f, nan}, false},
        {{inf, 5.0f}, false},
        {{5.0f, -inf}, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tracker::isInsideImage(c.point, WIDTH, HEIGHT), c.inside) << c.point;
    }
}

} // namespace
