/*
 * Checks how stereo matches are judged by epipolar geometry, from the curve itself to the rejected
 * matches and the data kept for display. A pixel of the first camera becomes a ray that is sampled
 * at growing depths and projected into the second camera. A match holds if its target lies nearer
 * to the resulting polyline than a threshold scaled by the first image. Status lists for both
 * cameras decide which matches are judged and receive the rejections.
 */
#include "tracker/epipolar_check.hpp"

#include "test/tracker/frame_fixtures.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/quaternion_math.hpp"

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using test_fixtures::ConfiguredPair;
using test_fixtures::pinhole;
using tracker::TrackStatus;

const TrackStatus NONE = TrackStatus::NONE;
const TrackStatus OBSERVED = TrackStatus::OBSERVED;
const TrackStatus REGAINED = TrackStatus::REGAINED;
const TrackStatus NOT_OBSERVED = TrackStatus::NOT_OBSERVED;
const TrackStatus EPIPOLAR_REJECTED = TrackStatus::EPIPOLAR_REJECTED;

constexpr double FOCAL = 700;
// FOCAL * BASELINE = 70, so a point at 1 m has a disparity of 70 px and one at 2 m has 35 px.
constexpr double BASELINE = 0.1;

// A parallel stereo pair, the second camera BASELINE right of the first: the
// epipolar curve of a pixel is its own row, left of it.
ConfiguredPair parallelPair(int widthA, int heightA, int widthB, int heightB, double baseline = BASELINE) {
    // A camera standing to the right sees points shifted left, hence the minus sign. Camera A
    // coincides with the IMU, so B's camera matrix is also the transform from A to B.
    const Eigen::Matrix4d imuToB =
        util::rigidTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-baseline, 0, 0));
    return ConfiguredPair(pinhole(FOCAL, widthA / 2, heightA / 2, widthA, heightA),
        pinhole(FOCAL, widthB / 2, heightB / 2, widthB, heightB), Eigen::Matrix4d::Identity(), imuToB);
}

TEST(EpipolarCurveTest, SamplesTheRayAtDoublingDepthsUntilItConverges) {
    const ConfiguredPair pair = parallelPair(1280, 720, 1280, 720);
    const Eigen::Matrix4d aToB = pair.b().getCameraMatrix();
    std::vector<cv::Point2f> curve;
    // On the optical axis the disparity at depth d is FOCAL * BASELINE / d = 70 / d.
    tracker::computeEpipolarCurve({640, 360}, *pair.a().camera, *pair.b().camera, aToB, curve, 0.25f);
    // 280, 140, ... px: the steps halve until the one from 1.09 to 0.55 px falls below a pixel.
    ASSERT_EQ(curve.size(), 10u);
    // Depths run from 0.25 m to 0.25 * 2^9 = 128 m. The point that ends the sampling is kept,
    // which makes 10 points and not 9.
    for (std::size_t i = 0; i < curve.size(); ++i) {
        EXPECT_NEAR(curve[i].x, 640 - 280 / std::pow(2.0, i), 1e-3) << i;
        EXPECT_EQ(curve[i].y, 360);
    }

    // Minimum depths below 0.1 m start at 0.1 m.
    for (float minDepth : {0.05f, 0.0f, -2.0f}) {
        tracker::computeEpipolarCurve({640, 360}, *pair.a().camera, *pair.b().camera, aToB, curve, minDepth);
        ASSERT_FALSE(curve.empty());
        // 70 / 0.1 = 700 px puts the first point at x = -60: the curve is not clipped to the
        // image.
        EXPECT_NEAR(curve[0].x, 640 - 700, 1e-3) << minDepth;
    }

    // A tiny baseline converges after the second depth: 1.4 px, then 0.7 px.
    const ConfiguredPair narrow = parallelPair(1280, 720, 1280, 720, 0.001);
    tracker::computeEpipolarCurve(
        {640, 360}, *narrow.a().camera, *narrow.b().camera, narrow.b().getCameraMatrix(), curve, 0.5f);
    EXPECT_EQ(curve.size(), 2u);

    // Points that the second camera cannot see end the curve before it starts.
    const Eigen::Matrix3d turned = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // The half turn puts the ray behind the second camera. curve still holds points from the call
    // before, so an empty result also shows that the output is cleared.
    const Eigen::Matrix4d away = util::rigidTransform(turned, Eigen::Vector3d::Zero());
    tracker::computeEpipolarCurve({640, 360}, *pair.a().camera, *pair.b().camera, away, curve, 0.25f);
    EXPECT_TRUE(curve.empty());
}

// Distance is taken to the segments, not to the endless lines through them, and must be strictly
// below the limit. (-3, 4) is exactly 5 from (0, 0) and fails at 5; (12, 13) is 3.61 from (10, 10)
// and passes.
TEST(EpipolarCurveTest, NearPolylineIsStrict) {
    const std::vector<cv::Point2f> polyline = {{0, 0}, {10, 0}, {10, 10}};
    struct Case {
        cv::Point2f point;
        float distance;
        bool near;
    };
    const std::vector<Case> cases = {
        {{5, 2}, 2.0f, false},    // exactly at the distance from a segment
        {{5, 1.99f}, 2.0f, true}, // just inside
        {{-3, 4}, 5.0f, false},   // exactly at the distance from the first vertex
        {{-3, 3.9f}, 5.0f, true},
        {{13, 14}, 5.0f, false},  // beyond the last vertex, on the segment's line
        {{12, 13}, 5.0f, true},
        {{5, 5}, 4.0f, false},    // inside the corner, farther from both segments
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tracker::isNearPolyline(c.point, polyline, c.distance), c.near) << c.point << " " << c.distance;
    }
    EXPECT_TRUE(tracker::isNearPolyline({1, 1}, {{1, 1.5f}}, 1));
    // An empty polyline is near nothing, however large the distance, while a single vertex counts
    // as a point.
    EXPECT_FALSE(tracker::isNearPolyline({1, 1}, {}, 100));
}

// The default factor of 5 gives 5 px for a 720-pixel-high first image and 3.333 px for a
// 480-pixel-high one. The negative offset tests the side above the row.
TEST(EpipolarCheckTest, ThresholdScalesWithTheFirstImage) {
    struct Case {
        int widthA, heightA, widthB, heightB;
        float offset;
        bool rejected;
    };
    const std::vector<Case> cases = {
        // 720 * 5 / 720 = 5 px; exactly at it is not near.
        {1280, 720, 1280, 720, 4.99f, false},
        {1280, 720, 1280, 720, 5.0f, true},
        // 480 * 5 / 720 = 3.333 px, set by the first camera whatever the second's size.
        {640, 480, 1280, 720, 3.3f, false},
        {640, 480, 1280, 720, 3.4f, true},
        {640, 480, 640, 480, -3.4f, true},
    };
    odometry::Parameters parameters;
    std::vector<cv::Point2f> curve;
    for (const Case &c : cases) {
        const ConfiguredPair pair = parallelPair(c.widthA, c.heightA, c.widthB, c.heightB);
        const cv::Point2f source(c.widthA / 2, c.heightA / 2);
        // 40 px of disparity: 1.75 m away, between two samples of the curve.
        const cv::Point2f target(c.widthB / 2 - 40, c.heightB / 2 + c.offset);
        std::vector<TrackStatus> first = {OBSERVED}, second = {OBSERVED};
        tracker::checkEpipolarConsistency(
            {source}, {target}, pair.a(), pair.b(), first, second, curve, parameters, false, nullptr);
        const TrackStatus expected = c.rejected ? EPIPOLAR_REJECTED : OBSERVED;
        EXPECT_EQ(first[0], expected) << c.widthA << "x" << c.heightA << " offset " << c.offset;
        EXPECT_EQ(second[0], expected) << c.widthA << "x" << c.heightA << " offset " << c.offset;
    }
}

TEST(EpipolarCheckTest, OnlyObservedMatchesAreCheckedAndRejectionsAreRecorded) {
    const ConfiguredPair pair = parallelPair(640, 480, 640, 480);
    const cv::Point2f source(320, 240);
    const cv::Point2f onCurve(280, 240);
    const cv::Point2f offCurve(280, 260);
    const std::vector<cv::Point2f> sources(5, source);
    const std::vector<cv::Point2f> targets = {onCurve, offCurve, offCurve, offCurve, offCurve};
    // Read column by column with secondIn: pair 0 is on the curve and passes. Pairs 1 and 2
    // contain REGAINED, which counts as observed, and fail. Pairs 3 and 4 have a side that was not
    // seen, so they are left alone although their targets are 20 px off.
    const std::vector<TrackStatus> firstIn = {OBSERVED, REGAINED, OBSERVED, NOT_OBSERVED, OBSERVED};
    const std::vector<TrackStatus> secondIn = {OBSERVED, OBSERVED, REGAINED, OBSERVED, NONE};
    odometry::Parameters parameters;
    parameters.tracker.debugRecording = 3;
    std::vector<cv::Point2f> curve;

    // With keepFirst, rejections go to the second list only and the first keeps its values,
    // REGAINED included. The recorded data is the same in both rounds.
    for (bool keepFirst : {false, true}) {
        std::vector<TrackStatus> first = firstIn, second = secondIn;
        odometry::FrameVisualization visualization;
        tracker::checkEpipolarConsistency(
            sources, targets, pair.a(), pair.b(), first, second, curve, parameters, keepFirst, &visualization);
        const TrackStatus rejectedFirst = keepFirst ? OBSERVED : EPIPOLAR_REJECTED;
        EXPECT_EQ(first, (std::vector<TrackStatus>{OBSERVED, keepFirst ? REGAINED : EPIPOLAR_REJECTED, rejectedFirst,
                             NOT_OBSERVED, OBSERVED}));
        EXPECT_EQ(second,
            (std::vector<TrackStatus>{OBSERVED, EPIPOLAR_REJECTED, EPIPOLAR_REJECTED, OBSERVED, NONE}));
        ASSERT_EQ(visualization.epipolarCurves.size(), 2u);
        EXPECT_EQ(visualization.epipolarSourcePoints, std::vector<cv::Point2f>(2, source));
        EXPECT_EQ(visualization.epipolarTargetPoints, std::vector<cv::Point2f>(2, offCurve));
        EXPECT_FALSE(visualization.epipolarCurves[0].empty());
    }

    // Without the rejection mode nothing is recorded; with the factor off nothing is checked.
    parameters.tracker.debugRecording = 0;
    odometry::FrameVisualization visualization;
    std::vector<TrackStatus> first = firstIn, second = secondIn;
    tracker::checkEpipolarConsistency(sources, targets, pair.a(), pair.b(), first, second, curve, parameters, false,
        &visualization);
    EXPECT_TRUE(visualization.epipolarCurves.empty());
    EXPECT_EQ(second[1], EPIPOLAR_REJECTED);
    // Zero and negative factors switch the check off instead of setting a limit that no match
    // could meet.
    for (float factor : {0.0f, -1.0f}) {
        parameters.tracker.epipolarThreshold = factor;
        first = firstIn;
        second = secondIn;
        tracker::checkEpipolarConsistency(sources, targets, pair.a(), pair.b(), first, second, curve, parameters,
            false, nullptr);
        EXPECT_EQ(first, firstIn);
        EXPECT_EQ(second, secondIn);
    }
}

// With no projected point the curve is empty and the match is rejected, even though both pixels
// are the image centre. The true flag spares the first list.
TEST(EpipolarCheckTest, AMatchWithoutACurveFailsAndShortStatusListsThrow) {
    // The second camera looks the other way: no point of the ray projects.
    const Eigen::Matrix3d turned = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const ConfiguredPair pair(pinhole(FOCAL, 320, 240, 640, 480), pinhole(FOCAL, 320, 240, 640, 480),
        Eigen::Matrix4d::Identity(), util::rigidTransform(turned, Eigen::Vector3d::Zero()));
    odometry::Parameters parameters;
    std::vector<cv::Point2f> curve;
    std::vector<TrackStatus> first = {OBSERVED}, second = {OBSERVED};
    tracker::checkEpipolarConsistency(
        {{320, 240}}, {{320, 240}}, pair.a(), pair.b(), first, second, curve, parameters, true, nullptr);
    EXPECT_EQ(first[0], OBSERVED);
    EXPECT_EQ(second[0], EPIPOLAR_REJECTED);

    // An empty list cannot hold the status of the one match, so the call must throw with exactly
    // this text.
    std::vector<TrackStatus> shortList;
    EXPECT_THAT(
        [&] {
            tracker::checkEpipolarConsistency(
                {{320, 240}}, {{320, 240}}, pair.a(), pair.b(), first, shortList, curve, parameters, true, nullptr);
        },
        testing::ThrowsMessage<std::out_of_range>(testing::StrEq("invalid vector subscript")));
}

// The lists are refilled, not appended to: one old entry and three matches must end as 3, not 4.
TEST(EpipolarCheckTest, VisualizationReplacesTheListsWithTheFilteredMatches) {
    const ConfiguredPair pair = parallelPair(640, 480, 640, 480);
    odometry::FrameVisualization visualization;
    visualization.epipolarSourcePoints.push_back({1, 1});
    visualization.epipolarTargetPoints.push_back({1, 1});
    visualization.epipolarCurves.push_back({});
    const std::vector<cv::Point2f> sources = {{320, 240}, {300, 200}, {100, 100}};
    const std::vector<cv::Point2f> targets = {{310, 240}, {290, 200}, {90, 100}};

    // An empty status list means that no match is filtered out.
    tracker::visualizeEpipolarCurves(sources, targets, pair.a(), pair.b(), {}, visualization, 0.25f);
    EXPECT_EQ(visualization.epipolarSourcePoints, sources);
    EXPECT_EQ(visualization.epipolarTargetPoints, targets);
    ASSERT_EQ(visualization.epipolarCurves.size(), 3u);
    EXPECT_EQ(visualization.epipolarCurves[1][0].y, 200);

    tracker::visualizeEpipolarCurves(
        sources, targets, pair.a(), pair.b(), {NOT_OBSERVED, REGAINED, EPIPOLAR_REJECTED}, visualization, 0.25f);
    // Of the three statuses only REGAINED passes the filter, which leaves pair 1.
    EXPECT_EQ(visualization.epipolarSourcePoints, std::vector<cv::Point2f>{sources[1]});
    EXPECT_EQ(visualization.epipolarCurves.size(), 1u);
}

} // namespace
