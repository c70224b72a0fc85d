#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/output.hpp"
#include "test/odometry/session_driver.hpp"
#include "test/support/allocation_counter.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "util/parameters.hpp"

namespace {

using allocation_counter::allocationsOf;

constexpr double frameInterval = 1.0 / 30.0;

std::unique_ptr<synthetic::Trajectory> handHeld() {
    return synthetic::createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), 0.5);
}

TEST(SessionAllocationTest, CountingWorks) {
    EXPECT_GE(allocationsOf([] { std::vector<double> v(100); }), 1);
}

// The IMU steps run at IMU rate: once the trail is full, samples between
// frames allocate nothing in the session.
TEST(SessionAllocationTest, ImuSamplesBetweenFramesAllocateNothingOnceWarm) {
    SessionDriver driver(odometry::Parameters(), handHeld());
    odometry::Output output;
    double t = 0;
    for (; t < 1.5; t += frameInterval) driver.frame(t, output);

    std::vector<odometry::SyncedSample> samples;
    for (int k = 1; k <= 6; ++k) samples.push_back(driver.imuSample(t + k * SessionDriver::imuInterval));
    const long allocations = allocationsOf([&] {
        for (odometry::SyncedSample &sample : samples) driver.backEnd->processSample(sample, output);
    });
    EXPECT_EQ(allocations, 0);
}

// The same through the odometry control: intake, pairing, synchroniser and
// session, processed inline as each pair arrives.
TEST(SessionAllocationTest, ImuPairsThroughTheControlAllocateNothingOnceWarm) {
    InlineControl fed(handHeld());
    // A second of frames fills the trail.
    double t = fed.feed(1.0);
    // A few hundred pairs warm the queues up to their steady size.
    std::vector<synthetic::ImuSample> readings;
    for (int k = 0; k < 600; ++k) readings.push_back(fed.scene.imu(t + k * SessionDriver::imuInterval));
    for (int k = 0; k < 300; ++k, t += SessionDriver::imuInterval) fed.addPair(t, readings[k]);
    const long allocations = allocationsOf([&] {
        for (int k = 300; k < 600; ++k, t += SessionDriver::imuInterval) fed.addPair(t, readings[k]);
    });
    EXPECT_EQ(allocations, 0);
}

} // namespace
