#include "replay/replay_pacer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A clock that only moves when told to, and notes every sleep instead of sleeping.
struct ManualClock {
    double now = 100.0;
    std::vector<double> sleeps;

    ReplayClock clock() {
        ReplayClock result;
        result.now = [this] { return now; };
        result.sleepUntil = [this](double deadline) {
            sleeps.push_back(deadline - now);
            now = deadline;
        };
        return result;
    }
};

odometry::InputData framed(double t) {
    odometry::InputData record;
    record.time = t;
    record.hasFrames = true;
    return record;
}

TEST(ReplayPacerTest, SleepsOutShortDelaysAndSkipsLongGaps) {
    struct Case {
        const char *name;
        double speed;
        // Recording time of the record after the first frame at 0, and wall seconds passed meanwhile.
        double recordTime;
        double elapsed;
        double expectedDelay;
        bool expectSleep;
    };
    const Case cases[] = {
        {"due within a second", 1.0, 0.5, 0.1, 0.4, true},
        {"twice as fast", 2.0, 1.0, 0.0, 0.5, true},
        {"late record", 1.0, 0.1, 0.3, 0.0, false},
        {"thirty second gap", 1.0, 30.0, 0.0, 30.0, false},
        {"unlimited speed", -1.0, 0.5, 0.0, 0.0, false},
        {"zero speed", 0.0, 0.5, 0.0, 0.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock manual;
        ReplayPacing pacing(manual.clock());
        pacing.setSpeed(c.speed);
        EXPECT_EQ(pacing.pace(framed(0.0)), 0.0);
        manual.now += c.elapsed;
        EXPECT_NEAR(pacing.pace(framed(c.recordTime)), c.expectedDelay, 1e-9);
        if (c.expectSleep) {
            ASSERT_EQ(manual.sleeps.size(), 1u);
            EXPECT_NEAR(manual.sleeps[0], c.expectedDelay, 1e-9);
        } else {
            EXPECT_TRUE(manual.sleeps.empty());
        }
    }
}

TEST(ReplayPacerTest, GapMovesTheOriginForLaterFrames) {
    ManualClock manual;
    ReplayPacing pacing(manual.clock());
    pacing.pace(framed(10.0));
    EXPECT_NEAR(pacing.pace(framed(40.0)), 30.0, 1e-9);
    EXPECT_TRUE(manual.sleeps.empty());
    // Paced from the moved origin: 0.25 s after the frame that followed the gap.
    EXPECT_NEAR(pacing.pace(framed(40.25)), 0.25, 1e-9);
    ASSERT_EQ(manual.sleeps.size(), 1u);
}

TEST(ReplayPacerTest, RecordsWithoutFramesAreNotPaced) {
    ManualClock manual;
    ReplayPacing pacing(manual.clock());
    pacing.pace(framed(0.0));
    odometry::InputData imu;
    imu.time = 0.5;
    imu.hasGyro = true;
    EXPECT_EQ(pacing.pace(imu), 0.0);
    EXPECT_TRUE(manual.sleeps.empty());
    // The first framed record, not an earlier sample, sets the origin.
    ReplayPacing fresh(manual.clock());
    EXPECT_EQ(fresh.pace(imu), 0.0);
    EXPECT_EQ(fresh.pace(framed(5.0)), 0.0);
    EXPECT_NEAR(fresh.pace(framed(5.5)), 0.5, 1e-9);
}

TEST(ReplayPacerTest, NewSpeedRebasesAtTheNextFrame) {
    ManualClock manual;
    ReplayPacing pacing(manual.clock());
    pacing.pace(framed(0.0));
    manual.now += 1.0;
    EXPECT_NEAR(pacing.pace(framed(1.5)), 0.5, 1e-9);

    // Twice as fast from here: the next frame is the new origin and is not waited for.
    pacing.setSpeed(2.0);
    EXPECT_EQ(pacing.pace(framed(10.0)), 0.0);
    EXPECT_NEAR(pacing.pace(framed(11.0)), 0.5, 1e-9);

    pacing.setSpeed(-1.0);
    EXPECT_EQ(pacing.pace(framed(20.0)), 0.0);
    EXPECT_EQ(pacing.pace(framed(21.0)), 0.0);
    EXPECT_EQ(manual.sleeps.size(), 2u);
}

} // namespace
