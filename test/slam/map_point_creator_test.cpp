/*
 * Runs the map point creator on key frames built from the fixture's images and checks how many
 * points they gain, which debug images get drawn and when a tracked point receives descriptors. A
 * key frame is begun, passed to createMapPoints with the track tables, then committed where
 * another is to follow. The creator keeps the previous mono key frame's key points between calls,
 * so the sequence of key frames decides whether a mono one can triangulate. Views from a moved
 * camera are made by shifting the left image.
 */
#include "slam/map_point_creator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "test/slam/quiet_publisher.hpp"
#include "test/slam/rig_scene.hpp"

namespace {

using slam_test::FOCAL;
using slam_test::RigFixture;

// One creator serves all three key frames, because the state it carries from call to call is under
// test. The second key frame must gain nothing after a stereo one, and the third must gain points
// from the second.
TEST_F(RigFixture, StereoKeyFrameLeavesNoKeyPointsForTheNextMonoOne) {
    auto creator = slam::MapPointCreator::build(&nextMapPointId, frameSet, parameters, nullptr);
    // Both tables stay empty and no tracks are passed, so tracked points play no part in the
    // counts below.
    slam::TrackTable trackToMapPoint, mapPointToTrack;
    slam::KeyFrame &first = map->beginKeyFrame(1);
    const std::size_t stereoPoints = creator->createMapPoints(*map, first, frameSet, nullptr, map->camera(0),
        static_cast<float>(FOCAL), 1, trackToMapPoint, mapPointToTrack, false, util::Pose());
    EXPECT_GT(stereoPoints, 50u);
    map->commitCurrentKeyFrame();

    // The same camera alone, moved 0.3 m to the right.
    tracker::FrameSet mono;
    std::shared_ptr<tracker::FrameSetConfig> monoConfig;
    // Moving a camera sideways by b shifts a point at depth Z by focal * b / Z pixels. Shifting
    // the left image by that amount for b = 0.3 therefore gives the view 0.3 m to the right of a
    // scene at DEPTH.
    slam_test::configureMono(mono, monoConfig, slam_test::shiftedView(leftImage, FOCAL * 0.3 / DEPTH), parameters);
    // The camera moves by +0.3 in x, so a fixed point's x in the camera's frame falls by 0.3,
    // hence the minus sign. The step from 0.3 to 0.6 is equally long, so the third key frame uses
    // the same pose.
    const util::Pose previousToCurrent(Eigen::Vector3d(-0.3, 0, 0), Eigen::Quaterniond::Identity());
    slam::KeyFrame &second = map->beginKeyFrame(2);
    second.pose.position = Eigen::Vector3d(0.3, 0, 0);
    EXPECT_EQ(creator->createMapPoints(*map, second, mono, nullptr, map->camera(0), static_cast<float>(FOCAL), 1,
                  trackToMapPoint, mapPointToTrack, false, previousToCurrent),
        0u);
    map->commitCurrentKeyFrame();
    // The next mono key frame has the second one's key points to triangulate against.
    slam_test::configureMono(mono, monoConfig, slam_test::shiftedView(leftImage, FOCAL * 0.6 / DEPTH), parameters);
    slam::KeyFrame &third = map->beginKeyFrame(3);
    third.pose.position = Eigen::Vector3d(0.6, 0, 0);
    // The image is shifted for 0.6 m from the left image, but the baseline that counts is the 0.3
    // m to the second key frame.
    EXPECT_GT(creator->createMapPoints(*map, third, mono, nullptr, map->camera(0), static_cast<float>(FOCAL), 1,
                  trackToMapPoint, mapPointToTrack, false, previousToCurrent),
        20u);
    EXPECT_FALSE(creator->isTriangulatedMapPoint(1));
}

// Records the channels of the debug images it is given, on the channels it wants.
struct ImageRecorder : slam_test::QuietPublisher {
    std::vector<int> wanted, channels;
    bool isEnabled(int channel) override {
        // An empty wanted list turns every channel off.
        return std::find(wanted.begin(), wanted.end(), channel) != wanted.end();
    }
    void publishImage(int channel, const cv::Mat &image) override {
        EXPECT_FALSE(image.empty()) << channel;
        // Repeats are kept and the order of arrival is recorded, so the comparisons below also
        // catch an image drawn twice or out of turn.
        channels.push_back(channel);
    }
};

// Detector, descriptor and triangulation images follow each key frame's
// creation, the reprojection search's its local-map search; only the wanted
// channels are drawn.
TEST_F(RigFixture, DebugImagesGoToTheWantedChannelsOnly) {
    struct Case {
        std::vector<int> wanted, stereo, mono;
    };
    // Channels are listed in drawing order: 1 comes before 0. Channel 3 is drawn for the stereo
    // key frame but not for the mono one, and wanting 4 and 5 adds nothing, since these calls run
    // no local-map search.
    const Case cases[] = {
        {{0, 1, 2, 3}, {1, 0, 2, 3}, {1, 0, 2}},
        {{2}, {2}, {2}},
        {{3, 4, 5}, {3}, {}},
        {{}, {}, {}},
    };
    for (const Case &c : cases) {
        ImageRecorder publisher;
        publisher.wanted = c.wanted;
        // Each case begins key frames 1 to 3 again, so it needs a new map.
        buildRig();
        auto creator = slam::MapPointCreator::build(&nextMapPointId, frameSet, parameters, &publisher);
        slam::TrackTable trackToMapPoint, mapPointToTrack;
        slam::KeyFrame &first = map->beginKeyFrame(1);
        creator->createMapPoints(*map, first, frameSet, nullptr, map->camera(0), static_cast<float>(FOCAL), 1,
            trackToMapPoint, mapPointToTrack, true, util::Pose());
        map->commitCurrentKeyFrame();
        EXPECT_EQ(publisher.channels, c.stereo);

        // Two mono key frames: the second triangulates against the first.
        tracker::FrameSet mono;
        std::shared_ptr<tracker::FrameSetConfig> monoConfig;
        slam_test::configureMono(mono, monoConfig, slam_test::shiftedView(leftImage, FOCAL * 0.3 / DEPTH), parameters);
        auto monoCreator = slam::MapPointCreator::build(&nextMapPointId, mono, parameters, &publisher);
        slam::KeyFrame &second = map->beginKeyFrame(2);
        second.pose.position = Eigen::Vector3d(0.3, 0, 0);
        monoCreator->createMapPoints(*map, second, mono, nullptr, map->camera(0), static_cast<float>(FOCAL), 1,
            trackToMapPoint, mapPointToTrack, false, util::Pose());
        map->commitCurrentKeyFrame();
        // Drops what the stereo and the second key frame recorded, so that the mono column
        // describes the third key frame alone.
        publisher.channels.clear();
        slam_test::configureMono(mono, monoConfig, slam_test::shiftedView(leftImage, FOCAL * 0.6 / DEPTH), parameters);
        slam::KeyFrame &third = map->beginKeyFrame(3);
        third.pose.position = Eigen::Vector3d(0.6, 0, 0);
        monoCreator->createMapPoints(*map, third, mono, nullptr, map->camera(0), static_cast<float>(FOCAL), 1,
            trackToMapPoint, mapPointToTrack, false,
            util::Pose(Eigen::Vector3d(-0.3, 0, 0), Eigen::Quaterniond::Identity()));
        EXPECT_EQ(publisher.channels, c.mono);
    }
}

// A mono key frame whose track 7 observes map point 100; the track's pixel is
// placed at a given offset from a detected full-resolution key point.
struct TrackAssociation : RigFixture {
    // Returns whether point 100 has descriptors after one createMapPoints call. The point starts
    // without them, so they can only come from the key point matched to track 7. Each call
    // replaces the fixture's map, which keeps calls apart and leaves the last result open to
    // inspection.
    bool associatedAt(float offset) {
        parameters.slam.keyPointSearchRadius = 2;
        tracker::FrameSet mono;
        std::shared_ptr<tracker::FrameSetConfig> monoConfig;
        slam_test::configureMono(mono, monoConfig, leftImage, parameters);
        auto creator = slam::MapPointCreator::build(&nextMapPointId, mono, parameters, nullptr);
        std::vector<slam::MultiLevelKeyPoint> keyPoints = detect(leftImage);
        // With no key points detected, at() throws instead of reading past the end.
        const slam::MultiLevelKeyPoint &k = keyPoints.at(keyPoints.size() / 4);
        EXPECT_EQ(k.levels[0].level, 0);
        map = slam::Map::build();
        map->addCamera(0).model = slam::Camera::Model::buildWrapped(parameters.slam, mono.frames[0]->camera);
        slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
        map->addPendingMapPoint(100).position = Eigen::Vector3d(0, 0, 2);
        map->addObservation(1, 100).keyPoints.push_back({0, 0, 0});
        tracker::Track track;
        track.id = 7;
        track.camera = {0, -1};
        track.status = {tracker::TrackStatus::OBSERVED, tracker::TrackStatus::NONE};
        // The offset lies along x only, so it equals the distance to the key point.
        track.point[0] = {k.x + offset, k.y};
        track.range = 2;
        const std::vector<tracker::Track> tracks = {track};
        const slam::TrackTable trackToMapPoint = {{7, 100}};
        const slam::TrackTable mapPointToTrack = {{100, 7}};
        creator->createMapPoints(*map, keyFrame, mono, &tracks, map->camera(0), static_cast<float>(FOCAL), 1,
            trackToMapPoint, mapPointToTrack, false, util::Pose());
        return map->hasDescriptors(100);
    }
};

// With a radius of 2 the distance must be strictly smaller: 2.0 is refused and 1.5 accepted.
TEST_F(TrackAssociation, TrackAtTheRadiusStaysUnassociated) {
    EXPECT_FALSE(associatedAt(2.0f));
    EXPECT_TRUE(associatedAt(1.5f));
    // The map is the one from the 1.5 call, and the expected depth equals the track's range of 2.
    EXPECT_NEAR(map->observation(1, 100).depth, 2.0f, 1e-6);
}

TEST_F(TrackAssociation, NoAssociationWithTheDefaultRadius) {
    // With a radius of -1, point 100 must stay without descriptors although the tables tie track 7
    // to it.
    parameters.slam.keyPointSearchRadius = -1;
    tracker::FrameSet mono;
    std::shared_ptr<tracker::FrameSetConfig> monoConfig;
    slam_test::configureMono(mono, monoConfig, leftImage, parameters);
    auto creator = slam::MapPointCreator::build(&nextMapPointId, mono, parameters, nullptr);
    slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
    map->addPendingMapPoint(100).position = Eigen::Vector3d(0, 0, 2);
    map->addObservation(1, 100);
    tracker::Track track;
    track.id = 7;
    track.camera = {0, -1};
    track.point[0] = {376, 240};
    track.range = 2;
    const std::vector<tracker::Track> tracks = {track};
    creator->createMapPoints(*map, keyFrame, mono, &tracks, map->camera(0), static_cast<float>(FOCAL), 1, {{7, 100}},
        {{100, 7}}, false, util::Pose());
    EXPECT_FALSE(map->hasDescriptors(100));
}

} // namespace
