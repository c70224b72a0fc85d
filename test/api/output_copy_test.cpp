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

using Store = util::Allocator<InternalAPI::Output>;

// Takes records from the pool, holding each in `held`, until the pool hands out
// the record at `address` again; null when it does not within 20 records.
std::shared_ptr<InternalAPI::Output> takeUntil(Store &store, const InternalAPI::Output *address,
    std::vector<std::shared_ptr<InternalAPI::Output>> &held) {
    for (int i = 0; i < 20; ++i) {
        held.push_back(store.next());
        if (held.back().get() == address) return held.back();
    }
    return nullptr;
}

const InternalAPI::Output &asRecord(const std::shared_ptr<const vexolan::VioOutput> &output) {
    return dynamic_cast<const InternalAPI::Output &>(*output);
}

TEST(UnpooledCopyTest, CopiesWhatCallersReadAndLeavesThePoolRecordFree) {
    std::unique_ptr<Store> store = api::buildOutputStore();
    std::shared_ptr<InternalAPI::Output> pooled = store->next();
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
    const InternalAPI::Output *address = pooled.get();
    pooled.reset();
    std::vector<std::shared_ptr<InternalAPI::Output>> held;
    std::shared_ptr<InternalAPI::Output> reused = takeUntil(*store, address, held);
    ASSERT_NE(reused, nullptr);
    fillRecord(reused, 9.0, false);
    EXPECT_EQ(copy->pose.time, 5.0);
    EXPECT_EQ(copy->getCameraPose(0).pose.time, 5.0);
}

TEST(UnpooledCopyTest, GnssOutputThatFollowsCopiesReadsTheCopy) {
    std::unique_ptr<Store> store = api::buildOutputStore();
    std::shared_ptr<InternalAPI::Output> pooled = store->next();
    fillRecord(pooled, 5.0, true);

    const std::shared_ptr<const vexolan::VioOutput> copy = api::unpooledCopy(pooled);
    ASSERT_NE(copy->globalPose, nullptr);
    EXPECT_NE(copy->globalPose, pooled->globalPose);
    EXPECT_EQ(copy->globalPose->coordinates.latitude, 60);
    EXPECT_EQ(pooled.use_count(), 2);

    // Reuse the pooled record for a later output: the copy's GNSS output keeps reading the copy.
    const InternalAPI::Output *address = pooled.get();
    pooled.reset();
    std::vector<std::shared_ptr<InternalAPI::Output>> held;
    std::shared_ptr<InternalAPI::Output> reused = takeUntil(*store, address, held);
    ASSERT_NE(reused, nullptr);
    fillRecord(reused, 9.0, false);
    reused->cameraToOutput.clear();
    const vexolan::CameraPose camera = copy->globalPose->getEnuCameraPose(1, {60, 25, 10});
    EXPECT_EQ(camera.pose.time, 5.0);
    EXPECT_DOUBLE_EQ(camera.getPosition().x, 0.1);
}

TEST(UnpooledCopyTest, GnssOutputThatCannotFollowKeepsTheOriginalRecordHeld) {
    std::unique_ptr<Store> store = api::buildOutputStore();
    std::shared_ptr<InternalAPI::Output> pooled = store->next();
    fillRecord<test_support::UnboundGnssOutput>(pooled, 5.0, true);
    const InternalAPI::Output *address = pooled.get();

    std::shared_ptr<const vexolan::VioOutput> copy = api::unpooledCopy(pooled);
    EXPECT_EQ(copy->globalPose, pooled->globalPose);
    pooled.reset();
    std::vector<std::shared_ptr<InternalAPI::Output>> held;
    EXPECT_EQ(takeUntil(*store, address, held), nullptr);
    EXPECT_EQ(copy->globalPose->getEnuCameraPose(0, {60, 25, 10}).pose.time, 5.0);

    // Once the copy goes, so does its hold on the record.
    held.clear();
    copy.reset();
    EXPECT_NE(takeUntil(*store, address, held), nullptr);
}

TEST(UnpooledCopyTest, OutputThatIsNotAnEngineRecordIsShared) {
    const auto plain = std::make_shared<const PlainOutput>();
    EXPECT_EQ(api::unpooledCopy(plain), plain);
}

} // namespace
