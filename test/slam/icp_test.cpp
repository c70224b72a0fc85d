/*
 * Runs the ICP operations on simulated scans of one room, where the true relative pose of two key
 * frames is known. A test fills the map with scanned key frames, usually disturbs a pose or a
 * starting guess, and checks that the alignment comes back to the truth. The proximity tests look
 * instead at which candidate is chosen and when a search runs at all. The aligner keeps state
 * between calls, namely the time of its last success and its stage totals, so the order of calls
 * within a test matters.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/icp.hpp"
#include "test/slam/icp_map_fixture.hpp"
#include "test/slam/room_scans.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace {

using test::angleDegrees;
using test::appendKeyFrame;
using test::poseFrom;
using test::scanRoom;

// Key frames along a short walk through a 6 × 5 × 3 m room, each with a scan
// from its true pose, linked by the true relative poses.
class IcpOperations : public ::testing::Test {
protected:
    // The aligner is built from the parameters as they are now; a test that changes them
    // afterwards builds it again.
    void SetUp() override { icp = ICP::build(parameters, search.get()); }

    // Neighbouring ids are about 0.1 m apart. The modulo takes x back to 1.5 at id 20, so that
    // long walks stay inside the room: id 32 stands at x = 2.7, y = 2.64.
    util::Pose truePose(int id) const {
        return poseFrom({1.5 + 0.1 * (id % 20), 2.0 + 0.02 * id, 1.4}, 5 + 0.5 * (id % 20));
    }

    KeyFrame &addScannedKeyFrame(int id, double time, bool linked = true) {
        test::ScanSettings settings;
        settings.rays = 3000;
        // A seed per id makes the scans differ from one another yet repeat from run to run.
        settings.seed = static_cast<std::uint32_t>(id);
        return appendKeyFrame(*map, id, time, truePose(id), scanRoom(room, truePose(id), settings), linked);
    }

    // Runs with standard error captured; gives what was printed.
    template <class Call> std::string printedBy(Call call) {
        testing::internal::CaptureStderr();
        call();
        return testing::internal::GetCapturedStderr();
    }

    const synthetic::Room room{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(6, 5, 3), 13};
    odometry::Parameters parameters;
    std::unique_ptr<Map> map = Map::build();
    std::unique_ptr<MapSearch> search = MapSearch::build();
    // Declared last so that it is destroyed first: it was given a bare pointer to `search`.
    std::unique_ptr<ICP> icp;
};

TEST_F(IcpOperations, ComputeCorrectsTheSecondPose) {
    // Copies, so that disturbing `b` below leaves the key frames in the map as they were.
    KeyFrame a = addScannedKeyFrame(1, 1);
    KeyFrame b = addScannedKeyFrame(4, 2);
    const util::Pose truth = util::composePoses(util::invertPose(a.pose), b.pose);
    // The guess is about 6 cm and 0.02 rad (1.1°) off, well beyond the 5 mm and 0.1° allowed for
    // the result.
    b.pose = util::Pose(b.pose.position + Eigen::Vector3d(0.05, -0.03, 0.02),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitZ())) * b.pose.orientation);
    PoseLink::Uncertainty uncertainty{};
    // Two unequal entries show that the given uncertainty comes back unchanged, each value in its
    // place.
    uncertainty[4] = 0.5f;
    uncertainty[17] = 2.0f;
    const ICP::Result result = icp->compute(a, b, uncertainty, 0.15f, 0.25f, false);
    ASSERT_TRUE(result.success);
    EXPECT_LT((result.pose.position - truth.position).norm(), 0.005);
    EXPECT_LT(angleDegrees(result.pose.orientation, truth.orientation), 0.1);
    EXPECT_NEAR(result.pose.orientation.norm(), 1, 1e-12);
    EXPECT_EQ(result.uncertainty, uncertainty);
    // `b.pose` is the disturbed one by now, so the initial pose has to be the guess and not the
    // truth.
    const util::Pose initial = util::composePoses(util::invertPose(a.pose), b.pose);
    EXPECT_LT((result.initialPose.position - initial.position).norm(), 1e-12);
    EXPECT_FALSE(result.debugCloudA);
    EXPECT_FALSE(result.debugCloudB);
}

TEST_F(IcpOperations, RefineVioTransformAlignsToThePredecessors) {
    for (int id = 1; id <= 3; ++id) addScannedKeyFrame(id, id);
    KeyFrame &b = map->keyFrame(3, false);
    const util::Pose truth = util::composePoses(util::invertPose(truePose(2)), truePose(3));
    // `b` refers to the key frame in the map, so its stored pose goes 5 cm off, while the link
    // from 2 to 3 keeps the true relative pose made when it was appended. The truth above is
    // therefore taken from `truePose`.
    b.pose = util::Pose(b.pose.position + Eigen::Vector3d(0.04, 0.03, 0),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.015, Eigen::Vector3d::UnitZ())) * b.pose.orientation);
    const ICP::Result result = icp->refineVioTransform(*map, map->keyFrame(2, false), b);
    ASSERT_TRUE(result.success);
    EXPECT_LT((result.pose.position - truth.position).norm(), 0.005);
    EXPECT_LT(angleDegrees(result.pose.orientation, truth.orientation), 0.1);
    EXPECT_EQ(result.uncertainty, map->odometryLink(2, 3).uncertainty);
}

TEST_F(IcpOperations, RefineVioTransformWithoutAnOdometryLinkRunsNoAlignment) {
    parameters.slam.icpDumpStatistics = true;
    icp = ICP::build(parameters, search.get());
    addScannedKeyFrame(1, 1);
    const KeyFrame &b = addScannedKeyFrame(2, 2, false);
    ICP::Result result;
    const std::string printed = printedBy([&] { result = icp->refineVioTransform(*map, map->keyFrame(1, false), b); });
    // Without a link the call fails, yet it still fills in the initial pose from the two key frame
    // poses.
    EXPECT_FALSE(result.success);
    const util::Pose initial = util::composePoses(util::invertPose(truePose(1)), truePose(2));
    EXPECT_LT((result.initialPose.position - initial.position).norm(), 1e-12);
    EXPECT_EQ(printed.find("ICP stage times"), std::string::npos) << printed;
    // Linked, the same key frames do align, and the inspector reports it.
    map->addOdometryLink(1, 2) = PoseLink(util::composePoses(util::invertPose(truePose(2)), truePose(1)), {});
    const std::string linked = printedBy([&] { result = icp->refineVioTransform(*map, map->keyFrame(1, false), b); });
    EXPECT_TRUE(result.success);
    EXPECT_NE(linked.find("ICP stage times"), std::string::npos) << linked;
    // The totals come when the aligner goes.
    const std::string totals = printedBy([&] { icp.reset(); });
    // A total of one shows that the unlinked call was not counted. Resetting the aligner prints
    // the totals, so it has to happen inside the capture.
    EXPECT_NE(totals.find("ICP stage times over 1 alignments:"), std::string::npos) << totals;
}

TEST_F(IcpOperations, RefineLoopClosureTransformStartsFromTheGivenPose) {
    for (int id = 1; id <= 3; ++id) addScannedKeyFrame(id, id);
    const KeyFrame &a = map->keyFrame(2, false);
    const KeyFrame &b = map->keyFrame(3, false);
    // The guess is a pose in the map, about 7 cm off, whereas the result is relative to `a`. The
    // stored pose of `b` stays true.
    const util::Pose guess(truePose(3).position + Eigen::Vector3d(-0.05, 0.04, 0.03), truePose(3).orientation);
    const ICP::Result result = icp->refineLoopClosureTransform(*map, a, b, guess);
    ASSERT_TRUE(result.success);
    const util::Pose truth = util::composePoses(util::invertPose(truePose(2)), truePose(3));
    EXPECT_LT((result.pose.position - truth.position).norm(), 0.005);
    EXPECT_LT(angleDegrees(result.pose.orientation, truth.orientation), 0.1);
}

TEST_F(IcpOperations, ProximityNeverPicksTheNewestPredecessors) {
    // Every key frame scans the same room, so each is near every other.
    struct Case {
        int keyFrames;
        int candidate;
    };
    // The 30 newest predecessors are left out. From key frame 31 these are 1 to 30, so none
    // remains; from 32 they are 2 to 31, which leaves key frame 1.
    for (const Case &c : {Case{31, 0}, Case{32, 1}}) {
        SCOPED_TRACE(c.keyFrames);
        // Ids start again at 1 in each case, and a success in an earlier case would make a kept
        // aligner wait.
        map = Map::build();
        icp = ICP::build(parameters, search.get());
        for (int id = 1; id <= c.keyFrames; ++id) addScannedKeyFrame(id, 10 + 0.1 * id);
        // Starts at a real key frame, so the expected 0 also shows that a search without a find
        // sets the pointer to null.
        const KeyFrame *candidate = &map->keyFrame(5, false);
        const ICP::Result result = icp->proximityDetection(*map, &candidate, map->keyFrame(c.keyFrames, false));
        EXPECT_EQ(candidate ? candidate->id : 0, c.candidate);
        EXPECT_EQ(result.success, c.candidate != 0);
    }
}

TEST_F(IcpOperations, ProximityWaitsTheLoopClosureAgeAfterASuccess) {
    // With only the newest predecessor left out, key frame 3 skips 2 and can pick 1.
    parameters.slam.icpProximityExcludeRecent = 1;
    icp = ICP::build(parameters, search.get());
    addScannedKeyFrame(1, 1);
    addScannedKeyFrame(2, 2);
    addScannedKeyFrame(3, 3);
    struct Step {
        double time;
        bool runs, success;
    };
    // Times below the age run nothing since the last success counts from 0;
    // after a success at 10 s, 14.9 s is too soon and 15 s runs.
    for (const Step &step : {Step{4.9, false, false}, Step{10, true, true}, Step{14.9, false, false},
             Step{15, true, true}}) {
        SCOPED_TRACE(step.time);
        KeyFrame &current = map->keyFrame(3, false);
        current.time = step.time;
        // A pointer still at the sentinel means that no search ran, which a null pointer could not
        // tell apart from a search that found nothing.
        const KeyFrame sentinel;
        const KeyFrame *candidate = &sentinel;
        const ICP::Result result = icp->proximityDetection(*map, &candidate, current);
        EXPECT_EQ(candidate != &sentinel, step.runs);
        if (step.runs) {
            ASSERT_NE(candidate, nullptr);
            EXPECT_EQ(candidate->id, 1);
        }
        EXPECT_EQ(result.success, step.success);
    }
}

} // namespace
} // namespace slam
