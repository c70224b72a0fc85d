/*
 * Feeds synthetic track counts to the tracking quality estimator and checks which state it reports
 * and when that state changes. The fixture numbers the frames and stamps them 1/30 s apart; the
 * tests read back the state name, the status code and isTracking. Expected frame counts follow
 * from two sliding windows of ratings, with the default parameters a short one of 9 frames and a
 * long one of 60. Parameters have to be set before build, which sizes the windows.
 */
#include "odometry/tracking_quality.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/parameters.hpp"

namespace {

// Attempted and applied track updates of one frame, in that order.
constexpr int GOOD[2] = {5, 5};
constexpr int BAD[2] = {5, 0};

// An estimator fed one update frame per 1/30 s.
struct QualityFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::TrackingQualityEstimator> estimator;
    int frame = 0;

    void build() { estimator = odometry::TrackingQualityEstimator::build(parameters); }

    void feed(const int counts[2], int frames, bool forceGood = false) {
        for (int i = 0; i < frames; ++i) estimator->update(forceGood, counts, frame++ / 30.0);
    }

    std::string state() const { return estimator->getStateName(); }
};

// After one bad and 8 good frames the bad one still sits in the 9-frame short window; the ninth
// good frame pushes it out.
TEST_F(QualityFixture, NineGoodFramesLeaveInitEightOfNineDoNot) {
    build();
    feed(BAD, 1);
    feed(GOOD, 8);
    EXPECT_EQ(state(), "INIT");
    EXPECT_EQ(estimator->getTrackingStatus(), 0);
    feed(GOOD, 1);
    EXPECT_EQ(state(), "");
    EXPECT_EQ(estimator->getTrackingStatus(), 2);
    EXPECT_TRUE(estimator->isTracking());
}

TEST_F(QualityFixture, WindowsFollowTheFrameRateAndStride) {
    struct Case {
        double fps;
        int stride;
        int framesToLeaveInit;
    };
    // The short window holds fps / stride x 0.3 s frames; all must be good.
    for (const Case c : {Case{-1, 1, 9}, Case{0, 1, 9}, Case{60, 1, 18}, Case{60, 2, 9}, Case{10, 1, 3}}) {
        SCOPED_TRACE(c.fps);
        parameters.tracker.targetFrameRate = c.fps;
        parameters.odometry.frameStride = c.stride;
        build();
        // The timestamps stay 1/30 s apart in all cases, so the expected count depends on the
        // parameters alone, such as 60 / 2 x 0.3 = 9.
        frame = 0;
        feed(GOOD, c.framesToLeaveInit - 1);
        EXPECT_EQ(state(), "INIT");
        feed(GOOD, 1);
        EXPECT_EQ(state(), "");
    }
}

TEST_F(QualityFixture, FirstUpdateNeverLeavesInit) {
    parameters.odometry.trackingQualityShortWindow = 0.01f;
    build();
    feed(GOOD, 1);
    EXPECT_EQ(state(), "INIT");
    feed(GOOD, 1);
    EXPECT_EQ(state(), "");
}

TEST_F(QualityFixture, GoodFrameNeedsEnoughAppliedAndFewFailedTracks) {
    struct Case {
        int attempted, applied;
        bool forceGood;
        bool good;
    };
    // With 4 applied, 3 failures (7 - 4) still pass and 4 failures (8 - 4) do not; forceGood
    // overrides the counts.
    const Case cases[] = {
        {5, 4, false, true}, {5, 3, false, false}, {8, 4, false, false}, {7, 4, false, true}, {0, 0, true, true}};
    parameters.odometry.trackingQualityShortWindow = 0.01f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attempted * 10 + c.applied);
        build();
        // The first update cannot leave INIT, so a bad frame uses it up and the next frame alone
        // decides.
        feed(BAD, 1);
        const int counts[2] = {c.attempted, c.applied};
        feed(counts, 1, c.forceGood);
        EXPECT_EQ(estimator->isTracking(), c.good);
    }
}

TEST_F(QualityFixture, TrackingDegradesThenIsLostAndRecoversOnlyWithAGoodLongWindow) {
    build();
    feed(GOOD, 60);
    ASSERT_EQ(state(), "");
    feed(BAD, 13);  // long mean 47 / 60 < 0.8
    EXPECT_EQ(state(), "DEGRADED");
    EXPECT_EQ(estimator->getTrackingStatus(), 2);
    EXPECT_FALSE(estimator->isTracking());
    feed(BAD, 45);  // 2 / 60 < 0.05
    EXPECT_EQ(state(), "LOST");
    EXPECT_EQ(estimator->getTrackingStatus(), 3);
    // A short window of good frames is not enough while the long mean is below 0.8.
    feed(GOOD, 9);
    // The long window now holds 9 good of 60, a mean of 0.15.
    EXPECT_EQ(state(), "LOST");
    feed(GOOD, 38);  // 47 good of 60, 0.783
    EXPECT_EQ(state(), "LOST");
    feed(GOOD, 1);  // 48 of 60
    EXPECT_EQ(state(), "");
}

TEST_F(QualityFixture, TrackingFallsStraightToLost) {
    parameters.odometry.trackingQualityLostThreshold = 0.5f;
    build();
    feed(GOOD, 9);
    ASSERT_EQ(state(), "");
    // The long window decides once more than half full: 9 good of 31.
    feed(BAD, 21);
    // 30 ratings are exactly half of 60, so the long window has no say yet, although the last 9
    // frames were all bad.
    EXPECT_EQ(state(), "");
    feed(BAD, 1);
    EXPECT_EQ(state(), "LOST");
}

TEST_F(QualityFixture, InitWaitsForTheLongWindowOnceItIsMoreThanHalfFull) {
    build();
    feed(BAD, 40);
    feed(GOOD, 9);
    // The long window holds 49 ratings with 9 good, a mean of 0.18, which blocks the exit that the
    // good short window would allow.
    EXPECT_EQ(state(), "INIT");
    feed(GOOD, 39);  // 48 good of 60
    EXPECT_EQ(state(), "");
}

TEST(QualityWindow, MeanIsTheGoodShareOfTheStoredRatings) {
    odometry::QualityWindow window(3);
    EXPECT_EQ(window.mean(), 0.0f);
    window.push(1.0f);
    EXPECT_EQ(window.mean(), 1.0f);
    // Four pushes into three slots drop the first 1.0 and leave 0, 0, 1.
    for (float r : {0.0f, 0.0f, 1.0f}) window.push(r);
    EXPECT_EQ(window.getCount(), 3u);
    EXPECT_FLOAT_EQ(window.mean(), 1.0f / 3);
    EXPECT_DEATH(odometry::QualityWindow(0), "x:168");
}

TEST(QualityWindow, StrideBelowOneIsRefused) {
    odometry::Parameters parameters;
    parameters.odometry.frameStride = 0;
    EXPECT_DEATH(odometry::TrackingQualityEstimator::build(parameters), "frameStride must be at least 1");
}

} // namespace
