#include "api/output_copy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/output_assembly.hpp"
#include "test/api/record_fixtures.hpp"
#include "tracker/frame_visualization.hpp"

namespace {

using api::InternalAPI;
using test_support::fillRecord;

// A record that is not the engine's own.
class PlainOutput : public vexolan::VioOutput {
public:
    vexolan::CameraPose getCameraPose(int) const override { return {}; }
};

const InternalAPI::Output &asRecord(const std::shared_ptr<const vexolan::VioOutput> &output) {
    return dynamic_cast<const InternalAPI::Output &>(*output);
}

// A record of the engine's output pool, filled as for a two-camera output at 5 s.
class UnpooledCopyTest : public testing::Test {
protected:
    // Drops `record` and takes records from the pool, holding each, until the pool
    // hands out the record at its address again; null when it does not within 20 records.
    std::shared_ptr<InternalAPI::Output> releaseAndReuse(std::shared_ptr<InternalAPI::Output> &record) {
        const InternalAPI::Output *address = record.get();
        record.reset();
        return takeUntil(address);
    }

    std::shared_ptr<InternalAPI::Output> takeUntil(const InternalAPI::Output *address) {
        for (int i = 0; i < 20; ++i) {
            held.push_back(store->next());
            if (held.back().get() == address) return held.back();
        }
        return nullptr;
    }

    std::unique_ptr<util::Allocator<InternalAPI::Output>> store = api::buildOutputStore();
    std::shared_ptr<InternalAPI::Output> pooled = store->next();
    std::vector<std::shared_ptr<InternalAPI::Output>> held;
};

TEST_F(UnpooledCopyTest, CopiesWhatCallersReadAndLeavesThePoolRecordFree) {
    fillRecord(pooled, 5.0, false);
    pooled->extendedJson = R"({"focalLength":500.0})";
    pooled->frameVisualization = std::make_shared<odometry::FrameVisualization>();

    const std::shared_ptr<const vexolan::VioOutput> copy = api::unpooledCopy(pooled);
    ASSERT_NE(copy.get(), pooled.get());
    EXPECT_EQ(copy->asJson(), pooled->asJson());
    EXPECT_EQ(copy->poseTrail.size(), 2u);
    EXPECT_EQ(copy->tag, 7);
    EXPECT_EQ(copy->getCameraPose(1).getPosition().x, pooled->getCameraPose(1).getPosition().x);
    EXPECT_EQ(asRecord(copy).frameVisualization, nullptr);

    // The pool reuses the record while the copy lives on unchanged.
    std::shared_ptr<InternalAPI::Output> reused = releaseAndReuse(pooled);
    ASSERT_NE(reused, nullptr);
    fillRecord(reused, 9.0, false);
    EXPECT_EQ(copy->pose.time, 5.0);
    EXPECT_EQ(copy->getCameraPose(0).pose.time, 5.0);
}

TEST_F(UnpooledCopyTest, GnssOutputThatFollowsCopiesReadsTheCopy) {
    fillRecord(pooled, 5.0, true);

    const std::shared_ptr<const vexolan::VioOutput> copy = api::unpooledCopy(pooled);
    ASSERT_NE(copy->globalPose, nullptr);
    EXPECT_NE(copy->globalPose, pooled->globalPose);
    EXPECT_EQ(copy->globalPose->coordinates.latitude, 60);
    EXPECT_EQ(pooled.use_count(), 2);

    // Reuse the pooled record for a later output: the copy's GNSS output keeps reading the copy.
    std::shared_ptr<InternalAPI::Output> reused = releaseAndReuse(pooled);
    ASSERT_NE(reused, nullptr);
    fillRecord(reused, 9.0, false);
    reused->cameraToOutput.clear();
    const vexolan::CameraPose camera = copy->globalPose->getEnuCameraPose(1, {60, 25, 10});
    EXPECT_EQ(camera.pose.time, 5.0);
    EXPECT_DOUBLE_EQ(camera.getPosition().x, 0.1);
}

TEST_F(UnpooledCopyTest, GnssOutputThatCannotFollowKeepsTheOriginalRecordHeld) {
    fillRecord<test_support::UnboundGnssOutput>(pooled, 5.0, true);
    const InternalAPI::Output *address = pooled.get();

    std::shared_ptr<const vexolan::VioOutput> copy = api::unpooledCopy(pooled);
    EXPECT_EQ(copy->globalPose, pooled->globalPose);
    EXPECT_EQ(releaseAndReuse(pooled), nullptr);
    EXPECT_EQ(copy->globalPose->getEnuCameraPose(0, {60, 25, 10}).pose.time, 5.0);

    // Once the copy goes, so does its hold on the record.
    held.clear();
    copy.reset();
    EXPECT_NE(takeUntil(address), nullptr);
}

TEST_F(UnpooledCopyTest, OutputThatIsNotAnEngineRecordIsShared) {
    const auto plain = std::make_shared<const PlainOutput>();
    EXPECT_EQ(api::unpooledCopy(plain), plain);
}

} // namespace
