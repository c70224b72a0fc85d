/*
 * Draws pose trails into small OpenCV images and checks the pixels, along with the helpers behind
 * the drawing: panel layout, grid step, time matching and alignment of trails. Trails are placed
 * in a history, drawPoseView renders them, and the tests look for exact style colours. Drawing
 * also updates the display settings kept in the history, so some tests read those back after the
 * call. The alignment helpers are tested directly on trails, without an image.
 */
#include "api/pose_view.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

namespace {

const cv::Vec3b background(153, 153, 153);
const cv::Vec3b rule(50, 50, 50);

vexolan::Pose poseAt(double t, double x, double y, double z = 0) {
    vexolan::Pose pose;
    pose.time = t;
    pose.position = {x, y, z};
    pose.orientation = {0, 0, 0, 1};
    return pose;
}

TEST(PoseViewTest, TheDefaultTargetHasATopPanelAndTwoBottomPanelsWithRules) {
    // The arguments are width and height, whereas cv::Mat below takes rows first. For 500 x 1000
    // the top panel is a 500 pixel square, and the bottom pair starts at row 666 and takes the
    // remaining 334 rows.
    const std::vector<cv::Rect> panels = api::poseViewPanels(500, 1000);
    EXPECT_EQ(panels[0], cv::Rect(0, 0, 500, 500));
    EXPECT_EQ(panels[1], cv::Rect(0, 666, 250, 334));
    EXPECT_EQ(panels[2], cv::Rect(250, 666, 250, 334));

    // Before any output and without trails: background and rules only.
    const auto history = api::PoseHistoryHandler::build();
    // The odd fill colour exposes pixels that the drawing leaves untouched: they would fail the
    // final count.
    cv::Mat target(1000, 500, CV_8UC3, cv::Scalar(1, 2, 3));
    api::drawPoseView(target, nullptr, *history, 0);
    EXPECT_EQ(target.at<cv::Vec3b>(10, 10), background);
    EXPECT_EQ(target.at<cv::Vec3b>(666, 100), rule);
    EXPECT_EQ(target.at<cv::Vec3b>(900, 250), rule);
    EXPECT_EQ(target.at<cv::Vec3b>(600, 250), background) << "the band between the panels stays empty";
    // reshape(1) turns the three channels into separate columns, as countNonZero needs a single
    // channel. Every byte must then be 153 or 50.
    EXPECT_EQ(cv::countNonZero((target.reshape(1) != 153) & (target.reshape(1) != 50)), 0);
}

TEST(PoseViewTest, TheOwnTrailIsDrawnInEachPanelBeforeAnyOutput) {
    const auto history = api::PoseHistoryHandler::build();
    std::vector<vexolan::Pose> own;
    // The trail moves along x, y and z, so it shows as a line and not a dot in whichever plane a
    // panel displays.
    for (int i = 0; i <= 20; ++i) own.push_back(poseAt(0.1 * i, 0.5 * i, 0.2 * i, 0.1 * i));
    history->setTrail(0, own);
    cv::Mat target(1000, 500, CV_8UC3);
    api::drawPoseView(target, nullptr, *history, 0);
    // "Our" is red: blue, green, red = 0, 0, 255.
    for (const cv::Rect &panel : api::poseViewPanels(500, 1000)) {
        cv::Mat red;
        // Equal lower and upper bounds select exactly this colour; blended edge pixels do not
        // count.
        cv::inRange(target(panel), cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
        EXPECT_GT(cv::countNonZero(red), 10) << panel;
    }
    // Panels smaller than their margins are skipped.
    cv::Mat tiny(60, 30, CV_8UC3);
    api::drawPoseView(tiny, nullptr, *history, 0);
    cv::Mat red;
    cv::inRange(tiny, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
    EXPECT_EQ(cv::countNonZero(red), 0);
}

TEST(PoseViewTest, TheScaleBarIsLabelledFromTenMetresOn) {
    struct Case {
        double extent;
        double step;
    };
    // Steps are powers of ten, at least 1, and the next one is taken once the extent exceeds
    // eleven steps: 11 still gives 1, 11.5 gives 10. For 2e4, eleven steps of 1000 are too short,
    // so the step is 10000.
    for (const Case c : {Case{0.5, 1}, Case{11, 1}, Case{11.5, 10}, Case{110, 10}, Case{110.5, 100}, Case{2e4, 10000}})
        EXPECT_EQ(api::trailGridStep(c.extent), c.step) << c.extent;

    const auto history = api::PoseHistoryHandler::build();
    const api::PoseTrailDisplaySettings settings = history->getDisplaySettings();
    api::PoseTrails trails;
    // Indexing creates an empty trail for each style, so no trail strokes can be mistaken for the
    // label.
    for (const auto &entry : settings.styles) trails[entry.first];
    for (const double extent : {11.0, 11.5}) {
        api::TrailBounds bounds;
        bounds.valid = true;
        bounds.xMax = extent;
        bounds.yMax = 1;
        bounds.followSize = 3;
        cv::Mat panel(500, 500, CV_8UC3, cv::Scalar(153, 153, 153));
        api::drawTrailPanel(bounds, settings, trails, panel, nullptr, 0, 1, false, 0);
        // The label starts at the bar's column, its baseline at the panel's middle row.
        cv::Mat text;
        // The window is 20 columns by 12 rows and ends at row 249, just above the baseline. An
        // extent of 11 has step 1 and no label; 11.5 has step 10 and gets one.
        cv::inRange(panel(cv::Rect(462, 238, 20, 12)), cv::Scalar(0, 0, 0), cv::Scalar(0, 0, 0), text);
        EXPECT_EQ(cv::countNonZero(text) > 0, extent > 11) << extent;
    }
}

TEST(PoseViewTest, AlignmentStartsOnceTheOwnTrailHasMovedAMetreOrFiveSeconds) {
    struct Case {
        double distance;
        double seconds;
        bool aligned;
    };
    // Either condition is enough, and five seconds exactly is not yet enough.
    for (const Case c : {Case{0.9, 4, false}, Case{1.1, 4, true}, Case{0, 5.5, true}, Case{0, 5, false}}) {
        const auto history = api::PoseHistoryHandler::build();
        history->setTrail(0, {poseAt(10, 0, 0), poseAt(10 + c.seconds, c.distance, 0)});
        cv::Mat target(1000, 500, CV_8UC3);
        api::drawPoseView(target, nullptr, *history, 0);
        // The drawing stores its decision in the history, so the settings must be fetched after
        // it. The own trail is marked secondary and stays enabled in all four cases.
        const api::PoseTrailDisplaySettings settings = history->getDisplaySettings();
        EXPECT_EQ(settings.viewFlag, c.aligned) << c.distance << " m in " << c.seconds << " s";
        EXPECT_TRUE(settings.styles.at(0).secondary);
        EXPECT_TRUE(settings.styles.at(0).enabled);
    }
}

TEST(PoseViewTest, AYawedAndShiftedTrailIsAlignedBackOntoTheReference) {
    std::vector<vexolan::Pose> reference;
    // The path bends and climbs over 9.8 seconds, so both the yaw and the shift along all three
    // axes show in the positions.
    for (int i = 0; i < 50; ++i) {
        const double t = 0.2 * i;
        reference.push_back(poseAt(t, 3 * std::cos(0.3 * t) + t, 2 * std::sin(0.5 * t), 0.1 * t));
    }
    const Eigen::AngleAxisd yaw(0.7, Eigen::Vector3d::UnitZ());
    const Eigen::Vector3d shift(5, -3, 2);
    std::vector<vexolan::Pose> moved = reference;
    for (vexolan::Pose &pose : moved) {
        const Eigen::Vector3d p = yaw * Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z) + shift;
        pose.position = {p.x(), p.y(), p.z()};
        // The reference poses have identity orientation, so the turned ones have the yaw itself.
        const Eigen::Quaterniond q(yaw);
        pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    }
    api::PoseTrails trails = {{1, reference}, {5, moved}};
    api::TrailAlignment alignment;
    alignment.referenceType = 1;
    alignment.types = {1, 5};
    api::alignTrails(trails, alignment);
    const std::vector<vexolan::Pose> &aligned = trails.at(5);
    for (std::size_t i = 0; i < reference.size(); ++i) {
        EXPECT_NEAR(aligned[i].position.x, reference[i].position.x, 1e-9) << i;
        EXPECT_NEAR(aligned[i].position.y, reference[i].position.y, 1e-9) << i;
        EXPECT_NEAR(aligned[i].position.z, reference[i].position.z, 1e-9) << i;
        // A w of 1 or -1 is the identity rotation, as q and -q are equivalent. The alignment must
        // therefore turn the orientations back as well as the positions.
        EXPECT_NEAR(std::abs(aligned[i].orientation.w), 1.0, 1e-9) << i;
    }
    EXPECT_EQ(trails.at(1).front().position.x, reference.front().position.x);
}

TEST(PoseViewTest, PairsCoverOnlyTheCommonTimeSpan) {
    const std::vector<vexolan::Pose> reference = {poseAt(0, 0, 0), poseAt(1, 1, 0), poseAt(2, 2, 0), poseAt(3, 3, 0)};
    const std::vector<vexolan::Pose> other = {poseAt(0.5, 10, 0), poseAt(1.5, 11, 0), poseAt(2.9, 12, 0)};
    // The common span is 0.5 to 2.9, which leaves the reference poses at 1 and 2. Their partners
    // are the next poses in time, neither the nearest nor an interpolation: time 2 is paired with
    // 2.9 (x = 12) although 1.5 is closer.
    const auto [first, second] = api::matchTrailPositions(reference, other);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].x(), 1);
    EXPECT_EQ(second[0].x(), 11);
    EXPECT_EQ(first[1].x(), 2);
    EXPECT_EQ(second[1].x(), 12);
}

TEST(PoseViewTest, WithTheAlignedOwnTrailAndRtkFixesTheOwnTrailIsHiddenForTheDrawing) {
    const auto history = api::PoseHistoryHandler::build();
    std::vector<vexolan::Pose> own, enu, rtk;
    // The three trails take steps of equal length in different directions, so a yaw can lay them
    // over one another. The own trail covers more than a metre, which starts the alignment.
    for (int i = 0; i <= 40; ++i) {
        const double t = 0.25 * i;
        own.push_back(poseAt(t, 0.3 * i, 0.1 * i));
        enu.push_back(poseAt(t, 0.1 * i, 0.3 * i));
        vexolan::Pose fix = poseAt(t, -0.1 * i, 0.3 * i);
        // An all-zero quaternion marks a fix without orientation, as the history stores GNSS
        // fixes.
        fix.orientation = {0, 0, 0, 0};
        rtk.push_back(fix);
    }
    history->setTrail(0, own);
    history->setTrail(2, enu);
    history->setTrail(8, rtk);
    cv::Mat target(1000, 500, CV_8UC3);
    api::drawPoseView(target, nullptr, *history, 0);
    cv::Mat red;
    cv::inRange(target, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
    EXPECT_EQ(cv::countNonZero(red), 0) << "the own trail is not drawn";
    cv::Mat white;
    cv::inRange(target, cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), white);
    EXPECT_GT(cv::countNonZero(white), 20) << "the RTK trail is";
    const api::PoseTrailDisplaySettings settings = history->getDisplaySettings();
    EXPECT_TRUE(settings.styles.at(0).enabled) << "only for this drawing";
    EXPECT_TRUE(settings.viewFlag);
    EXPECT_TRUE(settings.styles.at(8).secondary);
}

} // namespace
