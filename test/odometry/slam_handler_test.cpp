/*
 * Checks which lidar scans stay buffered and what a SLAM bridge built with default parameters
 * reports. The buffer tests merge arriving scans into a kept list and compare the times left over,
 * so a scan's time serves as its identity. The bridge test builds the real objects around the
 * bridge and reads it without feeding it any input.
 */
#include "odometry/slam_handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "odometry/coordinate_transformer.hpp"
#include "odometry/ekf.hpp"
#include "odometry/point_cloud_handler.hpp"
#include "odometry/session_context.hpp"
#include "util/lidar_sample.hpp"
#include "util/parameters.hpp"

namespace {

std::shared_ptr<util::LidarSample> scan(double time, std::uint32_t model = 0) {
    auto sample = std::make_shared<util::LidarSample>();
    sample->time = time;
    sample->model = model;
    return sample;
}

std::vector<double> times(const odometry::LidarSamples &samples) {
    std::vector<double> result;
    for (const auto &sample : samples) result.push_back(sample->time);
    return result;
}

TEST(LidarBufferTest, KeepsSelectedScansNoOlderThanTheTrail) {
    struct Case {
        int selection;
        bool hasTrail;
        double oldestTrailTime;
        std::vector<double> kept;
    };
    const Case cases[] = {
        {-1, false, 0.0, {1.0, 2.0, 3.0, 4.0}},
        {2, false, 0.0, {2.0, 4.0}},
        // A scan at the oldest trail time is still of use.
        {-1, true, 2.0, {2.0, 3.0, 4.0}},
        {-1, true, 2.5, {3.0, 4.0}},
        {-1, true, 9.0, {}},
    };
    for (const Case &c : cases) {
        odometry::LidarSamples kept;
        // The models alternate, so selection 2 leaves the scans at 2.0 and 4.0, while -1 lets both
        // models through.
        const odometry::LidarSamples arrived = {scan(1.0, 1), scan(2.0, 2), scan(3.0, 1), scan(4.0, 2)};
        odometry::keepRecentLidarSamples(kept, arrived, c.selection, c.hasTrail, c.oldestTrailTime);
        EXPECT_EQ(times(kept), c.kept) << c.selection << " " << c.oldestTrailTime;
    }
}

TEST(LidarBufferTest, KeepsTheFifteenNewestScans) {
    odometry::LidarSamples kept;
    // Both limits count here: 12 kept and 5 arrived scans make 17, the trail time 1.0 rules out
    // the one at 0, and the cap of fifteen pushes out the one at 1, which leaves 2 to 16.
    for (int i = 0; i < 12; ++i) kept.push_back(scan(i));
    const odometry::LidarSamples arrived = {scan(12), scan(13), scan(14), scan(15), scan(16)};
    odometry::keepRecentLidarSamples(kept, arrived, -1, true, 1.0);
    ASSERT_EQ(kept.size(), 15u);
    EXPECT_EQ(kept.front()->time, 2.0);
    EXPECT_EQ(kept.back()->time, 16.0);
}

TEST(SlamHandlerTest, WithoutSlamThereAreNoMapPointsAndStatusZero) {
    const odometry::Parameters parameters;
    odometry::SessionContext context(parameters);
    odometry::CoordinateTransformer transformer(parameters);
    const std::unique_ptr<odometry::PointCloudHandler> handler = odometry::PointCloudHandler::build(parameters);
    // Declared last, the bridge is destroyed before the context, transformer and handler it was
    // built on.
    const std::unique_ptr<odometry::SlamHandler> bridge = odometry::SlamHandler::build(context, transformer, *handler);
    EXPECT_TRUE(bridge->getSlamPoints().empty());
    EXPECT_TRUE(bridge->getSlamTrackIds().empty());
    EXPECT_EQ(bridge->getLatestResult(), nullptr);
    EXPECT_EQ(bridge->getSlamStatus(), 0);
}

} // namespace
