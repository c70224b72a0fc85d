/*
 * Tests two ways of placing the current key frame in a known map: by recognising stored map points
 * and by observing a landmark. The recognition tests run the real matcher on a drifted scene and
 * check that the key frame and its new points move while loaded points stay. The landmark tests
 * script the optimiser's answer, so they can check the rigid move of the whole map and the
 * counting of failures without a real solution. Maps are changed in place, so poses needed for
 * comparison are copied first.
 */
#include <string>

#include <gtest/gtest.h>

#include "slam/landmark_localizer.hpp"
#include "slam/localizer.hpp"
#include "slam/loop_closure_optimizer.hpp"
#include "test/slam/recognition_scene.hpp"
#include "test/slam/small_map.hpp"
#include "util/parameters.hpp"

namespace {

using slam_test::RecognitionScene;
using slam_test::RecognitionSceneOptions;

// The drift is about 0.46 m of offset and a turn of 0.1 rad about y. Only the number of shared
// points varies between the tests: 80 are enough for recognition and 10 are not.
RecognitionSceneOptions driftedPlace(int shared) {
    RecognitionSceneOptions options;
    options.sharedPoints = shared;
    options.otherPoints = 20;
    options.drift = util::Pose(Eigen::Vector3d(0.4, 0.1, -0.2),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY())));
    return options;
}

TEST(LocalizerTest, MovesTheKeyFrameAndItsNewPointsButNotTheLoadedMap) {
    const odometry::Parameters parameters;
    RecognitionScene scene = slam_test::buildRecognitionScene(driftedPlace(80));
    slam::Map &map = *scene.map;
    slam::KeyFrame &current = *map.currentKeyFrame();
    // The key frame also sees a point of the loaded map, which must stay where it is.
    const int loadedId = 10000 + 85;
    // Taken by value, since a reference would follow the point if it moved and the later
    // comparison would prove nothing.
    const Eigen::Vector3d loadedPosition = map.mapPoint(loadedId, false).position;
    slam_test::observeFromPose(map, current.id, loadedId);

    auto recognition = slam::ReRecognition::build(parameters, nullptr);
    auto localizer = slam::Localizer::build(*recognition);
    slam::ReRecognition::Result result;
    // The loaded point observed above triggers a warning, and the captured text must equal that
    // one line, so further output would fail the test too.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(localizer->localize(map, map.camera(0), result));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: unexpected existing map point in localization\n");

    EXPECT_LT((current.pose.position - scene.truePose.position).norm(), 1e-6);
    // The odometry pose must move along with the map pose, otherwise the two would disagree by the
    // corrected drift.
    EXPECT_LT((current.vioPose.position - scene.truePose.position).norm(), 1e-6);
    EXPECT_TRUE(current.vioPrior);
    EXPECT_EQ(map.mapPoint(loadedId, false).position, loadedPosition);
    // In a pair the first id is the key frame's new point and the second its loaded twin. After
    // localisation the new one must lie on top of the loaded one.
    for (const auto &pair : scene.duplicates) {
        const Eigen::Vector3d &placed = map.mapPoint(pair.first, true).position;
        EXPECT_LT((placed - map.mapPoint(pair.second, false).position).norm(), 1e-4);
    }
}

TEST(LocalizerTest, NothingRecognisedLeavesThePosesAlone) {
    const odometry::Parameters parameters;
    RecognitionScene scene = slam_test::buildRecognitionScene(driftedPlace(10));
    slam::KeyFrame &current = *scene.map->currentKeyFrame();
    const util::Pose before = current.pose;
    auto recognition = slam::ReRecognition::build(parameters, nullptr);
    slam::ReRecognition::Result result;
    EXPECT_FALSE(slam::Localizer::build(*recognition)->localize(*scene.map, scene.map->camera(0), result));
    EXPECT_EQ(current.pose.position, before.position);
    // Compared with the saved map pose, which works because the scene starts with both poses
    // equal.
    EXPECT_EQ(current.vioPose.position, before.position);
    EXPECT_FALSE(current.vioPrior);
}

// Answers landmark optimisations as scripted, changing nothing.
class ScriptedOptimizer : public slam::LoopClosureOptimizer {
public:
    // Failure is the default, so a test that wants success has to set this.
    bool succeed = false;
    // Lets a test tell a refusal before optimisation from an optimisation that failed.
    int calls = 0;
    bool optimizeLandmarks(slam::Map &, const slam::KeyFrame &, slam::CurrentLoopClosureStats &) override {
        ++calls;
        return succeed;
    }
    bool closeLoop(slam::Map &, slam::KeyFrame &, const slam::KeyFrame &, const util::Pose *,
        const std::vector<std::pair<int, int>> &, bool, int, slam::CurrentLoopClosureStats &) override {
        return false;
    }
};

// Two stored key frames with a point each, and an open key frame that sees landmark 5 (`observations` times in all).
std::unique_ptr<slam::Map> landmarkMap(int observations) {
    auto map = slam::Map::build();
    for (int id = 1; id <= 2; ++id) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose = util::Pose(Eigen::Vector3d(id, 0, 0), Eigen::Quaterniond::Identity());
        map->addMapPoint(id).position = Eigen::Vector3d(id, 1, 4);
        // Key frame 1 starts the chain and has nothing to link back to.
        if (id > 1) map->setPreviousKeyFrame(id, id - 1);
    }
    slam::Landmark &landmark = map->addLandmark(5);
    landmark.pose = util::Pose(
        Eigen::Vector3d(10, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())));
    slam::KeyFrame &current = map->beginKeyFrame(3);
    current.pose = util::Pose(Eigen::Vector3d(3, 0, 0), Eigen::Quaterniond::Identity());
    map->addPendingMapPoint(3).position = Eigen::Vector3d(3, 1, 4);
    map->addObservation(3, 3).keyPoints.push_back({0, 0.0f, 0.0f});
    // The tag pose is relative to the landmark here: composed after the landmark's pose it gives
    // the key frame's place in the map.
    map->addLandmarkObservation(3, 5).tagPose =
        util::Pose(Eigen::Vector3d(0, 0, -2), Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX())));
    // The open key frame supplies the first observation, and key frames 1 and 2 can supply two
    // more, so 3 is the largest useful count.
    for (int i = 1; i < observations; ++i) map->addLandmarkObservation(i, 5);
    return map;
}

TEST(LandmarkLocalizerTest, FirstLocalisationMovesTheWholeMapRigidlyOntoTheLandmark) {
    const odometry::SlamParameters parameters;
    ScriptedOptimizer optimizer;
    optimizer.succeed = true;
    auto localizer = slam::LandmarkLocalizer::build(parameters, optimizer);
    slam::ReRecognition::Result result;

    // Two observations are too few. The call must give up before reaching the optimiser, which is
    // set to succeed, and must leave the map where it was.
    auto sparse = landmarkMap(2);
    EXPECT_FALSE(localizer->localize(*sparse, result));
    EXPECT_EQ(optimizer.calls, 0);
    EXPECT_EQ(sparse->keyFrame(1, false).pose.position, Eigen::Vector3d(1, 0, 0));

    auto map = landmarkMap(3);
    // Copies, because localize changes the poses held in the map.
    const util::Pose before1 = map->keyFrame(1, false).pose;
    const util::Pose before3 = map->currentKeyFrame()->pose;
    ASSERT_TRUE(localizer->localize(*map, result));
    EXPECT_TRUE(localizer->isLocalized());
    const slam::Landmark &landmark = map->landmark(5);
    // The landmark is at (10, 0, 0) and its turn about z leaves the offset (0, 0, -2) unchanged,
    // so key frame 3 moves from (3, 0, 0) to (10, 0, -2).
    const util::Pose expected = util::composePoses(landmark.pose, map->landmarkObservation(3, 5).tagPose);
    const util::Pose &moved3 = map->currentKeyFrame()->pose;
    EXPECT_LT((moved3.position - expected.position).norm(), 1e-12);
    // Key frames and points, stored and new, keep their places relative to the key frame.
    const util::Pose relative = util::composePoses(util::invertPose(before3), before1);
    const util::Pose relativeAfter = util::composePoses(util::invertPose(moved3), map->keyFrame(1, false).pose);
    EXPECT_LT((relative.position - relativeAfter.position).norm(), 1e-9);
    for (int id = 1; id <= 3; ++id) {
        // Point 3 is still pending, hence the true flag. The points began at (id, 1, 4), and seen
        // from key frame 3 they must have the same coordinates before and after.
        const Eigen::Vector3d inKeyFrame = util::invertPose(moved3).transformPoint(map->mapPoint(id, true).position);
        EXPECT_LT((inKeyFrame - util::invertPose(before3).transformPoint(Eigen::Vector3d(id, 1, 4))).norm(), 1e-9);
    }
}

TEST(LandmarkLocalizerTest, TenFailuresAskForOneMapReset) {
    struct Case {
        std::string name;
        unsigned limit;
        int failures;
        bool reset;
    };
    const Case cases[] = {
        {"nine failures are not enough", 10, 9, false},
        {"ten failures reset once", 10, 10, true},
        {"limit 0 never resets", 0, 30, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::SlamParameters parameters;
        // Number of failed localisations that leads to a reset request; 0 turns the request off,
        // as the third case shows with 30 failures.
        parameters.landmarkResetFailures = c.limit;
        ScriptedOptimizer optimizer;
        auto localizer = slam::LandmarkLocalizer::build(parameters, optimizer);
        auto map = landmarkMap(3);
        slam::ReRecognition::Result result;
        // The map has enough observations to reach the optimiser, whose scripted answer is
        // failure.
        for (int i = 0; i < c.failures; ++i) EXPECT_FALSE(localizer->localize(*map, result));
        EXPECT_EQ(localizer->shouldResetMap(*map), c.reset);
        // Asking uses up the request, so a second call returns false even in the case that has
        // just asked for a reset.
        EXPECT_FALSE(localizer->shouldResetMap(*map));
        EXPECT_FALSE(localizer->isLocalized());
    }
}

} // namespace
