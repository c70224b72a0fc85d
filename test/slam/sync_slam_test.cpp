#include "slam/sync_slam_impl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/output_processor.hpp"
#include "slam/map_file.hpp"
#include "util/error_scope.hpp"
#include "test/slam/pipeline_walk.hpp"
#include "test/support/temporary_folder.hpp"
#include "vexolan/mapping.hpp"
#include "util/parameters.hpp"

namespace {

api::OutputProcessor &outputProcessor() {
    static const std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::build(1, 1, true, false);
    return *processor;
}

Eigen::Matrix4d cameraToMap(const std::array<double, 16> &worldToCamera) {
    return Eigen::Map<const Eigen::Matrix4d>(worldToCamera.data()).inverse();
}

// Walks the rig and keeps every result; bundle adjustment on.
struct WalkRun {
    WalkRun(const std::function<void(odometry::Parameters &)> &configure, const slam_test::PipelineWalk::Options &options)
        : parametersHeld(withAdjustment(configure)), walk(parametersHeld, options) {}

    static odometry::Parameters withAdjustment(const std::function<void(odometry::Parameters &)> &configure) {
        odometry::Parameters p;
        p.slam.bundleAdjustment = true;
        configure(p);
        return p;
    }

    void run(int steps) {
        for (int step = 0; step < steps; ++step) {
            const std::shared_ptr<slam::Slam::Input> in = walk.input(step);
            if (!pipeline) pipeline = slam::buildSyncSlam(parameters(), *in, outputProcessor(), nullptr);
            inputs.push_back(in);
            results.emplace_back();
            EXPECT_TRUE(pipeline->process(*in, results.back()));
        }
    }

    const odometry::Parameters &parameters() const { return parametersHeld; }

    // Declared first: the walk and the pipeline read it.
    odometry::Parameters parametersHeld;
    slam_test::PipelineWalk walk;
    std::unique_ptr<slam::SyncSlam> pipeline;
    std::vector<std::shared_ptr<slam::Slam::Input>> inputs;
    std::vector<slam::Slam::Result> results;
};

// Each setting refused before the pipeline runs, and the end of its refusal.
struct UnavailableFeature {
    std::function<void(odometry::Parameters &)> set;
    const char *message;
};
const std::vector<UnavailableFeature> &unavailableFeatures() {
    static const std::vector<UnavailableFeature> cases = {
        {[](auto &p) { p.slam.mapLoadPath = "map.bin"; }, "mapLoadPath requires: -fixedMap"},
        {[](auto &p) { p.slam.aprilTagEnabled = true; }, "Invalid aprilTagSize: -1.000000"},
        {[](auto &p) {
             p.slam.aprilTagEnabled = true;
             p.slam.aprilTagSize = 0;
         },
            "Invalid aprilTagSize: 0.000000"},
        {[](auto &p) {
             p.slam.mapSavePath = "map.bin";
             p.tracker.computeFreakDescriptors = true;
         },
            "with `mapSavePath` set no FREAK descriptors"},
        {[](auto &p) {
             p.slam.mapSavePath = "map.bin";
             p.tracker.recordedFreakDescriptors = true;
         },
            "with `mapSavePath` set no FREAK descriptors"},
    };
    return cases;
}

// Settings of this features that build: a tag size or a definition
// file, a map path with the fixed-map flag, ORB descriptors beside FREAK.
const std::vector<std::function<void(odometry::Parameters &)>> &acceptedFeatures() {
    static const std::vector<std::function<void(odometry::Parameters &)>> cases = {
        [](auto &p) {
            p.slam.aprilTagEnabled = true;
            p.slam.aprilTagSize = 0.2f;
        },
        [](auto &p) {
            p.slam.mapSavePath = "map.bin";
            p.tracker.orbDescriptors = true;
            p.tracker.computeFreakDescriptors = true;
        },
        [](auto &p) {
            p.slam.keyFrameOutputPath = "k.jsonl";
            p.slam.useLandmarks = true;
            p.slam.finalMultiwayRegistration = true;
            p.slam.multiwayRegistrationAfterLoopClosure = true;
            p.slam.icpProximityDetection = true;
            p.slam.meshEnabled = true;
        },
    };
    return cases;
}

}  // namespace

TEST(SyncSlamDeathTest, RefusesSettingsItCannotRun) {
    for (const auto &c : unavailableFeatures()) {
        odometry::Parameters parameters;
        c.set(parameters);
        // Refused before the input is looked at.
        const slam::Slam::Input input;
        EXPECT_DEATH(slam::buildSyncSlam(parameters, input, outputProcessor(), nullptr),
            std::string("^Vexolan ERROR: .*") + c.message)
            << c.message;
    }
}

TEST(SyncSlamDeathTest, BuildingTheBackEndRefusesSettingsItCannotRun) {
    for (const auto &c : unavailableFeatures()) {
        odometry::Parameters parameters;
        c.set(parameters);
        // Refused at build, before any input exists.
        EXPECT_DEATH(slam::Slam::build(parameters, outputProcessor()), std::string("^Vexolan ERROR: .*") + c.message)
            << c.message;
    }
}

TEST(SyncSlamTest, BuildingTheBackEndAcceptsTheseFeatures) {
    for (const auto &set : acceptedFeatures()) {
        odometry::Parameters parameters;
        set(parameters);
        EXPECT_NE(slam::Slam::build(parameters, outputProcessor()), nullptr);
    }
}

// The built back end runs the pipeline: inline its results are ready at once,
// on the worker they arrive in order; both give this input's key frame first.
TEST(SyncSlamTest, BuiltBackEndRunsThePipeline) {
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded);
        odometry::Parameters parameters;
        parameters.slam.slamThread = threaded;
        slam_test::PipelineWalk walk(parameters, {});
        const std::unique_ptr<slam::Slam> slam = slam::Slam::build(parameters, outputProcessor());
        std::vector<std::shared_ptr<slam::Slam::Input>> inputs;
        std::vector<std::shared_ptr<slam::Slam::AsyncResult>> handles;
        for (int step = 0; step < 3; ++step) {
            inputs.push_back(walk.input(step));
            handles.push_back(slam->process(inputs.back()));
            if (!threaded) {
                EXPECT_EQ(handles.back()->future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            }
        }
        for (int step = 0; step < 3; ++step) {
            const std::shared_ptr<slam::Slam::Result> result = handles[step]->future.get();
            ASSERT_NE(result, nullptr);
            ASSERT_FALSE(result->keyFrames.empty());
            EXPECT_EQ(result->keyFrames[0].frameNumber, inputs[step]->frameNumber);
        }
    }
}

TEST(SyncSlamDeathTest, EmptyTrailIsFatal) {
    WalkRun run([](odometry::Parameters &) {}, {});
    run.run(1);
    slam::Slam::Input empty = *run.walk.input(1);
    empty.poseTrail.clear();
    slam::Slam::Result result;
    EXPECT_DEATH(run.pipeline->process(empty, result), "^Vexolan ERROR: x:902\n");
}

// The first candidate, the result's shape on a walk, and how far committed key frames stay from the truth.
TEST(SyncSlamTest, WalkGivesBoundedResultsNearTheTruth) {
    const struct {
        unsigned minTrackedMapPoints;
        bool localises;
    } cases[] = {{50, true}, {100000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.minTrackedMapPoints);
        WalkRun run([&](odometry::Parameters &p) { p.slam.minTrackedMapPoints = c.minTrackedMapPoints; }, {});
        constexpr int steps = 12;
        run.run(steps);

        const slam::Slam::Result &first = run.results[0];
        ASSERT_EQ(first.keyFrames.size(), 1u);
        EXPECT_EQ(first.keyFrames[0].frameNumber, run.inputs[0]->frameNumber);
        for (int i = 0; i < 16; ++i) {
            EXPECT_NEAR(first.keyFrames[0].worldToCamera[i], run.inputs[0]->poseTrail[0].worldToCamera[i], 1e-9);
        }
        EXPECT_FALSE(first.status);

        // The map's frame is the first key frame's trail pose: the truth is
        // carried into it through that key frame's true pose.
        const Eigen::Matrix4d worldToMap =
            cameraToMap(first.keyFrames[0].worldToCamera) * run.walk.cameraToWorld(0).inverse();
        bool everLocalised = false;
        for (int step = 0; step < steps; ++step) {
            const slam::Slam::Result &result = run.results[step];
            // Once localised, the map frame stays established.
            if (everLocalised) {
                EXPECT_TRUE(result.status) << step;
            }
            everLocalised = everLocalised || result.status;
            ASSERT_GE(result.keyFrames.size(), 1u);
            EXPECT_LE(result.keyFrames.size(), 5u);
            EXPECT_EQ(result.keyFrames[0].frameNumber, run.inputs[step]->frameNumber);
            int lastFrame = result.keyFrames[0].frameNumber + 1;
            for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
                const auto &keyFrame = result.keyFrames[k];
                EXPECT_LT(keyFrame.frameNumber, lastFrame);
                lastFrame = keyFrame.frameNumber;
                const int keyFrameStep = keyFrame.frameNumber / 8 - 1;
                const Eigen::Vector3d truth = (worldToMap * run.walk.cameraToWorld(keyFrameStep)).topRightCorner<3, 1>();
                // The adjustment keeps poses near their trail poses (2 cm
                // prior): a just tracked key frame may sit a little farther.
                const double bound = k == 0 ? 0.03 : 0.02;
                EXPECT_LT((cameraToMap(keyFrame.worldToCamera).topRightCorner<3, 1>() - truth).norm(), bound)
                    << "step " << step << ", key frame of step " << keyFrameStep;
            }
            for (std::size_t j = 0; j < result.points.size(); ++j) {
                for (const auto &link : result.points[j].links) {
                    ASSERT_LT(link.keyFrameIndex, result.keyFrames.size());
                    const auto &observations = result.keyFrames[link.keyFrameIndex].observations;
                    ASSERT_LT(link.observationIndex, observations.size());
                    EXPECT_EQ(observations[link.observationIndex].pointIndex, static_cast<std::int64_t>(j));
                }
            }
        }
        EXPECT_EQ(everLocalised, c.localises);
    }
}

// Candidates 0.1 m and 10 degrees apart: every second key frame is redundant
// next to the one before it and leaves once its successor is committed.
TEST(SyncSlamTest, RedundantPreviousKeyFrameLeavesTheChain) {
    slam_test::PipelineWalk::Options options;
    options.stepMetres = 0.1;
    options.turnDegrees = 10;
    WalkRun run([](odometry::Parameters &) {}, options);
    run.run(6);
    auto frames = [&](int step) {
        std::vector<int> steps;
        for (const auto &keyFrame : run.results[step].keyFrames) steps.push_back(keyFrame.frameNumber / 8 - 1);
        return steps;
    };
    EXPECT_EQ(frames(2), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(frames(3), (std::vector<int>{3, 2, 0}));
    EXPECT_EQ(frames(5), (std::vector<int>{5, 4, 2, 0}));
}

// A trail whose orientation drifts away from the views. Without adjustment
// only a re-alignment moves a committed key frame: the map is turned after each
// of the first 21 commits (steps 0 to 20) and never after.
TEST(SyncSlamTest, OnlyTheFirstCommitsRealignTheMap) {
    slam_test::PipelineWalk::Options options;
    options.stepMetres = 0.18;
    options.trailDriftDegrees = 0.3;
    WalkRun run([](odometry::Parameters &p) { p.slam.bundleAdjustment = false; }, options);
    constexpr int steps = 26;
    run.run(steps);
    auto orientationOf = [&](int step, int keyFrameStep, Eigen::Matrix3d &out) {
        for (const auto &keyFrame : run.results[step].keyFrames) {
            if (keyFrame.frameNumber != run.inputs[keyFrameStep]->frameNumber) continue;
            out = cameraToMap(keyFrame.worldToCamera).topLeftCorner<3, 3>();
            return true;
        }
        return false;
    };
    int compared = 0;
    for (int step = 2; step + 1 < steps; ++step) {
        // The key frame before this step's, as this step's result and the next one give it.
        Eigen::Matrix3d before, after;
        if (!orientationOf(step, step - 1, before) || !orientationOf(step + 1, step - 1, after)) continue;
        ++compared;
        const double turnDegrees = Eigen::AngleAxisd(after * before.transpose()).angle() * 180.0 / M_PI;
        if (step <= 20) {
            EXPECT_GT(turnDegrees, 0.05) << "step " << step;
        } else {
            EXPECT_LT(turnDegrees, 1e-6) << "step " << step;
        }
    }
    EXPECT_GE(compared, steps - 4);
}

// With a mapper callback every candidate gives one mapper output, removed key
// frames are listed once and leave the map, and destruction returns only after
// the final output has been delivered.
TEST(SyncSlamTest, MapperFollowsTheMapAndGetsTheFinalOutput) {
    const std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::build(16, 16, false, true);
    std::mutex mutex;
    std::vector<std::shared_ptr<const vexolan::mapping::MapperOutput>> outputs;
    processor->setMapperCallback([&](std::shared_ptr<const vexolan::mapping::MapperOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back(std::move(output));
    });
    slam_test::PipelineWalk::Options options;
    options.stepMetres = 0.1;
    options.turnDegrees = 10;
    odometry::Parameters parameters;
    slam_test::PipelineWalk walk(parameters, options);
    constexpr int steps = 6;
    {
        std::unique_ptr<slam::SyncSlam> pipeline;
        for (int step = 0; step < steps; ++step) {
            const std::shared_ptr<slam::Slam::Input> in = walk.input(step);
            if (!pipeline) pipeline = slam::buildSyncSlam(parameters, *in, *processor, nullptr);
            slam::Slam::Result result;
            pipeline->process(*in, result);
        }
        pipeline->finish();
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(outputs.size(), static_cast<std::size_t>(steps + 1));
    EXPECT_TRUE(outputs.back()->finalMap);
    auto ids = [](const vexolan::mapping::MapperOutput &output) {
        std::vector<std::int64_t> out;
        for (const auto &entry : output.map->keyFrames) out.push_back(entry.first);
        return out;
    };
    // Key frames 2 and 4 are redundant next to 1 and 3 (see the chain test above).
    EXPECT_EQ(ids(*outputs.back()), (std::vector<std::int64_t>{1, 3, 5, 6}));
    const vexolan::mapping::MapperOutput &third = *outputs[2];
    EXPECT_FALSE(third.finalMap);
    EXPECT_EQ(ids(third), (std::vector<std::int64_t>{1, 3}));
    EXPECT_NE(std::find(third.updatedKeyFrames.begin(), third.updatedKeyFrames.end(), 2), third.updatedKeyFrames.end());
}

// Key frames with clouds: ICP refines each odometry link after the first, and
// the refined poses, which no adjustment moves here, stay near the truth.
TEST(SyncSlamTest, CloudsRefineOdometryLinksByIcp) {
    slam_test::PipelineWalk::Options options;
    options.cloudPoints = 1500;
    WalkRun run(
        [](odometry::Parameters &p) {
            p.slam.icpEnabled = true;
            p.slam.pointCloudNormalsEnabled = true;
            p.slam.bundleAdjustment = false;
            p.odometry.useLidar = true;
        },
        options);
    constexpr int steps = 5;
    run.run(steps);
    EXPECT_FALSE(run.results[0].icpRefined);
    int refined = 0;
    for (int step = 1; step < steps; ++step) refined += run.results[step].icpRefined;
    EXPECT_GE(refined, steps - 2);
    const Eigen::Matrix4d worldToMap =
        cameraToMap(run.results[0].keyFrames[0].worldToCamera) * run.walk.cameraToWorld(0).inverse();
    for (int step = 1; step < steps; ++step) {
        const Eigen::Vector3d truth = (worldToMap * run.walk.cameraToWorld(step)).topRightCorner<3, 1>();
        EXPECT_LT((cameraToMap(run.results[step].keyFrames[0].worldToCamera).topRightCorner<3, 1>() - truth).norm(),
            0.03)
            << step;
    }
}

// With the dense mesh on, the mapper's outputs feed the background reconstruction
// even without a mapper callback, and its last mesh is written when it finishes.
TEST(SyncSlamTest, TheDenseMeshIsRebuiltFromTheKeyFramesAndWrittenAtTheEnd) {
    test_support::TemporaryFolder folder;
    const std::string path = folder.at("mesh/room.obj");
    slam_test::PipelineWalk::Options options;
    options.cloudPoints = 1500;
    WalkRun run(
        [&](odometry::Parameters &p) {
            p.slam.bundleAdjustment = false;
            p.odometry.useLidar = true;
            p.slam.meshEnabled = true;
            p.slam.meshOutputPath = path;
        },
        options);
    run.run(4);
    run.pipeline->finish();
    std::ifstream file(path);
    ASSERT_TRUE(file.is_open());
    int vertices = 0;
    for (std::string line; std::getline(file, line);) vertices += line.rfind("v ", 0) == 0;
    EXPECT_GT(vertices, 10);
}

// With absolute pose priors the map counts as aligned only once a prior lies
// farther than poseAlignmentDistance from the first one, and stays so.
TEST(SyncSlamTest, PosePriorsAlignTheMapOnceFarEnoughApart) {
    WalkRun run(
        [](odometry::Parameters &p) {
            p.slam.useAbsolutePosePrior = true;
            p.slam.poseAlignmentDistance = 0.5;
        },
        {});
    const struct {
        bool prior;
        bool status;
    } steps[] = {
        {false, false},  // no prior yet
        {true, false},   // the first prior: distances count from here
        {false, false},
        {true, false},   // 0.4 m from it
        {true, true},    // 0.6 m
        {false, true},   // aligned for good
    };
    std::unique_ptr<slam::SyncSlam> &pipeline = run.pipeline;
    for (int step = 0; step < static_cast<int>(std::size(steps)); ++step) {
        const std::shared_ptr<slam::Slam::Input> in = run.walk.input(step);
        if (steps[step].prior) {
            in->hasPosePrior = true;
            in->posePrior.kind = 1;
            in->posePrior.time = in->poseTrail[0].time;
            in->posePrior.position = run.walk.cameraToWorld(step).topRightCorner<3, 1>();
            in->posePrior.positionCovariance = 1e-4 * Eigen::Matrix3d::Identity();
        }
        if (!pipeline) pipeline = slam::buildSyncSlam(run.parameters(), *in, outputProcessor(), nullptr);
        slam::Slam::Result result;
        pipeline->process(*in, result);
        EXPECT_EQ(result.status, steps[step].status) << "step " << step;
    }
}

namespace {

// A map with key frames 1 and 2 seeing map points 1 and 2, and extra ids when asked.
std::string writeMapFile(const test_support::TemporaryFolder &folder, const std::string &name, int extraKeyFrame,
    int extraMapPoint, bool withPoints = true) {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    for (int id : {1, 2, extraKeyFrame}) {
        if (id > 0) map->addKeyFrame(id);
    }
    if (withPoints) {
        for (int id : {1, 2, extraMapPoint}) {
            if (id > 0) map->addMapPoint(id).position = Eigen::Vector3d(id % 7, 1, 3);
        }
    }
    std::ofstream stream(folder.at(name), std::ios::binary);
    EXPECT_TRUE(slam::writeBinaryMap(*map, stream, false));
    return folder.at(name);
}

// Refused when building a session: the message, which names the file.
std::string buildRefusal(const odometry::Parameters &parameters) {
    try {
        util::FatalErrorsThrow refusalsThrow;
        slam::Slam::build(parameters, outputProcessor());
    } catch (const std::invalid_argument &error) {
        return error.what();
    }
    return "built";
}

} // namespace

// Every map and tag file that cannot be used stops the build, before any
// input, with a message that names the file and what is wrong with it.
TEST(SyncSlamTest, BuildingTheBackEndRefusesFilesItCannotUse) {
    test_support::TemporaryFolder folder;
    struct Case {
        const char *name;
        std::function<std::string()> file;
        bool tags;
        std::string message;
    };
    const std::string identity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
    const auto tagFile = [&](const std::string &name, const std::string &id, const std::string &rows) {
        return folder.write(name, "[{\"id\":" + id + ",\"size\":0.2,\"family\":\"tag36h11\",\"tagToWorld\":" + rows + "}]");
    };
    const std::vector<Case> cases = {
        {"missing map", [&] { return folder.at("absent.bin"); }, false, "for reading: no such file"},
        {"map folder", [&] { return folder.path(); }, false, "it is a folder"},
        {"cut map", [&] { return folder.write("cut.bin", "\x06\0\0\0"); }, false, "ends inside its version"},
        {"largest key-frame id", [&] { return writeMapFile(folder, "kf.bin", INT_MAX, 0); }, false,
            "key-frame id 2147483647 leaves too few ids for new key frames"},
        {"largest map-point id", [&] { return writeMapFile(folder, "mp.bin", 0, INT_MAX); }, false,
            "map-point id 2147483647 leaves too few ids for new map points"},
        {"key frames without points", [&] { return writeMapFile(folder, "np.bin", 0, 0, false); }, false,
            "holds key frames but no map point"},
        {"tag id beyond int32", [&] { return tagFile("big.json", "2147483648", identity); }, true,
            "AprilTag \"id\" in " + folder.at("big.json") + " is out of range: 2147483648"},
        {"tag id below int32", [&] { return tagFile("small.json", "-2147483649", identity); }, true,
            "is out of range: -2147483649"},
        {"huge tagToWorld", [&] {
             return tagFile("huge.json", "3", "[[1e200,0,0,0],[0,-1e200,0,0],[0,0,1e200,0],[0,0,0,1]]");
         },
            true, "AprilTag with id=3 has invalid invalid tagToWorld transformation matrix!"},
        {"tag file not JSON", [&] { return folder.write("bad.json", "[{"); }, true, "is not valid JSON"},
        {"tag of size 0", [&] { return folder.write("zero.json",
             "[{\"id\":1,\"size\":0,\"family\":\"tag36h11\",\"tagToWorld\":" + identity + "}]"); },
            true, "has a size that is not a positive number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        const std::string path = c.file();
        if (c.tags) {
            parameters.slam.aprilTagEnabled = true;
            parameters.slam.aprilTagPath = path;
        } else {
            parameters.slam.mapLoadPath = path;
            parameters.slam.fixedMap = true;
        }
        const std::string message = buildRefusal(parameters);
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// The largest ids a map may hold leave room for new ones; one id more is refused.
TEST(SyncSlamTest, AMapWithIdsUpToTheBoundIsLocalisedIn) {
    test_support::TemporaryFolder folder;
    const int largest = 1 << 30;
    odometry::Parameters parameters;
    parameters.slam.mapLoadPath = writeMapFile(folder, "large.bin", largest, largest);
    parameters.slam.fixedMap = true;
    parameters.slam.slamThread = false;
    EXPECT_EQ(buildRefusal(parameters), "built");
    parameters.slam.mapLoadPath = writeMapFile(folder, "larger.bin", largest + 1, 0);
    EXPECT_NE(buildRefusal(parameters).find("key-frame id 1073741825 leaves too few ids"), std::string::npos);
    parameters.slam.mapLoadPath = writeMapFile(folder, "larger2.bin", 0, largest + 1);
    EXPECT_NE(buildRefusal(parameters).find("map-point id 1073741825 leaves too few ids"), std::string::npos);

    parameters.slam.mapLoadPath = folder.at("large.bin");
    slam_test::PipelineWalk walk(parameters, {});
    const std::unique_ptr<slam::Slam> slam = slam::Slam::build(parameters, outputProcessor());
    // The file is read once, at build: the pipeline made with the first input does not read it again.
    std::filesystem::remove(parameters.slam.mapLoadPath);
    for (int step = 0; step < 3; ++step) {
        const std::shared_ptr<slam::Slam::Input> in = walk.input(step);
        EXPECT_EQ(slam->process(in)->future.get()->keyFrames.at(0).frameNumber, in->frameNumber);
    }
}

// Requested outputs that hold no key frame are written all the same, with one
// warning each when the pipeline finishes; once a key frame is in the map there
// is none. Destroying a pipeline writes nothing.
TEST(SyncSlamTest, OutputsWithoutKeyFramesAreWarnedAbout) {
    test_support::TemporaryFolder folder;
    odometry::Parameters parameters;
    parameters.slam.mapSavePath = folder.at("map.bin");
    parameters.slam.keyFrameOutputPath = folder.at("key_frames.jsonl");
    slam_test::PipelineWalk walk(parameters, {});
    const std::shared_ptr<slam::Slam::Input> in = walk.input(0);
    for (const bool processed : {false, true}) {
        SCOPED_TRACE(processed);
        std::unique_ptr<slam::SyncSlam> pipeline = slam::buildSyncSlam(parameters, *in, outputProcessor(), nullptr);
        slam::Slam::Result result;
        if (processed) EXPECT_TRUE(pipeline->process(*in, result));
        testing::internal::CaptureStderr();
        pipeline->finish();
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::filesystem::exists(parameters.slam.mapSavePath));
        std::filesystem::remove(parameters.slam.mapSavePath);
        pipeline.reset();
        EXPECT_FALSE(std::filesystem::exists(parameters.slam.mapSavePath));
        const std::string expected = processed ? ""
                                               : "Vexolan WARN: the map file " + parameters.slam.mapSavePath +
                                                     " holds no key frame\nVexolan WARN: the key-frame file " +
                                                     parameters.slam.keyFrameOutputPath + " holds no key frame\n";
        EXPECT_EQ(warnings, expected);
    }
}
