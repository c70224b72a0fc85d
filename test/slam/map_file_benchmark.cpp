/*
 * Times saving and loading a large synthetic map, and detecting a tag in a rendered image. Scenes
 * are built before the timed loops, so their cost is not counted. Saving and loading go through
 * memory streams, which keeps the disk out of the results. The tag benchmark runs detection once
 * beforehand, so the loop measures repeated sightings of a landmark that already exists.
 */
#include <benchmark/benchmark.h>

#include <sstream>

extern "C" {
#include <apriltag/tag36h11.h>
}

#include "slam/april_tags.hpp"
#include "slam/map.hpp"
#include "slam/map_file.hpp"
#include "test/slam/april_tag_scene.hpp"
#include "test/slam/small_map.hpp"
#include "test/tracker/frame_fixtures.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/parameters.hpp"

namespace {

// 500 key frames, each creating 20 points that three key frames see.
const slam_test::SmallMapOptions kSavedMap = {500, 20, 3, 32, true, 3};

void BM_SaveMap500KeyFrames(benchmark::State &state) {
    auto map = slam_test::buildSmallMap(kSavedMap);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new stream for each pass, so the size taken below is that of one map and does not add
        // up over the passes.
        std::ostringstream stream;
        benchmark::DoNotOptimize(slam::writeBinaryMap(*map, stream, true));
        bytes = stream.str().size();
    }
    // The size is the same in each pass, so the last one is reported next to the time.
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveMap500KeyFrames)->Unit(benchmark::kMillisecond);

void BM_LoadMap500KeyFrames(benchmark::State &state) {
    auto map = slam_test::buildSmallMap(kSavedMap);
    std::ostringstream written;
    slam::writeBinaryMap(*map, written, true);
    const std::string bytes = written.str();
    // One map serves all passes, so from the second pass on each load meets a map filled by the
    // previous one.
    auto loaded = slam::Map::build();
    for (auto _ : state) {
        // A fresh stream starts at the first byte again; its copy of the bytes is part of the
        // measured time.
        std::istringstream stream(bytes);
        benchmark::DoNotOptimize(slam::readBinaryMap(*loaded, stream, "benchmark"));
    }
}
BENCHMARK(BM_LoadMap500KeyFrames)->Unit(benchmark::kMillisecond);

// One 200-pixel tag in a 752 x 480 image, in mono mode, landmarks on.
void BM_AprilTagsOn752x480(benchmark::State &state) {
    constexpr int WIDTH = 752;
    constexpr int HEIGHT = 480;
    constexpr double FOCAL = 400;
    apriltag_family_t *family = tag36h11_create();
    odometry::Parameters parameters;
    parameters.tracker.useStereo = false;
    parameters.slam.aprilTagEnabled = true;
    parameters.slam.useLandmarks = true;
    parameters.slam.useVioAbsolutePrior = false;
    parameters.slam.aprilTagFamily = "tag36h11";
    parameters.slam.aprilTagSize = 0.2f;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    tracker::FrameSet frameSet;
    frameSet.resize(1);
    tracker::Frame &frame = *frameSet.frames[0];
    frame.camera = test_fixtures::pinhole(FOCAL, WIDTH, HEIGHT);
    frame.setWidth(WIDTH);
    frame.setHeight(HEIGHT);
    // A plain white image stands in while the frame set is configured; the rendered tag replaces
    // it afterwards.
    frame.bitmap = test_fixtures::greyBitmap(WIDTH, HEIGHT, 255);
    config->configure(frameSet, {Eigen::Matrix4d::Identity()}, {}, parameters);
    frameSet.config = config;
    // The camera is 0.4 in front of a tag of size 0.2, so the tag covers 400 * 0.2 / 0.4 = 200
    // pixels.
    const util::Pose cameraToWorld(Eigen::Vector3d(0.05, 0.02, -0.4), Eigen::Quaterniond::Identity());
    frame.bitmap = test_fixtures::bitmapOf(
        slam_test::renderTags(*family, {{4, 0.2, util::Pose()}}, cameraToWorld, FOCAL, WIDTH, HEIGHT));
    auto map = slam::Map::build();
    map->addCamera(0).model = slam::Camera::Model::buildWrapped(parameters.slam, frame.camera);
    // The odometry agrees with the world of the default anchor, upright at the origin.
    const util::Pose anchorToWorld(Eigen::Vector3d::Zero(),
        Eigen::Quaterniond(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX())));
    // The odometry pose is the camera pose expressed through the anchor, so the detected tag and
    // the odometry describe the same place.
    map->beginKeyFrame(1).vioPose = util::composePoses(anchorToWorld, cameraToWorld);
    auto tags = slam::AprilTag::build(parameters, nullptr);
    // The first detection creates the landmark. Without it the first timed pass would do different
    // work from the rest.
    tags->detect(frameSet, *map);
    // If no landmark came out, the loop would time a failed detection, so the run is reported as
    // an error instead.
    if (map->landmarkCount() != 1) state.SkipWithError("the tag was not anchored");
    for (auto _ : state) {
        tags->detect(frameSet, *map);
        benchmark::DoNotOptimize(map->landmarkCount());
    }
    // The renderer uses the family, so it is released only here, with the destroy function that
    // matches its create function.
    tag36h11_destroy(family);
}
BENCHMARK(BM_AprilTagsOn752x480)->Unit(benchmark::kMillisecond);

} // namespace
