/*
 * Tests closing a loop in a chain of key frames that has drifted. A circular track is built whose
 * poses and odometry links agree with each other but not with the true circle, and a loop link, an
 * ICP pose or duplicate points then bring in the missing constraint. The optimiser's answer is
 * compared with the true poses, and its statistics with the known drift and lean. Further tests
 * cover merging without moving poses, rejected loops, and a candidate that the chain does not
 * reach.
 */
#include <cmath>
#include <random>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "slam/loop_closure_optimizer.hpp"
#include "slam/map.hpp"
#include "slam/map_culling.hpp"
#include "slam/re_recognition.hpp"
#include "test/slam/recognition_scene.hpp"
#include "test/slam/small_map.hpp"
#include "test/tracker/frame_fixtures.hpp"
#include "util/parameters.hpp"

namespace {

constexpr double RADIUS = 3.0;

// Key frame id (1..count) on a level circle; the last one is back at the first's place.
util::Pose truePose(int id, int count) {
    // With 13 key frames the step is 30 degrees, so key frame 13 is at 360 degrees, on top of key
    // frame 1. The count must be above 1 to avoid dividing by zero.
    const double angle = 2.0 * M_PI * (id - 1) / (count - 1);
    // A quarter turn ahead of the position angle, which makes the heading tangent to the circle.
    const Eigen::Quaterniond heading(Eigen::AngleAxisd(angle + M_PI / 2, Eigen::Vector3d::UnitZ()));
    return util::Pose(Eigen::Vector3d(RADIUS * std::cos(angle), RADIUS * std::sin(angle), 0.0), heading);
}

struct LoopOptions {
    int count = 13;
    // Position error of the last key frame, growing linearly along the loop.
    double driftMetres = 0.3;
    // The odometry orientation of one key frame in the middle leans by this much.
    double leanDegrees = 0.0;
};

// Key frames round a loop whose map poses and odometry links carry the
// odometry's drift; the last key frame is open and recognises the first.
std::unique_ptr<slam::Map> buildLoop(const LoopOptions &options) {
    auto map = slam::Map::build();
    slam::Camera &camera = map->addCamera(0);
    camera.model = slam::Camera::Model::build(0, nullptr, 0);
    slam::PoseLink::Uncertainty uncertainty = {};
    for (int i = 0; i < 3; ++i) {
        // Fills the diagonals of the two 3x3 blocks, at indices 0, 4, 8 and 9, 13, 17. The other
        // entries stay zero.
        uncertainty[4 * i] = 1e-4f;
        uncertainty[9 + 4 * i] = 1e-3f;
    }
    const int n = options.count;
    for (int id = 1; id <= n; ++id) {
        // The last key frame is opened as the current one instead of being stored, since that is
        // what closeLoop gets as its current key frame.
        slam::KeyFrame &keyFrame = id < n ? map->addKeyFrame(id) : map->beginKeyFrame(id);
        keyFrame.time = 1.0 * id;
        keyFrame.pose = truePose(id, n);
        // Key frame 1 has no error, key frame 7 of 13 has 0.3 * 6 / 12 = 0.15 m, and the last has
        // the full 0.3 m.
        keyFrame.pose.position.x() += options.driftMetres * (id - 1) / (n - 1);
        keyFrame.vioPose = keyFrame.pose;
        keyFrame.vioPrior = true;
        // Key frame 6 of 13. The lean goes into the odometry pose alone, after it was copied, so
        // the map pose and the links stay level.
        if (id == n / 2) {
            keyFrame.vioPose.orientation = keyFrame.vioPose.orientation *
                Eigen::Quaterniond(Eigen::AngleAxisd(options.leanDegrees * M_PI / 180.0, Eigen::Vector3d::UnitX()));
        }
        if (id == 1) continue;
        if (id < n) {
            map->setPreviousKeyFrame(id, id - 1);
        } else {
            // The open key frame gets its back pointer set directly, while stored ones go through
            // the map.
            keyFrame.previous = &map->keyFrame(id - 1, false);
        }
        // Derived from the drifted poses, as inverse(later) x earlier. The chain is thus free of
        // internal conflict and only loop information can pull it.
        const util::Pose relative =
            util::composePoses(util::invertPose(keyFrame.pose), map->keyFrame(id - 1, false).pose);
        map->addOdometryLink(id - 1, id) = slam::PoseLink(relative, uncertainty);
    }
    return map;
}

// Members are initialised in the order they are declared. The optimiser is built from the
// deduplicator, the parameters and the publisher, so they must stay above it; they are also
// destroyed after it.
struct Optimizers {
    explicit Optimizers(const odometry::Parameters &parameters = odometry::Parameters()) : parameters(parameters) {}
    odometry::Parameters parameters;
    std::unique_ptr<slam::Deduplicator> deduplicator = slam::Deduplicator::build(parameters.slam);
    slam_test::EventRecorder publisher;
    std::unique_ptr<slam::LoopClosureOptimizer> optimizer =
        slam::LoopClosureOptimizer::build(*deduplicator, parameters, &publisher);
    slam::CurrentLoopClosureStats stats;
};

TEST(LoopClosureOptimizerTest, ClosingTheLoopPullsTheCurrentKeyFrameBack) {
    const LoopOptions options;
    auto map = buildLoop(options);
    const int n = options.count;
    slam::KeyFrame &current = *map->currentKeyFrame();
    // Follows the convention of the odometry links, inverse(second) x first, for the link from n
    // to 1. Both true positions coincide, so the offset is practically zero.
    const util::Pose trueRelative = util::composePoses(util::invertPose(truePose(1, n)), truePose(n, n));
    ASSERT_TRUE(slam::addLoopClosureLink(*map, n, 1, trueRelative, 3.0f));
    // Measured before closeLoop moves the key frame. It equals the built-in drift of 0.3 m, which
    // is checked below.
    const double before = (current.pose.position - truePose(n, n).position).norm();

    Optimizers o;
    ASSERT_TRUE(o.optimizer->closeLoop(*map, current, map->keyFrame(1, false), nullptr, {}, true, 0, o.stats));
    const double after = (current.pose.position - truePose(n, n).position).norm();
    EXPECT_NEAR(before, options.driftMetres, 1e-9);
    EXPECT_LT(after, 0.5 * before);
    EXPECT_TRUE(o.stats.attempted);
    // The count includes both ends of the chain, so it is 13 here.
    EXPECT_EQ(o.stats.loopKeyFrameCount, static_cast<std::size_t>(n));
    EXPECT_LT(o.stats.maxTiltDegrees, 0.1);
    // The candidate holds the gauge.
    EXPECT_LT((map->keyFrame(1, false).pose.position - truePose(1, n).position).norm(), 1e-12);
}

TEST(LoopClosureOptimizerTest, AnIcpLoopHoldsTheCurrentKeyFrameAtTheIcpPose) {
    const LoopOptions options;
    auto map = buildLoop(options);
    const int n = options.count;
    slam::KeyFrame &current = *map->currentKeyFrame();
    ASSERT_TRUE(slam::addLoopClosureLink(
        *map, n, 1, util::composePoses(util::invertPose(truePose(1, n)), truePose(n, n)), 3.0f));
    const util::Pose icpPose = truePose(n, n);

    Optimizers o;
    ASSERT_TRUE(o.optimizer->closeLoop(*map, current, map->keyFrame(1, false), &icpPose, {}, true, 0, o.stats));
    // The tight tolerance shows that the ICP pose is held as given and not merely used as a pull.
    EXPECT_LT((current.pose.position - icpPose.position).norm(), 1e-12);
    EXPECT_LT(current.pose.orientation.angularDistance(icpPose.orientation), 1e-12);
    // The key frames between follow: the squared position errors along the chain drop by more than half.
    double before = 0, after = 0;
    // Skips both ends, as the candidate and the current key frame are held in place. The starting
    // sum is (0.025 k)^2 for k = 1 to 11, about 0.316 square metres, so the result must be below
    // about 0.158.
    for (int id = 2; id < n; ++id) {
        before += std::pow(options.driftMetres * (id - 1) / (n - 1), 2);
        after += (map->keyFrame(id, false).pose.position - truePose(id, n).position).squaredNorm();
    }
    EXPECT_LT(after, 0.5 * before);
}

TEST(LoopClosureOptimizerTest, AJudgedLoopOnlyMergesItsDuplicatePoints) {
    const LoopOptions options;
    auto map = buildLoop(options);
    const int n = options.count;
    slam::KeyFrame &current = *map->currentKeyFrame();
    ASSERT_TRUE(slam::addLoopClosureLink(
        *map, n, 1, util::composePoses(util::invertPose(truePose(1, n)), truePose(n, n)), 3.0f));
    // An old point seen by the candidate and by a key frame of the chain, and the current key frame's duplicate of it.
    const int old = 500, own = 501;
    map->addMapPoint(old).position = map->keyFrame(1, false).pose.transformPoint(Eigen::Vector3d(0.1, 0.2, 4.0));
    slam_test::observeFromPose(*map, 1, old);
    // A second observer on the chain shows that the merge carries over observations from more than
    // the candidate.
    slam_test::observeFromPose(*map, n - 1, old);
    // Placed exactly on the old point, so the pair differs in its ids and observers, not in
    // position.
    map->addPendingMapPoint(own).position = map->mapPoint(old, false).position;
    slam_test::observeFromPose(*map, n, own);
    std::vector<util::Pose> before;
    for (const auto &entry : map->keyFrames()) before.push_back(entry.second.pose);

    Optimizers o;
    ASSERT_TRUE(
        o.optimizer->closeLoop(*map, current, map->keyFrame(1, false), nullptr, {{own, old}}, false, 0, o.stats));
    std::size_t i = 0;
    // With apply set to false the poses must be exactly equal to the saved ones. The index relies
    // on the map listing its key frames in the same order as before.
    for (const auto &entry : map->keyFrames()) EXPECT_EQ(entry.second.pose.position, before[i++].position);
    // The key frame's own point survives the merge, and the old id disappears after its
    // observations have been handed over.
    EXPECT_FALSE(map->hasMapPoint(old, true));
    EXPECT_TRUE(map->hasObservation(1, own));
    EXPECT_TRUE(map->hasObservation(n - 1, own));
}

// Map points that the first key frame saw, and the current key frame's drifted duplicates of them.
void addRevisitedPlace(slam::Map &map, int count, int n, const odometry::Parameters &parameters) {
    slam::Camera &camera = map.camera(0);
    // Replaces the model set by buildLoop with a pinhole camera, 640 by 480 with a focal length of
    // 400, for the matching by projection.
    camera.model = slam::Camera::Model::buildWrapped(parameters.slam, test_fixtures::pinhole(400, 640, 480));
    std::mt19937 random(3);
    std::uniform_real_distribution<double> lateral(-1.5, 1.5);
    std::uniform_real_distribution<double> depth(3.0, 6.0);
    const slam::KeyFrame &current = *map.currentKeyFrame();
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d local(lateral(random), lateral(random), depth(random));
        const int old = 1000 + i, own = 2000 + i;
        // The same local coordinates are placed here through key frame 1 and below through the
        // drifted current key frame. The two poses differ by the drift, so each duplicate lies 0.3
        // m along x from its original.
        map.addMapPoint(old).position = map.keyFrame(1, false).pose.transformPoint(local);
        map.addDescriptor(old, slam_test::testDescriptor(static_cast<std::uint32_t>(old)), 32);
        slam_test::observeFromPose(map, 1, old);
        map.addPendingMapPoint(own).position = current.pose.transformPoint(local);
        // Uses the old point's seed on purpose: equal descriptors are what lets recognition pair
        // the two.
        map.addDescriptor(own, slam_test::testDescriptor(static_cast<std::uint32_t>(old)), 32);
        slam_test::observeFromPose(map, n, own);
    }
}

TEST(LoopClosureOptimizerTest, ARecognisedPlaceClosesTheLoopThroughItsDuplicatePoints) {
    const LoopOptions options;
    auto map = buildLoop(options);
    const int n = options.count;
    Optimizers o;
    addRevisitedPlace(*map, 100, n, o.parameters);
    slam::KeyFrame &current = *map->currentKeyFrame();
    const double before = (current.pose.position - truePose(n, n).position).norm();

    auto recognition = slam::ReRecognition::build(o.parameters, nullptr);
    slam::ReRecognition::Result result;
    recognition->matchMapPointsOutsideLocalMap(*map, current, map->camera(0), false, true, result);
    // The candidate is dereferenced next, so a failed recognition has to end the test here.
    ASSERT_NE(result.candidate, nullptr);
    ASSERT_EQ(result.candidate->id, 1);
    std::vector<std::pair<int, int>> duplicates;
    // The query index is the current key frame's point and the train index the old one, which is
    // the order closeLoop takes: own first, old second.
    for (const cv::DMatch &match : result.matches) duplicates.emplace_back(match.queryIdx, match.trainIdx);
    ASSERT_EQ(duplicates.size(), 100u);

    // The test adds no loop link of its own, so the duplicates are what it supplies to tie the two
    // ends together.
    ASSERT_TRUE(o.optimizer->closeLoop(*map, current, *result.candidate, nullptr, duplicates, true, 0, o.stats));
    const double after = (current.pose.position - truePose(n, n).position).norm();
    EXPECT_LT(after, 0.5 * before);
    EXPECT_FALSE(map->hasMapPoint(1000, true));
    EXPECT_TRUE(map->hasObservation(1, 2000));
}

TEST(LoopClosureOptimizerTest, StoresTheLoopLinkWithThreeTimesTheOdometryUncertainty) {
    auto map = buildLoop(LoopOptions());
    const int n = LoopOptions().count;
    // The uncertainty comes from the odometry link that leads into key frame n. Tripled, its
    // diagonals of 1e-4 and 1e-3 become 3e-4 and 3e-3.
    ASSERT_TRUE(slam::addLoopClosureLink(*map, n, 1, util::Pose(), 3.0f));
    ASSERT_TRUE(map->hasLoopClosure(n, 1));
    const slam::PoseLink &link = map->odometryLink(n - 1, n);
    for (const auto &entry : map->loopClosures(n)) {
        EXPECT_EQ(entry.second.keyFrameB, 1);
        for (std::size_t i = 0; i < link.uncertainty.size(); ++i) {
            EXPECT_FLOAT_EQ(entry.second.uncertainty[i], 3.0f * link.uncertainty[i]);
        }
    }
    // The first key frame has no odometry link of its own.
    EXPECT_FALSE(slam::addLoopClosureLink(*map, 1, n - 1, util::Pose(), 3.0f));
    EXPECT_FALSE(map->hasLoopClosure(1, n - 1));
}

TEST(LoopClosureOptimizerTest, ChecksChainLengthAndTilt) {
    struct Case {
        std::string name;
        double leanDegrees;
        bool shortChain;
        bool apply;
        bool accepted;
    };
    const Case cases[] = {
        {"a two-key-frame chain is rejected when applied", 0.0, true, true, false},
        {"a two-key-frame chain is judged without apply", 0.0, true, false, true},
        {"a lean of 2 degrees passes", 2.0, false, true, true},
        {"a lean of 5 degrees is rejected", 5.0, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopOptions options;
        options.leanDegrees = c.leanDegrees;
        auto map = buildLoop(options);
        const int n = options.count;
        slam::KeyFrame &current = *map->currentKeyFrame();
        // With the neighbour n - 1 as candidate the chain is just key frames 12 and 13; with key
        // frame 1 it covers all 13.
        const int candidateId = c.shortChain ? n - 1 : 1;
        slam::addLoopClosureLink(*map, n, candidateId,
            util::composePoses(util::invertPose(truePose(candidateId, n)), truePose(n, n)), 3.0f);
        const util::Pose before = current.pose;
        // Without the gravity prior nothing pulls the solution towards the leaning odometry orientation.
        odometry::Parameters parameters;
        parameters.slam.gravityPriorUncertainty = 0;
        Optimizers o(parameters);
        const bool accepted =
            o.optimizer->closeLoop(*map, current, map->keyFrame(candidateId, false), nullptr, {}, c.apply, 6, o.stats);
        EXPECT_EQ(accepted, c.accepted);
        if (!c.shortChain) {
            // The solved poses stay level while one odometry orientation leans, so the largest
            // tilt should come out near that lean. The limit must lie between 2 and 5 degrees for
            // the cases to hold.
            EXPECT_NEAR(o.stats.maxTiltDegrees, c.leanDegrees, 0.5);
        }
        if (!accepted || !c.apply) {
            // A rejected loop must leave the current pose as it was, and so must an accepted one
            // that was not to be applied.
            EXPECT_TRUE(current.pose.position.isApprox(before.position));
        }
    }
}

TEST(LoopClosureOptimizerDeathTest, AChainWithoutAnEndIsFatal) {
    auto map = buildLoop(LoopOptions());
    slam::KeyFrame &current = *map->currentKeyFrame();
    // The candidate lies on no chain from the current key frame.
    slam::KeyFrame &stray = map->addKeyFrame(100);
    Optimizers o;
    // The call runs in a child process, which must die with this text on stderr; the map in the
    // test process is not changed by it.
    EXPECT_DEATH(o.optimizer->closeLoop(*map, current, stray, nullptr, {}, true, 0, o.stats),
        "Vexolan ERROR: Sparse: detached loop closure");
}

} // namespace
