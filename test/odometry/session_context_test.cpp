/*
 * Checks what a session context holds right after construction, and the hard limit on point
 * vectors drawn from its pool and held together.
 */
#include "odometry/session_context.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "util/parameters.hpp"

namespace {

TEST(SessionContextTest, StartsUnconnectedWithAnEmptyPointCloudPool) {
    const odometry::Parameters parameters;
    odometry::SessionContext context(parameters);
    // Compares addresses: the context points at the caller's parameters, so these must outlive its
    // use of them.
    EXPECT_EQ(context.parameters, &parameters);
    EXPECT_EQ(context.outputProcessor, nullptr);
    EXPECT_FALSE(context.debugHook.hasSink());
    const std::shared_ptr<std::vector<odometry::PointFeature>> points = context.sessionPointCloudPool.next();
    ASSERT_NE(points, nullptr);
    EXPECT_TRUE(points->empty());
}

TEST(SessionContextTest, HoldingMoreThanAHundredPointVectorsIsFatal) {
    const odometry::Parameters parameters;
    odometry::SessionContext context(parameters);
    std::vector<std::shared_ptr<std::vector<odometry::PointFeature>>> held;
    // Holding each pointer keeps its vector from being reused, so the 101st draw below finds all
    // 100 taken.
    for (int i = 0; i < 100; ++i) held.push_back(context.sessionPointCloudPool.next());
    EXPECT_DEATH(context.sessionPointCloudPool.next(),
        "^Vexolan ERROR: Allocator `session point cloud` reached max capacity: 100.\n");
}

} // namespace
