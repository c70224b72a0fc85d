#include "slam/sync_slam_impl.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/output_processor.hpp"
#include "slam/map.hpp"
#include "slam/map_file.hpp"
#include "test/slam/pipeline_walk.hpp"
#include "test/slam/quiet_publisher.hpp"
#include "test/support/temporary_folder.hpp"
#include "util/file_output.hpp"
#include "util/parameters.hpp"

// The pipeline round a loop: a stereo rig circles the synthetic room looking
// outwards while its odometry trail drifts sideways, 0.3 m over the circle.
// Coming back to where it started it recognises the place, closes the loop and
// pulls the drifted key frame back; the map saved at shut-down then lets a
// second rig, whose odometry starts elsewhere, relocalise in it.

namespace {

api::OutputProcessor &outputProcessor() {
    static const std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::build(1, 1, true, false);
    return *processor;
}

Eigen::Matrix4d cameraToMap(const std::array<double, 16> &worldToCamera) {
    return Eigen::Map<const Eigen::Matrix4d>(worldToCamera.data()).inverse();
}

// Events, the key frames and map points of each published map, and the
// single-shot localiser's pictures (one per place it recognised).
struct RecordingPublisher : slam_test::QuietPublisher {
    bool isEnabled(int channel) override { return channel == 6; }
    void beginMap() override {
        keyFrames.clear();
        mapPoints.clear();
        relocalisationLinks = 0;
        loopClosureLinks = 0;
    }
    void publishLink(int, int, int kind) override { relocalisationLinks += kind == 2 ? 1 : 0; }
    void publishLoopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &, double) override {
        ++loopClosureLinks;
    }
    void reportEvent(int code) override { events.push_back(code); }
    void publishKeyFrame(int id, double, const Eigen::Matrix4d &, const std::bitset<11> &flags) override {
        if (id != -2) keyFrames[id] = flags;
    }
    void publishMapPoint(int id, const Eigen::Vector3d &, const std::bitset<11> &) override { mapPoints.push_back(id); }
    void publishImage(int channel, const cv::Mat &) override {
        if (channel == 6) ++localiserImages;
    }
    void publishIcp(bool success, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        std::shared_ptr<util::PointCloud>, std::shared_ptr<util::PointCloud>) override {
        ++icpAttempts;
        icpSuccesses += success ? 1 : 0;
    }
    std::vector<int> events;
    std::map<int, std::bitset<11>> keyFrames;
    std::vector<int> mapPoints;
    int localiserImages = 0;
    int relocalisationLinks = 0;
    int loopClosureLinks = 0;
    int icpAttempts = 0;
    int icpSuccesses = 0;
};

constexpr int loopSteps = 36;

slam_test::PipelineWalk::Options circle() {
    slam_test::PipelineWalk::Options options;
    // 30 candidates to the circle: the rig is back at its start at step 30.
    options.circleRadiusMetres = 1.6;
    options.turnDegrees = 12;
    options.trailDriftMetres = 0.01;
    return options;
}

// A second rig over other viewpoints of the circle's places, its odometry 0.4 m off.
slam_test::PipelineWalk::Options offsetCircle() {
    slam_test::PipelineWalk::Options options = circle();
    options.turnDegrees = 11;
    options.trailDriftMetres = 0;
    options.trailOffsetMetres = Eigen::Vector3d(0.3, -0.25, 0.05);
    return options;
}

odometry::Parameters loopParameters() {
    odometry::Parameters p;
    p.slam.bundleAdjustment = true;
    // 0.1 s between candidates: places 10 candidates old may be recognised.
    p.slam.minRecognitionKeyFrameAge = 1;
    return p;
}

struct StepOutcome {
    // Metres between the candidate's result pose and the truth in the map frame.
    double error = 0;
    bool status = false;
    std::vector<int> events;
    // Of the map published after the candidate.
    int relocalisationLinks = 0;
    int loopClosureLinks = 0;
    // Key frames of the last bundle-adjustment window.
    int windowKeyFrames = 0;
};

// Runs the walk's steps through one pipeline, which finishes (saving what it
// saves) before this returns. worldToMap is taken from the first result
// unless given.
std::vector<StepOutcome> runWalk(const odometry::Parameters &parameters, slam_test::PipelineWalk &walk, int first,
    int steps, RecordingPublisher &publisher, Eigen::Matrix4d &worldToMap, bool takeWorldToMap) {
    std::vector<StepOutcome> outcomes;
    std::unique_ptr<slam::SyncSlam> pipeline;
    for (int step = first; step < first + steps; ++step) {
        const std::shared_ptr<slam::Slam::Input> in = walk.input(step);
        if (!pipeline) pipeline = slam::buildSyncSlam(parameters, *in, outputProcessor(), &publisher);
        publisher.events.clear();
        slam::Slam::Result result;
        EXPECT_TRUE(pipeline->process(*in, result));
        if (takeWorldToMap && step == first) {
            worldToMap = cameraToMap(result.keyFrames[0].worldToCamera) * walk.cameraToWorld(step).inverse();
        }
        const Eigen::Vector3d truth = (worldToMap * walk.cameraToWorld(step)).topRightCorner<3, 1>();
        StepOutcome outcome;
        outcome.error = (cameraToMap(result.keyFrames[0].worldToCamera).topRightCorner<3, 1>() - truth).norm();
        outcome.status = result.status;
        outcome.events = publisher.events;
        outcome.relocalisationLinks = publisher.relocalisationLinks;
        outcome.loopClosureLinks = publisher.loopClosureLinks;
        for (const auto &entry : publisher.keyFrames) outcome.windowKeyFrames += entry.second[0] ? 1 : 0;
        outcomes.push_back(outcome);
    }
    if (pipeline) pipeline->finish();
    return outcomes;
}

bool has(const std::vector<int> &events, int code) {
    return std::find(events.begin(), events.end(), code) != events.end();
}

std::unique_ptr<slam::Map> load(const std::string &path) {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::loadMap(*map, path);
    return map;
}

// The frame of a map saved from the circle walk, fitted on all its key frames:
// the first key frame's trail noise and the re-alignments do not count as
// relocalisation errors.
Eigen::Matrix4d fittedWorldToMap(const slam::Map &saved) {
    slam_test::PipelineWalk truthWalk(loopParameters(), circle());
    Eigen::Matrix3Xd world(3, saved.keyFrameCount()), mapped(3, saved.keyFrameCount());
    int column = 0;
    for (const auto &entry : saved.keyFrames()) {
        const int step = static_cast<int>(std::lround(entry.second.time * 10));
        world.col(column) = truthWalk.cameraToWorld(step).topRightCorner<3, 1>();
        mapped.col(column++) = entry.second.pose.position;
    }
    return Eigen::umeyama(world, mapped, false);
}

} // namespace

// One loop, with and without loop closure; the closed map is saved and then
// localised in by a second walk over other viewpoints of the same circle.
TEST(LoopPipelineTest, ClosesTheLoopAndRelocalisesInTheSavedMap) {
    test_support::TemporaryFolder folder("loop_pipeline");
    const std::string mapPath = folder.at("loop.bin");
    const std::string keyFramePath = folder.at("key_frames.jsonl");

    Eigen::Matrix4d worldToMap;
    std::vector<StepOutcome> open;
    {
        odometry::Parameters p = loopParameters();
        p.slam.loopClosureSearch = false;
        slam_test::PipelineWalk walk(p, circle());
        RecordingPublisher publisher;
        open = runWalk(p, walk, 0, loopSteps, publisher, worldToMap, true);
    }
    std::vector<StepOutcome> closed;
    {
        odometry::Parameters p = loopParameters();
        p.slam.mapSavePath = mapPath;
        p.slam.keyFrameOutputPath = keyFramePath;
        slam_test::PipelineWalk walk(p, circle());
        RecordingPublisher publisher;
        closed = runWalk(p, walk, 0, loopSteps, publisher, worldToMap, true);
    }
    int closing = -1;
    for (int step = 0; step < loopSteps && closing < 0; ++step) {
        EXPECT_FALSE(has(open[step].events, 0)) << step;
        if (has(closed[step].events, 7)) closing = step;
    }
    ASSERT_GE(closing, 25) << "no loop closed back at the start";
    // Up to the loop both runs are the same.
    EXPECT_NEAR(closed[closing - 1].error, open[closing - 1].error, 1e-9);
    EXPECT_GT(open[closing].error, 0.08);
    EXPECT_LT(closed[closing].error, 0.5 * open[closing].error);
    // The debug map shows the recognised key frame and, from then on, the stored loop.
    EXPECT_EQ(closed[closing].relocalisationLinks, 1);
    EXPECT_EQ(closed[closing - 1].loopClosureLinks, 0);
    EXPECT_GE(closed[closing].loopClosureLinks, 1);
    EXPECT_GE(closed.back().loopClosureLinks, 1);

    // Shut-down saved the map and wrote one line per key frame.
    const std::unique_ptr<slam::Map> saved = load(mapPath);
    ASSERT_GT(saved->keyFrameCount(), 0u);
    ASSERT_GT(saved->mapPointCount(), 0u);
    std::size_t loopClosures = 0;
    for (const auto &entry : saved->keyFrames()) loopClosures += saved->loopClosures(entry.first).size();
    EXPECT_GE(loopClosures, 1u);
    std::ifstream keyFrameFile(keyFramePath);
    std::size_t lines = 0;
    for (std::string line; std::getline(keyFrameFile, line); ++lines) {
        EXPECT_TRUE(saved->findKeyFrame(nlohmann::json::parse(line).at("id").get<int>(), false)) << line;
    }
    EXPECT_EQ(lines, saved->keyFrameCount());
    const int lastKeyFrame = std::prev(saved->keyFrames().end())->first;
    worldToMap = fittedWorldToMap(*saved);
    const int lastMapPoint = std::prev(saved->mapPoints().end())->first;

    odometry::Parameters p = loopParameters();
    p.slam.mapLoadPath = mapPath;
    p.slam.fixedMap = true;
    slam_test::PipelineWalk walk(p, offsetCircle());
    RecordingPublisher publisher;
    // The second run's clock starts after the first one's (step 46 is 4.6 s).
    const std::vector<StepOutcome> relocalised = runWalk(p, walk, 46, 8, publisher, worldToMap, false);
    EXPECT_GT(publisher.localiserImages, 0);
    int firstLocalised = -1;
    for (std::size_t i = 0; i < relocalised.size(); ++i) {
        if (relocalised[i].status && firstLocalised < 0) firstLocalised = static_cast<int>(i);
        if (firstLocalised >= 0) {
            EXPECT_TRUE(relocalised[i].status) << i;
            EXPECT_LT(relocalised[i].error, 0.05) << i;
        }
    }
    EXPECT_GE(firstLocalised, 0) << "never relocalised";
    // New key frames and map points number on from the loaded ones.
    int newKeyFrames = 0;
    for (const auto &entry : publisher.keyFrames) {
        if (saved->findKeyFrame(entry.first, false)) continue;
        EXPECT_GT(entry.first, lastKeyFrame);
        ++newKeyFrames;
    }
    EXPECT_GT(newKeyFrames, 0);
    for (int id : publisher.mapPoints) {
        if (!saved->hasMapPoint(id, false)) {
            EXPECT_GT(id, lastMapPoint);
        }
    }
}

// A loaded map is another session's: a walk over its places is localised from
// its first candidate whatever the two clocks say. Here both clocks start
// together, so the map's key frames are up to 1.1 s "younger" than the
// candidates, well under the default five-second age of loop candidates.
TEST(LoopPipelineTest, ALoadedMapIsLocalisedInFromTheFirstCandidateWhateverItsClock) {
    test_support::TemporaryFolder folder("loop_pipeline");
    const std::string mapPath = folder.at("map.bin");
    {
        odometry::Parameters p = loopParameters();
        p.slam.mapSavePath = mapPath;
        slam_test::PipelineWalk walk(p, circle());
        RecordingPublisher publisher;
        Eigen::Matrix4d mappingFrame;
        runWalk(p, walk, 0, 12, publisher, mappingFrame, true);
    }
    Eigen::Matrix4d worldToMap = fittedWorldToMap(*load(mapPath));
    odometry::Parameters p;
    p.slam.bundleAdjustment = true;
    p.slam.mapLoadPath = mapPath;
    p.slam.fixedMap = true;
    ASSERT_EQ(p.slam.minRecognitionKeyFrameAge, 5u);
    slam_test::PipelineWalk walk(p, offsetCircle());
    RecordingPublisher publisher;
    const std::vector<StepOutcome> outcomes = runWalk(p, walk, 0, 4, publisher, worldToMap, false);
    EXPECT_GT(publisher.localiserImages, 0);
    for (std::size_t step = 0; step < outcomes.size(); ++step) {
        EXPECT_TRUE(outcomes[step].status) << step;
        EXPECT_LT(outcomes[step].error, 0.05) << step;
    }
}

// Relocalisation whose confirmation fails after the localiser merged the
// matched points: the key frame goes (published once with bit 2), and the map
// saved at shut-down loads whole.
// Without bundle adjustment after each key frame, a closed loop still gets one
// over the key frames back to the loop candidate, so that the stretch the loop
// bent is refined against its points before the odometry follows it.
TEST(LoopPipelineTest, AClosedLoopIsAdjustedEvenWithoutBundleAdjustment) {
    odometry::Parameters p = loopParameters();
    p.slam.bundleAdjustment = false;
    slam_test::PipelineWalk walk(p, circle());
    RecordingPublisher publisher;
    Eigen::Matrix4d worldToMap;
    const std::vector<StepOutcome> outcomes = runWalk(p, walk, 0, loopSteps, publisher, worldToMap, true);
    int closing = -1;
    for (int step = 0; step < loopSteps && closing < 0; ++step) {
        if (has(outcomes[step].events, 7)) closing = step;
    }
    ASSERT_GE(closing, 25) << "no loop closed back at the start";
    for (int step = 0; step < closing; ++step) EXPECT_EQ(outcomes[step].windowKeyFrames, 0) << step;
    EXPECT_GE(outcomes[closing].windowKeyFrames, 3);
}

TEST(LoopPipelineTest, FailedConfirmationAfterMergeLeavesASavableMap) {
    test_support::TemporaryFolder folder("loop_pipeline");
    const std::string mapPath = folder.at("loop.bin");
    Eigen::Matrix4d worldToMap;
    {
        odometry::Parameters p = loopParameters();
        p.slam.mapSavePath = mapPath;
        slam_test::PipelineWalk walk(p, circle());
        RecordingPublisher publisher;
        runWalk(p, walk, 0, 12, publisher, worldToMap, true);
    }
    const std::unique_ptr<slam::Map> saved = load(mapPath);
    const std::string resavedPath = folder.at("resaved.bin");
    odometry::Parameters p = loopParameters();
    p.slam.mapLoadPath = mapPath;
    p.slam.mapSavePath = resavedPath;
    p.slam.fixedMap = true;
    // No pose optimisation can succeed: every confirmation by local-map tracking fails.
    p.slam.minPoseInliers = 100000;
    slam_test::PipelineWalk::Options options = circle();
    // Steps 40 to 42 look where the first run's steps 1 to 3 looked, 4 s later.
    options.turnDegrees = 9.3;
    options.trailDriftMetres = 0;
    slam_test::PipelineWalk walk(p, options);
    RecordingPublisher publisher;
    const std::vector<StepOutcome> outcomes = runWalk(p, walk, 40, 3, publisher, worldToMap, false);
    for (const StepOutcome &outcome : outcomes) EXPECT_FALSE(outcome.status);
    EXPECT_GT(publisher.localiserImages, 0) << "the localiser never recognised the place";
    // The last candidate was published beside the loaded key frames, uncommitted.
    int uncommitted = 0;
    for (const auto &entry : publisher.keyFrames) {
        if (saved->findKeyFrame(entry.first, false)) {
            EXPECT_FALSE(entry.second[2]) << entry.first;
        } else {
            EXPECT_EQ(entry.second, std::bitset<11>().set(2)) << entry.first;
            ++uncommitted;
        }
    }
    EXPECT_EQ(uncommitted, 1);
    // Loading it again would meet its live cameras shifted onto the loaded
    // ones; what was written is the loaded map with nothing dangling.
    std::ifstream resaved(resavedPath, std::ios::binary);
    std::stringstream bytes;
    bytes << resaved.rdbuf();
    const std::string text = bytes.str();
    // More than the 44 bytes of an empty map.
    EXPECT_GT(text.size(), 44u);
}

TEST(LoopPipelineDeathTest, LoadedKeyFramesWithoutPointsAreFatal) {
    test_support::TemporaryFolder folder("loop_pipeline");
    const std::string mapPath = folder.at("points_missing.bin");
    {
        std::unique_ptr<slam::Map> map = slam::Map::build();
        map->addKeyFrame(1);
        std::ofstream stream(mapPath, std::ios::binary);
        ASSERT_TRUE(slam::writeBinaryMap(*map, stream, false));
    }
    odometry::Parameters p = loopParameters();
    p.slam.mapLoadPath = mapPath;
    p.slam.fixedMap = true;
    slam_test::PipelineWalk walk(p, circle());
    const std::shared_ptr<slam::Slam::Input> in = walk.input(0);
    EXPECT_DEATH(slam::buildSyncSlam(p, *in, outputProcessor(), nullptr),
        "^Vexolan ERROR: map file " + mapPath + " holds key frames but no map point to localise in\n");
}

namespace {

// One whole publication per candidate, as the debug publisher receives it.
struct MapPublisher : slam_test::QuietPublisher {
    struct Link {
        int a, b, kind;
        bool operator<(const Link &o) const { return std::tie(a, b, kind) < std::tie(o.a, o.b, o.kind); }
    };
    void beginMap() override {
        ++begun;
        keyFrames.clear();
        links.clear();
        mapPoints.clear();
        liveFlags.clear();
    }
    void publishKeyFrame(int id, double, const Eigen::Matrix4d &, const std::bitset<11> &flags) override {
        if (id == -2) {
            liveFlags.push_back(flags);
        } else {
            EXPECT_TRUE(keyFrames.emplace(id, flags).second) << "key frame " << id << " published twice";
        }
    }
    void publishLink(int a, int b, int kind) override { links.push_back({a, b, kind}); }
    void publishMapPoint(int id, const Eigen::Vector3d &, const std::bitset<11> &flags) override {
        mapPoints[id] = flags;
    }
    void endMap() override { ++ended; }
    int begun = 0;
    int ended = 0;
    std::map<int, std::bitset<11>> keyFrames;
    std::vector<Link> links;
    std::map<int, std::bitset<11>> mapPoints;
    std::vector<std::bitset<11>> liveFlags;
};

} // namespace

// Every candidate publishes the map once: each key frame once with its window
// flags, its odometry link back, each covisibility pair once from the newer
// key frame, the live pose with bit 4, and the points with what they are.
TEST(DebugMapTest, PublishesTheWholeMapOncePerCandidate) {
    odometry::Parameters p;
    p.slam.bundleAdjustment = true;
    slam_test::PipelineWalk walk(p, {});
    MapPublisher publisher;
    std::unique_ptr<slam::SyncSlam> pipeline;
    constexpr int steps = 5;
    for (int step = 0; step < steps; ++step) {
        const std::shared_ptr<slam::Slam::Input> in = walk.input(step);
        if (!pipeline) pipeline = slam::buildSyncSlam(p, *in, outputProcessor(), &publisher);
        slam::Slam::Result result;
        pipeline->process(*in, result);
        EXPECT_EQ(publisher.begun, step + 1);
        EXPECT_EQ(publisher.ended, step + 1);
    }
    // Five committed key frames, none redundant on this walk; the newest was
    // just adjusted, and committed key frames carry window flags only.
    ASSERT_EQ(publisher.keyFrames.size(), 5u);
    const int newest = publisher.keyFrames.rbegin()->first;
    EXPECT_TRUE(publisher.keyFrames.at(newest)[0]);
    EXPECT_FALSE(publisher.keyFrames.at(newest)[2]);
    const std::bitset<11> windowBits = std::bitset<11>().set(0).set(1).set(10);
    for (const auto &entry : publisher.keyFrames) EXPECT_TRUE((entry.second & ~windowBits).none()) << entry.first;
    ASSERT_EQ(publisher.liveFlags.size(), 1u);
    EXPECT_EQ(publisher.liveFlags[0], std::bitset<11>().set(4));

    std::set<MapPublisher::Link> seen;
    int odometryLinks = 0;
    int covisibilityLinks = 0;
    for (const MapPublisher::Link &link : publisher.links) {
        EXPECT_TRUE(seen.insert(link).second) << link.a << "-" << link.b << " kind " << link.kind;
        if (link.kind == 0) {
            EXPECT_GT(link.a, link.b);
            ++odometryLinks;
        } else {
            EXPECT_EQ(link.kind, 1);
            EXPECT_LT(link.a, link.b);
            ++covisibilityLinks;
        }
    }
    EXPECT_EQ(odometryLinks, 4);
    EXPECT_GE(covisibilityLinks, 4);

    int observedByNewest = 0, withDescriptors = 0, local = 0;
    for (const auto &entry : publisher.mapPoints) {
        observedByNewest += entry.second[4];
        withDescriptors += entry.second[3];
        local += entry.second[5];
        // Every point the newest key frame shares with another is in its local map.
        if (entry.second[4] && !entry.second[0]) {
            EXPECT_TRUE(entry.second[5]) << entry.first;
        }
        EXPECT_FALSE(entry.second[7]);
    }
    EXPECT_GT(observedByNewest, 50);
    EXPECT_GT(withDescriptors, 50);
    EXPECT_GT(local, 50);
}

// Key frames with clouds and a recognition that never accepts: loops are
// found among nearby key frames, closed on their ICP alignment and stored.
TEST(LoopPipelineTest, ClosesTheLoopByProximity) {
    test_support::TemporaryFolder folder("loop_pipeline");
    const std::string mapPath = folder.at("loop.bin");
    odometry::Parameters p = loopParameters();
    p.slam.minRecognitionMatches = 100000;
    p.slam.icpEnabled = true;
    p.slam.pointCloudNormalsEnabled = true;
    p.slam.icpProximityDetection = true;
    p.slam.icpProximityExcludeRecent = 10;
    p.odometry.useLidar = true;
    p.slam.mapSavePath = mapPath;
    slam_test::PipelineWalk::Options options = circle();
    options.cloudPoints = 1500;
    Eigen::Matrix4d worldToMap;
    std::vector<StepOutcome> outcomes;
    {
        slam_test::PipelineWalk walk(p, options);
        RecordingPublisher publisher;
        outcomes = runWalk(p, walk, 0, loopSteps, publisher, worldToMap, true);
        // Each odometry link after the first key frame's was refined or tried, and published so.
        EXPECT_EQ(publisher.icpAttempts, loopSteps - 1);
        EXPECT_GT(publisher.icpSuccesses, 0);
    }
    // The newest 10 key frames are never candidates.
    for (int step = 0; step < 10; ++step) EXPECT_EQ(outcomes[step].loopClosureLinks, 0) << step;
    EXPECT_GE(outcomes.back().loopClosureLinks, 1);
    const std::unique_ptr<slam::Map> saved = load(mapPath);
    std::size_t loopClosures = 0;
    for (const auto &entry : saved->keyFrames()) loopClosures += saved->loopClosures(entry.first).size();
    EXPECT_GE(loopClosures, 1u);
}

// Shut-down runs its final passes and saves whatever they do: multiway
// registration has too few key frames to register, and "._" writes the cloud
// and the binary map beside it.
TEST(LoopPipelineTest, ShutDownSavesAfterTheFinalPasses) {
    test_support::TemporaryFolder folder("loop_pipeline");
    odometry::Parameters p = loopParameters();
    p.slam.icpEnabled = true;
    p.slam.pointCloudNormalsEnabled = true;
    p.odometry.useLidar = true;
    p.slam.finalMultiwayRegistration = true;
    p.slam.finalGlobalBa = true;
    p.slam.mapSavePath = folder.at("out._");
    p.slam.keyFrameOutputPath = folder.at("missing/key_frames.jsonl");
    slam_test::PipelineWalk::Options options = circle();
    options.cloudPoints = 500;
    slam_test::PipelineWalk walk(p, options);
    RecordingPublisher publisher;
    Eigen::Matrix4d worldToMap;
    const std::size_t failuresBefore = util::writeFailureCount();
    testing::internal::CaptureStderr();
    runWalk(p, walk, 0, 4, publisher, worldToMap, true);
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::unique_ptr<slam::Map> saved = load(folder.at("out.bin"));
    EXPECT_GT(saved->keyFrameCount(), 0u);
    std::ifstream cloud(folder.at("out.pcd"));
    std::string header;
    std::getline(cloud, header);
    EXPECT_EQ(header.rfind("#", 0), 0u) << header;
    // A trajectory file that cannot be made is a reported failure, which costs neither the map nor the process.
    EXPECT_NE(errors.find("Vexolan ERROR: Could not write " + p.slam.keyFrameOutputPath + ": "), std::string::npos)
        << errors;
    EXPECT_EQ(util::writeFailuresSince(failuresBefore), std::vector<std::string>{p.slam.keyFrameOutputPath});
    EXPECT_FALSE(std::ifstream(folder.at("missing/key_frames.jsonl")).is_open());
}

// Landmarks without tags in sight: the landmark localiser never localises,
// so no result reports a map position, yet every candidate is mapped.
TEST(LoopPipelineTest, LandmarksWithoutTagsNeverLocalise) {
    odometry::Parameters p = loopParameters();
    p.slam.useLandmarks = true;
    p.slam.aprilTagEnabled = true;
    p.slam.aprilTagSize = 0.2f;
    slam_test::PipelineWalk walk(p, circle());
    std::unique_ptr<slam::SyncSlam> pipeline;
    for (int step = 0; step < 4; ++step) {
        const std::shared_ptr<slam::Slam::Input> in = walk.input(step);
        if (!pipeline) pipeline = slam::buildSyncSlam(p, *in, outputProcessor(), nullptr);
        slam::Slam::Result result;
        ASSERT_TRUE(pipeline->process(*in, result));
        EXPECT_FALSE(result.status) << step;
        EXPECT_EQ(result.keyFrames.size(), static_cast<std::size_t>(step + 1)) << step;
    }
}
