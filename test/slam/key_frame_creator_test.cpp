/*
 * Creates key frames from hand-made odometry input and checks what they leave in the map: poses,
 * map points, links to the previous key frame and descriptors. `input` makes a frame with a pose
 * trail and three tracks; `createKeyFrame` turns it into the current key frame, which a test then
 * inspects, commits or discards. A committed key frame becomes the predecessor of the next one.
 * Key frame ids, map point ids and the pose correction carry on from call to call, so the expected
 * numbers depend on what ran before.
 */
#include "slam/key_frame_creator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test/slam/rig_scene.hpp"

namespace {

using slam_test::FOCAL;

// The matrix is column-major, so index 12 is the x translation. For a camera at x = 0.5 it is
// -0.5, as world points move the opposite way.
std::array<double, 16> worldToCameraAt(double x) {
    std::array<double, 16> m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    m[12] = -x;  // the camera sits at x in the world
    return m;
}

// A mono camera without ORB features: key frames from the odometry's tracks alone.
struct CreatorFixture : ::testing::Test {
    // The order matters: the frame set is configured before the creator is built from it. The
    // creator also gets the address of `nextMapPointId` and advances that counter itself.
    CreatorFixture() : map(slam::Map::build()), frameSet(std::make_shared<tracker::FrameSet>()) {
        parameters.slam.orbFeatures = 0;
        slam_test::configureMono(*frameSet, config, slam_test::planeTexture(3), parameters);
        creator = slam::KeyFrameCreator::build(&nextMapPointId, *frameSet, parameters, nullptr);
    }

    static tracker::Track track(int id, float x, float y, float range) {
        tracker::Track t;
        t.id = id;
        t.camera = {0, -1};
        t.status = {tracker::TrackStatus::OBSERVED, tracker::TrackStatus::NONE};
        t.point[0] = {x, y};
        t.range = range;
        return t;
    }

    // An input of the frame with a trail of frames frameNumber, frameNumber - 1, ...,
    // each one 0.1 m behind the next, entry j carrying uncertainty j + 1.
    slam::Slam::Input input(int frameNumber, std::size_t trailLength, double x) const {
        slam::Slam::Input in;
        in.frameSet = frameSet;
        in.frameNumber = frameNumber;
        // The trail runs from newest to oldest, so entry 0 is the input's own frame and its
        // position is `x`.
        for (std::size_t j = 0; j < trailLength; ++j) {
            slam::Slam::TrailPose pose;
            pose.frameNumber = frameNumber - static_cast<int>(j);
            pose.time = 0.1 * pose.frameNumber;
            pose.worldToCamera = worldToCameraAt(x - 0.1 * static_cast<double>(j));
            pose.uncertainty.fill(static_cast<double>(j + 1));
            in.poseTrail.push_back(pose);
        }
        // The middle track has a negative range, meaning no distance, and so yields no map point.
        in.tracks = {track(11, 300, 200, 2.0f), track(12, 310, 210, -1.0f), track(13, 320, 220, 3.0f)};
        return in;
    }

    void commitKeyFrame(const slam::Slam::Input &in, bool notTracking = false) {
        creator->createKeyFrame(*map, in, notTracking);
        map->commitCurrentKeyFrame();
    }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map;
    std::shared_ptr<tracker::FrameSetConfig> config;
    std::shared_ptr<tracker::FrameSet> frameSet;
    int nextMapPointId = 1;
    std::unique_ptr<slam::KeyFrameCreator> creator;
};

TEST_F(CreatorFixture, FirstKeyFrameTakesPointIdsInTrackOrder) {
    creator->createKeyFrame(*map, input(10, 1, 0.5), false);
    const slam::KeyFrame *kf = map->currentKeyFrame();
    ASSERT_NE(kf, nullptr);
    EXPECT_EQ(kf->id, 1);
    EXPECT_EQ(kf->frameNumber, 10);
    EXPECT_EQ(kf->previous, nullptr);
    EXPECT_TRUE(kf->pose.position.isApprox(Eigen::Vector3d(0.5, 0, 0)));
    // No correction has been given yet, so the pose and the odometry pose agree.
    EXPECT_EQ(kf->pose.position, kf->vioPose.position);
    EXPECT_EQ(map->observedMapPoints(1), (std::vector<int>{1, 3}));
    // The track without a distance took id 2, which no point ever gets.
    EXPECT_FALSE(map->hasMapPoint(2, true));
    EXPECT_EQ(nextMapPointId, 4);
    // Track 11's point lies 2 m along its ray from the camera.
    const Eigen::Vector3d p = map->mapPoint(1, true).position;
    EXPECT_NEAR((p - kf->pose.position).norm(), 2.0, 1e-9);
    // The lookup back from point to track gives -1 for the id that was used up without a point.
    EXPECT_EQ(creator->trackIdOfMapPoint(3), 13);
    EXPECT_EQ(creator->trackIdOfMapPoint(2), -1);
    EXPECT_EQ(map->cameraCount(), 1u);
}

TEST_F(CreatorFixture, LinkUncertaintySumsTheTrailUpToThePreviousKeyFrame) {
    struct Case {
        std::size_t steps;  // trail index of the previous key frame's frame
        float sum;          // sum of entries 0 .. max(steps, 1) - 1
    };
    // Five steps sum entries 0 to 4: 1 + 2 + 3 + 4 + 5 = 15, without the previous key frame's own
    // entry. Zero steps, the same frame again, still count entry 0.
    for (const Case c : {Case{5, 15.0f}, Case{1, 1.0f}, Case{0, 1.0f}}) {
        // Every case starts over with a new map, counter and creator, so that its key frames are
        // again 1 and 2.
        map = slam::Map::build();
        nextMapPointId = 1;
        creator = slam::KeyFrameCreator::build(&nextMapPointId, *frameSet, parameters, nullptr);
        commitKeyFrame(input(10, 1, 0.0));
        const int frame = 10 + static_cast<int>(c.steps);
        // A trail of steps + 2 entries reaches one past the previous key frame's frame, so a sum
        // that ran too far would show. The x given here puts that frame back at 0, where it was
        // committed.
        commitKeyFrame(input(frame, c.steps + 2, 0.1 * static_cast<double>(c.steps)));
        ASSERT_TRUE(map->hasOdometryLink(1, 2)) << c.steps;
        const slam::PoseLink &link = map->odometryLink(1, 2);
        EXPECT_EQ(link.kind, 1);
        for (float u : link.uncertainty) EXPECT_EQ(u, c.sum) << c.steps;
        // The previous camera sits 0.1 m per step behind: its points move that far forward.
        EXPECT_NEAR(link.relativePose.position.x(), -0.1 * static_cast<double>(c.steps), 1e-9);
        EXPECT_EQ(map->keyFrame(2, false).previous, &map->keyFrame(1, false));
        EXPECT_NEAR(map->keyFrame(2, false).pose.position.x(), 0.1 * static_cast<double>(c.steps), 1e-9);
    }
}

TEST_F(CreatorFixture, MissingTrailEntryOrNotTrackingGivesNoLink) {
    commitKeyFrame(input(10, 1, 0.0));
    testing::internal::CaptureStderr();
    // The trail covers frames 20, 19 and 18 only, while the previous key frame was frame 10. The
    // link is dropped with a warning, but the previous key frame is still recorded.
    commitKeyFrame(input(20, 3, 1.0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Vexolan WARN: missing key frame in pose trail, skipping VIO constraint\n"),
        std::string::npos);
    EXPECT_FALSE(map->hasOdometryLink(1, 2));
    EXPECT_EQ(map->keyFrame(2, false).previous, &map->keyFrame(1, false));

    // This trail does contain frame 20, so the missing link comes from the not-tracking flag
    // alone, which also leaves the key frame without a predecessor.
    commitKeyFrame(input(21, 3, 1.1), true);
    EXPECT_FALSE(map->hasOdometryLink(2, 3));
    EXPECT_EQ(map->keyFrame(3, false).previous, nullptr);
}

TEST_F(CreatorFixture, TrackDescriptorsOnlyWithOneEntryPerTrack) {
    slam::Slam::Input in = input(10, 1, 0.0);
    slam::StereoTrackDescriptorStore &store = in.descriptors;
    store.descriptorSize = 32;
    for (int i = 0; i < 3; ++i) {
        store.keyPoints.push_back({0, 0, 0, 8.0f, 0});
        store.descriptorBytes.insert(store.descriptorBytes.end(), 32, static_cast<std::uint8_t>(i));
        slam::StereoTrackDescriptorStore::Entry entry;
        entry.halves[0] = {true, static_cast<std::uint64_t>(i)};
        store.entries.push_back(entry);
    }
    // Two entries for three tracks: the descriptors are then ignored as a whole, even for the
    // tracks that have an entry.
    store.entries.pop_back();
    creator->createKeyFrame(*map, in, false);
    EXPECT_FALSE(map->hasDescriptors(1));
    EXPECT_FALSE(map->hasDescriptors(3));
    map->discardCurrentKeyFrame();

    // Copies the entry of key point 1 and points it at key point 2, which makes three entries
    // again.
    store.entries.push_back(store.entries.back());
    store.entries.back().halves[0].keyPointIndex = 2;
    creator->createKeyFrame(*map, in, false);
    // Discarding a key frame does not give its point ids back. The first attempt used 1 to 3, so
    // track 13's point is now 6.
    ASSERT_TRUE(map->hasDescriptors(6));
    const slam::DescriptorObservation &d = *map->descriptors(6).begin();
    // All bytes of key point 2's descriptor are 2, so this shows which key point was taken.
    EXPECT_EQ(d.getDescriptor()[0], 2);
    const auto *fields = dynamic_cast<const slam::DescriptorObservationBase *>(&d);
    ASSERT_NE(fields, nullptr);
    // The 3.0 is the range of track 13 and the 8.0 the size given to its key point.
    EXPECT_NEAR(fields->logDistance, std::log(3.0 / (FOCAL * 8.0)), 1e-5);
}

TEST_F(CreatorFixture, PoseCorrectionBlendsOnePercent) {
    commitKeyFrame(input(10, 1, 0.0));
    util::Pose keyFramePose;
    keyFramePose.position = Eigen::Vector3d(1, 0, 0);
    keyFramePose.orientation = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ());
    // Without the flag only a hundredth of the offset is taken over: 1 m becomes 0.01 m and 0.1
    // rad becomes 0.001 rad. The inputs put the camera at 0, so the odometry pose shows the
    // correction by itself.
    creator->updatePoseCorrection(keyFramePose, false);
    creator->createKeyFrame(*map, input(11, 2, 0.0), true);
    const slam::KeyFrame &kf = *map->currentKeyFrame();
    EXPECT_NEAR(kf.vioPose.position.x(), 0.01, 1e-9);
    EXPECT_NEAR(Eigen::AngleAxisd(kf.vioPose.orientation).angle(), 0.001, 1e-9);
    map->discardCurrentKeyFrame();
    // With the flag the whole offset applies at once, whatever share was blended in before.
    creator->updatePoseCorrection(keyFramePose, true);
    creator->createKeyFrame(*map, input(12, 2, 0.0), true);
    EXPECT_NEAR(map->currentKeyFrame()->vioPose.position.x(), 1.0, 1e-9);
}

TEST_F(CreatorFixture, NextKeyFrameIdOnlyGrows) {
    creator->setNextKeyFrameId(5);
    // Setting the same id again is allowed as long as no key frame has used it.
    creator->setNextKeyFrameId(5);
    creator->createKeyFrame(*map, input(10, 1, 0.0), false);
    EXPECT_EQ(map->currentKeyFrame()->id, 5);
    // Key frame 5 exists by now, so 5 is refused as well as 0, each by a check of its own. A death
    // test runs its statement in a child process, so the second check still finds the creator as
    // it was.
    EXPECT_DEATH(creator->setNextKeyFrameId(0), "Vexolan ERROR: x:109");
    EXPECT_DEATH(creator->setNextKeyFrameId(5), "Vexolan ERROR: x:110");
}

} // namespace
