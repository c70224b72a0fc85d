/*
 * Drives a filter that holds back sudden IMU changes, and a queue that pairs gyroscope samples,
 * the leaders, with accelerometer samples, the followers. Both are used the same way: samples go
 * in through add calls and come out through pop until it returns false. The expected results are
 * mostly lists of the times that came out. What a pop yields depends on what was added and popped
 * before it, so the order of calls within a test is part of what it checks.
 */
#include "odometry/imu_pairing.hpp"
#include "odometry/imu_spike_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/parameters.hpp"

namespace {

// Sample k is added at time k with value (x_k, 0, 0); after each add the test
// pops everything and notes the times that came out.
std::vector<std::vector<int>> runSpikeFilter(double threshold, std::size_t hold, const std::vector<double> &xs) {
    auto filter = odometry::ImuAnomalyFilter::build(threshold, hold);
    std::vector<std::vector<int>> popped;
    for (std::size_t k = 0; k < xs.size(); ++k) {
        filter->add(double(k), Eigen::Vector3d(xs[k], 0, 0));
        // The row is added even if nothing comes out, so an empty row in the expected result shows
        // that the sample was held.
        popped.emplace_back();
        double t = -1;
        Eigen::Vector3d value;
        while (filter->pop(t, value)) {
            // The time doubles as the index into xs, which ties a popped value to the sample it
            // was added with.
            EXPECT_EQ(value.x(), xs[std::size_t(t)]) << "a sample left with another sample's value";
            popped.back().push_back(int(t));
        }
    }
    return popped;
}

// With threshold 0.5 and hold count 2, up to two samples that differ from the reference wait. A
// sample back near the reference drops them: for 0, 5, 5, 0 samples 1 and 2 never leave and 3
// does. A third deviating sample releases all three at once.
TEST(ImuSpikeFilterTest, SpikesVanishAndConfirmedJumpsPass) {
    struct Case {
        const char *name;
        double threshold;
        std::size_t hold;
        std::vector<double> xs;
        std::vector<std::vector<int>> popped;
    };
    const std::vector<Case> cases = {
        {"one-sample spike", 0.5, 2, {0, 5, 0}, {{0}, {}, {2}}},
        {"two-sample spike", 0.5, 2, {0, 5, 5, 0}, {{0}, {}, {}, {3}}},
        // The jump is believed at its third sample; the reference then moves to
        // it, so 5.2 is normal and a return to 0 is a new suspicious change.
        {"confirmed jump", 0.5, 2, {0, 5, 5, 5, 5.2, 0}, {{0}, {}, {}, {1, 2, 3}, {4}, {}}},
        {"change of exactly the threshold", 0.5, 2, {0, 0.5, 0}, {{0}, {1}, {2}}},
        {"hold count 0 accepts all", 0.5, 0, {0, 5, 0}, {{0}, {1}, {2}}},
        {"first sample is the reference", 0.5, 2, {7, 7.1}, {{0}, {1}}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(runSpikeFilter(c.threshold, c.hold, c.xs), c.popped) << c.name;
    }
}

TEST(ImuSpikeFilterTest, HeldSampleBlocksOlderAcceptedOnes) {
    auto filter = odometry::ImuAnomalyFilter::build(0.5, 2);
    // These two stay unpopped on purpose: runSpikeFilter empties the filter after each add, so it
    // cannot show accepted samples waiting when a later one is held.
    filter->add(0, Eigen::Vector3d::Zero());
    filter->add(1, Eigen::Vector3d::Zero());
    filter->add(2, Eigen::Vector3d(0, 0, 9));
    double t = -1;
    Eigen::Vector3d value;
    EXPECT_FALSE(filter->pop(t, value)) << "accepted samples must not overtake a held one";
    // Back at the reference, this sample discards the one at time 2 and so unblocks those at 0 and
    // 1.
    filter->add(3, Eigen::Vector3d::Zero());
    std::vector<double> times;
    while (filter->pop(t, value)) times.push_back(t);
    EXPECT_EQ(times, (std::vector<double>{0, 1, 3}));
}

class ImuPairingTest : public ::testing::Test {
protected:
    std::unique_ptr<odometry::ImuSampleSync> build(unsigned leaderMinimum) {
        parameters.odometry.imuPairingQueueSize = leaderMinimum;
        return odometry::ImuSampleSync::build(parameters);
    }
    // The accelerometer time of every pair that can be popped now, by pair time.
    static std::vector<std::pair<double, double>> popAll(odometry::ImuSampleSync &pairing) {
        std::vector<std::pair<double, double>> pairs;
        odometry::ImuPair pair;
        while (pairing.pop(pair)) pairs.emplace_back(pair.time, pair.accelerometerTime);
        return pairs;
    }
    // Three different multiples of the time make a sample with the wrong time or swapped axes
    // compare unequal, except at time 0.
    static Eigen::Vector3d value(double t) { return Eigen::Vector3d(t, 2 * t, 3 * t); }

    odometry::Parameters parameters;
};

TEST_F(ImuPairingTest, WaitsForTheLeaderMinimum) {
    auto pairing = build(15);
    // The follower at 20 lies beyond all leaders, so only the leader minimum can hold back a pair
    // here.
    for (double t : {0.0, 1.0, 20.0}) pairing->addFollower(t, value(t));
    for (int i = 0; i < 14; ++i) pairing->addLeader(0.1 * i, value(0.1 * i));
    EXPECT_TRUE(popAll(*pairing).empty());
    pairing->addLeader(1.4, value(1.4));
    odometry::ImuPair pair;
    ASSERT_TRUE(pairing->pop(pair));
    EXPECT_EQ(pair.time, 0.0);
    EXPECT_EQ(pair.gyroscope, value(0.0));
    EXPECT_EQ(pair.accelerometerTime, 0.0);
    EXPECT_EQ(pair.accelerometer, value(0.0));
    // The pop took the queue from 15 leaders to 14, below the minimum again.
    EXPECT_FALSE(pairing->pop(pair)) << "14 gyroscope samples are left";
}

TEST_F(ImuPairingTest, TakesTheNearestAccelerometerSample) {
    // A tie goes to the earlier sample, which stays queued for the next gyroscope sample.
    auto pairing = build(1);
    // Both times are exactly 0.25 away from 0.5 in binary, so the tie is real and not decided by
    // rounding.
    pairing->addFollower(0.25, value(0.25));
    pairing->addFollower(0.75, value(0.75));
    pairing->addLeader(0.5, value(0.5));
    EXPECT_EQ(popAll(*pairing), (std::vector<std::pair<double, double>>{{0.5, 0.25}}));
    pairing->addLeader(0.5, value(0.5));
    EXPECT_EQ(popAll(*pairing), (std::vector<std::pair<double, double>>{{0.5, 0.25}}));

    pairing = build(1);
    pairing->addFollower(0.25, value(0.25));
    pairing->addFollower(0.625, value(0.625));
    pairing->addLeader(0.5, value(0.5));
    odometry::ImuPair pair;
    ASSERT_TRUE(pairing->pop(pair));
    EXPECT_EQ(pair.accelerometerTime, 0.625);
    EXPECT_EQ(pair.accelerometer, value(0.625));
}

TEST_F(ImuPairingTest, ConsumesAccelerometerSamplesBeforeTheLastOneBeforeTheGyroscope) {
    auto pairing = build(1);
    // Added out of order on purpose. For the leader at 0.5, 0.375 is 0.125 away and 0.875 is 0.375
    // away.
    for (double t : {0.25, 0.125, 0.375, 0.875}) pairing->addFollower(t, value(t));
    pairing->addLeader(0.5, value(0.5));
    EXPECT_EQ(popAll(*pairing), (std::vector<std::pair<double, double>>{{0.5, 0.375}}));
    // A late gyroscope sample finds 0.125 and 0.25 gone and 0.375 still there.
    pairing->addLeader(0.25, value(0.25));
    EXPECT_EQ(popAll(*pairing), (std::vector<std::pair<double, double>>{{0.25, 0.375}}));
}

TEST_F(ImuPairingTest, GyroscopeAheadOfAccelerometerWaitsAndLeadersPairInTimeOrder) {
    auto pairing = build(2);
    pairing->addFollower(0.125, value(0.125));
    pairing->addFollower(0.25, value(0.25));
    pairing->addLeader(0.625, value(0.625));
    // Two leaders meet the minimum, and the later-added 0.5 must still be paired first.
    pairing->addLeader(0.5, value(0.5));
    EXPECT_TRUE(popAll(*pairing).empty()) << "no accelerometer sample reaches 0.5 yet";
    pairing->addFollower(0.5625, value(0.5625));
    pairing->addLeader(0.75, value(0.75));
    // Two leaders remain, enough for the minimum, but 0.625 has to wait because the newest
    // follower is at 0.5625.
    EXPECT_EQ(popAll(*pairing), (std::vector<std::pair<double, double>>{{0.5, 0.5625}}));
    pairing->addFollower(1.0, value(1.0));
    pairing->addLeader(1.0, value(1.0));
    // For 0.75 the follower at 0.5625 is 0.1875 away and the one at 1.0 is 0.25 away. The leader
    // at 1.0 stays, being alone below the minimum of 2.
    EXPECT_EQ(popAll(*pairing), (std::vector<std::pair<double, double>>{{0.625, 0.5625}, {0.75, 0.5625}}));
}

TEST_F(ImuPairingTest, LeaderMinimumZeroNeedsAGyroscopeSample) {
    auto pairing = build(0);
    pairing->addFollower(0.0, value(0.0));
    pairing->addFollower(1.0, value(1.0));
    // A minimum of 0 is met by an empty leader queue, so pop has to check for a leader separately.
    EXPECT_TRUE(popAll(*pairing).empty());
    pairing->addLeader(0.0, value(0.0));
    EXPECT_EQ(popAll(*pairing), (std::vector<std::pair<double, double>>{{0.0, 0.0}}));
}

TEST_F(ImuPairingTest, LongQueuesWarnOnEveryFurtherSample) {
    // With a leader minimum of 0 the limit is 500 samples.
    auto pairing = build(0);
    testing::internal::CaptureStderr();
    // Nothing is popped, so the queues only grow: the first 500 samples are silent, then 502
    // leaders give two warnings and 501 followers give one.
    for (int i = 0; i < 502; ++i) pairing->addLeader(1.0 + i, value(1.0));
    for (int i = 0; i < 501; ++i) pairing->addFollower(1.0 + i, value(1.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: Long sample sync leader queue 501\n"
        "Vexolan WARN: Long sample sync leader queue 502\n"
        "Vexolan WARN: Long sample sync follower queue 501\n");
}

} // namespace
