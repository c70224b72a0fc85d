/*
 * Tests how the map recognises a place it has seen before, on synthetic scenes whose true camera
 * pose is known. ReRecognition is run end to end: it gathers old map points, matches them to the
 * current key frame, estimates a pose, searches again by reprojection and names a candidate by
 * votes. The event numbers reported to the publisher tell at which stage it gave up, and several
 * cases sit just on either side of a limit. The last test drives the RANSAC step alone with
 * hand-made matches.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "slam/loop_closure_ransac.hpp"
#include "slam/re_recognition.hpp"
#include "test/slam/recognition_scene.hpp"
#include "util/parameters.hpp"

namespace {

using slam_test::RecognitionScene;
using slam_test::RecognitionSceneOptions;

// The error put on the current key frame's pose: about 0.32 in position and 4 degrees about y.
// Recognition has to recover the true pose in spite of it.
util::Pose drifted() {
    return util::Pose(Eigen::Vector3d(0.3, -0.1, 0.05),
        Eigen::Quaterniond(Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitY())));
}

struct RecognitionCase {
    std::string name;
    RecognitionSceneOptions options;
    bool usePrior;
    bool useDescriptors;
    // Expected events in order; an empty list means that recognition ran through to a candidate.
    std::vector<int> events;
    // 0: no candidate.
    int candidateId;
};

RecognitionSceneOptions withShared(int shared, util::Pose drift = drifted()) {
    RecognitionSceneOptions options;
    options.sharedPoints = shared;
    // Ten more old points without a counterpart in the current key frame, which must not end up in
    // the matches.
    options.otherPoints = 10;
    options.drift = drift;
    return options;
}

std::vector<RecognitionCase> recognitionCases() {
    std::vector<RecognitionCase> cases;
    RecognitionSceneOptions young = withShared(80);
    // Just below the five second limit, so the 80 shared points, plenty for the later stages, are
    // not even considered.
    young.ageSeconds = 4.9;
    cases.push_back({"key frames under five seconds give no candidates", young, false, true, {1}, 0});
    cases.push_back({"14 inliers of the first estimate are too few", withShared(14), false, true, {2}, 0});
    cases.push_back({"15 inliers go on to the reprojection search", withShared(15), false, true, {3}, 0});
    // With the prior and without descriptors, the search starts from the key frame's own pose. The
    // drift is therefore the identity here, so that the 74 or 75 shared points project where they
    // were seen.
    cases.push_back({"74 matches after reprojection are too few", withShared(74, util::Pose()), true, false, {3}, 0});
    cases.push_back({"75 matches after reprojection go on", withShared(75, util::Pose()), true, false, {}, 1});
    RecognitionSceneOptions spread = withShared(80);
    spread.oldKeyFrames = 9;
    // One observer per point: 80 points over nine key frames give ids 1 to 8 nine votes each and
    // id 9 eight.
    spread.observersOf = [](int i) { return std::vector<int>{1 + i % 9}; };
    cases.push_back({"a best count of 9 votes names no key frame", spread, false, true, {5}, 0});
    RecognitionSceneOptions tie = withShared(80);
    // Key frame 1 gets 12 votes, 2 and 3 get 68 each; of the tied pair, 2 must be named.
    tie.observersOf = [](int i) { return i < 12 ? std::vector<int>{1} : std::vector<int>{2, 3}; };
    cases.push_back({"equal votes go to the lower id", tie, false, true, {}, 2});
    return cases;
}

TEST(ReRecognitionTest, ReportsWhereRecognitionStopsAndNamesTheCandidate) {
    const odometry::Parameters parameters;
    for (const RecognitionCase &c : recognitionCases()) {
        SCOPED_TRACE(c.name);
        RecognitionScene scene = slam_test::buildRecognitionScene(c.options);
        slam_test::EventRecorder publisher;
        auto recognition = slam::ReRecognition::build(parameters, &publisher);
        slam::ReRecognition::Result result;
        const slam::KeyFrame &current = *scene.map->currentKeyFrame();
        recognition->matchMapPointsOutsideLocalMap(
            *scene.map, current, scene.map->camera(0), c.usePrior, c.useDescriptors, result);
        EXPECT_EQ(publisher.events, c.events);
        if (c.candidateId == 0) {
            EXPECT_EQ(result.candidate, nullptr);
            EXPECT_TRUE(result.matches.empty());
            // On failure the result carries the current key frame's unchanged position, not a
            // half-finished estimate.
            EXPECT_TRUE(result.pose.position.isApprox(current.pose.position));
            continue;
        }
        ASSERT_NE(result.candidate, nullptr);
        EXPECT_EQ(result.candidate->id, c.candidateId);
        EXPECT_EQ(result.usedPrior, c.usePrior);
        EXPECT_EQ(result.matches.size(), static_cast<std::size_t>(c.options.sharedPoints));
        std::set<int> own, old;
        for (const cv::DMatch &match : result.matches) {
            // An insert that reports false means an id used twice, so this requires the matches to
            // be one to one.
            EXPECT_TRUE(own.insert(match.queryIdx).second);
            EXPECT_TRUE(old.insert(match.trainIdx).second);
            // Pairs follow from the scene's numbering: current id 1 + i belongs to old id 10000 +
            // i, so 5 goes with 10004.
            EXPECT_EQ(match.trainIdx, match.queryIdx - 1 + 10000);
        }
        // The recovered pose is the true one, whatever the drift of the map pose.
        EXPECT_LT((result.pose.position - scene.truePose.position).norm(), 1e-6);
        EXPECT_LT(result.pose.orientation.angularDistance(scene.truePose.orientation), 1e-6);
    }
}

TEST(ReRecognitionTest, MatchingAllMapPointsFindsTheOldKeyFrameAndStatsNeedAPublisher) {
    const odometry::Parameters parameters;
    RecognitionScene scene = slam_test::buildRecognitionScene(withShared(80));
    const slam::KeyFrame &current = *scene.map->currentKeyFrame();
    slam::ReRecognition::Result quiet, counted;
    slam::ReRecognition::build(parameters, nullptr)
        ->matchAllMapPoints(*scene.map, current, scene.map->camera(0), quiet);
    slam_test::EventRecorder publisher;
    slam::ReRecognition::build(parameters, &publisher)
        ->matchAllMapPoints(*scene.map, current, scene.map->camera(0), counted);
    ASSERT_NE(quiet.candidate, nullptr);
    EXPECT_EQ(quiet.candidate->id, 1);
    // The counters are filled when a publisher is present. The 90 candidates are 80 shared and 10
    // other points; the other points find no match, which leaves 80.
    EXPECT_EQ(quiet.stats.candidateMapPoints, 0u);
    EXPECT_EQ(counted.stats.candidateMapPoints, 90u);
    EXPECT_EQ(counted.stats.keyFramePointsWithDescriptors, 80u);
    EXPECT_EQ(counted.stats.finalMatches, 80u);
    EXPECT_EQ(counted.stats.candidateVotes, 80u);
    EXPECT_TRUE(publisher.events.empty());
}

// Key frames loaded from a map file belong to another session: its clock says
// nothing about their age, so they are candidates and voters whatever their
// times, while this session's key frames under the minimum age stay out.
TEST(ReRecognitionTest, LoadedKeyFramesAreRecognisedWhateverTheirTimes) {
    const struct {
        std::string name;
        // A negative age puts the current key frame before the old ones, as when the loaded map
        // was recorded under a later clock.
        double ageSeconds;
        // Ids 1..lastLoadedId came from the map file.
        int lastLoadedId;
        // Candidates from every map point (the single-shot localiser's way) rather than from the old key frames.
        bool allMapPoints;
        std::vector<int> events;
        int candidateId;
    } cases[] = {
        {"a map under a clock 100 s later", -100.0, 3, false, {}, 2},
        {"a map made a second ago", 1.0, 3, false, {}, 2},
        {"this session's key frames under five seconds give no candidates", 4.9, 0, false, {1}, 0},
        // Only key frame 1's 12 shared points are candidates: too few for the first estimate.
        {"a loaded key frame gives candidates, this session's young ones none", 4.9, 1, false, {2}, 0},
        {"this session's key frames under five seconds do not vote", 4.9, 0, true, {5}, 0},
        {"only the loaded key frame votes", 4.9, 1, true, {}, 1},
        {"every loaded key frame votes", 4.9, 3, true, {}, 2},
    };
    const odometry::Parameters parameters;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecognitionSceneOptions options = withShared(80);
        options.ageSeconds = c.ageSeconds;
        // Key frame 1 sees 12 of the shared points, key frames 2 and 3 the other 68.
        options.observersOf = [](int i) { return i < 12 ? std::vector<int>{1} : std::vector<int>{2, 3}; };
        RecognitionScene scene = slam_test::buildRecognitionScene(options);
        slam_test::EventRecorder publisher;
        auto recognition = slam::ReRecognition::build(parameters, &publisher);
        // Has to come before matching, because it decides which key frames are exempt from the age
        // limit.
        recognition->setLoadedKeyFrames(c.lastLoadedId);
        slam::ReRecognition::Result result;
        const slam::KeyFrame &current = *scene.map->currentKeyFrame();
        if (c.allMapPoints) {
            recognition->matchAllMapPoints(*scene.map, current, scene.map->camera(0), result);
        } else {
            recognition->matchMapPointsOutsideLocalMap(*scene.map, current, scene.map->camera(0), false, true, result);
        }
        EXPECT_EQ(publisher.events, c.events);
        if (c.candidateId == 0) {
            EXPECT_EQ(result.candidate, nullptr);
            EXPECT_TRUE(result.matches.empty());
            continue;
        }
        // Every case is checked, whichever fails.
        EXPECT_NE(result.candidate, nullptr);
        if (!result.candidate) continue;
        EXPECT_EQ(result.candidate->id, c.candidateId);
        EXPECT_EQ(result.matches.size(), 80u);
        EXPECT_LT((result.pose.position - scene.truePose.position).norm(), 1e-6);
    }
}

TEST(LoopClosureRansacTest, KeepsEachMapPointOnceAndOnlyMatchesOfItsCamera) {
    const odometry::Parameters parameters;
    RecognitionScene scene = slam_test::buildRecognitionScene(withShared(30));
    slam::Map &map = *scene.map;
    slam::Camera &second = map.addCamera(1);
    second.model = slam::Camera::Model::build(0, nullptr, 0);
    const slam::KeyFrame &current = *map.currentKeyFrame();
    // The last shared point is seen first by the other camera.
    map.observation(current.id, scene.duplicates.back().first).keyPoints.at(0).cameraId = 1;

    std::vector<cv::DMatch> matches;
    for (const auto &pair : scene.duplicates) matches.emplace_back(pair.first, pair.second, -1, 40.0f);
    // The same true pair twice, and another current point claiming the first old point.
    matches.emplace_back(scene.duplicates[3].first, scene.duplicates[3].second, -1, 30.0f);
    matches.emplace_back(scene.duplicates[5].first, scene.duplicates[0].second, -1, 50.0f);

    auto ransac = slam::LoopClosureRansac::build(parameters, nullptr);
    slam::LoopClosureRansac::Result result;
    ransac->estimatePose(map, current, map.camera(0), matches, result);
    // Of the 32 matches, one goes for its camera, one as a repeated pair and one for claiming an
    // old point already taken by a closer match: 29 remain.
    ASSERT_EQ(matches.size(), 29u);
    EXPECT_TRUE(result.success);
    // The repeat at distance 30 replaces its twin at 40 and, being the closest match, comes first.
    EXPECT_FLOAT_EQ(matches.front().distance, 30.0f);
    EXPECT_EQ(matches.front().queryIdx, scene.duplicates[3].first);
    // One set can serve both sides, since current ids are 1 to 30 and old ids start at 10000.
    std::set<int> seen;
    for (const cv::DMatch &match : matches) {
        EXPECT_TRUE(seen.insert(match.queryIdx).second);
        EXPECT_TRUE(seen.insert(match.trainIdx).second);
        EXPECT_NE(match.queryIdx, scene.duplicates.back().first);
    }
    EXPECT_TRUE(result.inlierDebug.empty());
    EXPECT_TRUE(result.poseMatrix.isIdentity());
    // Map to camera: the inverse of the true camera pose.
    EXPECT_LT((util::invertPose(result.pose).position - scene.truePose.position).norm(), 1e-6);

    // One fewer than the 15 needed. The same result object is passed again, so success must be
    // reset and not left over from the first call.
    matches.resize(14);
    ransac->estimatePose(map, current, map.camera(0), matches, result);
    EXPECT_TRUE(matches.empty());
    EXPECT_FALSE(result.success);
}

} // namespace
