// Costs of making a key frame: ORB detection beside OpenCV's, reprojection
// search, stereo triangulation and the whole key-frame creation.

#include <benchmark/benchmark.h>

#include <random>

#include <opencv2/features2d.hpp>

#include "slam/key_frame_creator.hpp"
#include "slam/reprojection_search.hpp"
#include "slam/triangulator.hpp"
#include "test/slam/rig_scene.hpp"

namespace {

using slam_test::FOCAL;
using slam_test::HEIGHT;
using slam_test::WIDTH;

// The rig scene outside a test.
struct Scene : slam_test::RigFixture {
    // GoogleTest leaves TestBody pure virtual, so the fixture needs this empty body before a
    // benchmark can create it as a plain object.
    void TestBody() override {}
};

void BM_OrbDetect(benchmark::State &state) {
    // Building the scene and the detector stays outside the loop, as the benchmark library times
    // the loop over state.
    Scene scene;
    auto descriptors = slam::Descriptors::build(scene.parameters.slam);
    auto detector = descriptors->createDetector(WIDTH, HEIGHT, scene.parameters.tracker);
    std::vector<slam::MultiLevelKeyPoint> keyPoints;
    for (auto _ : state) {
        detector->detect(scene.leftImage, keyPoints);
        benchmark::DoNotOptimize(keyPoints.data());
    }
    // The vector is reused between iterations, so the counter reports what the last detection left
    // in it.
    state.counters["keyPoints"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_OrbDetect)->Unit(benchmark::kMillisecond);

void BM_OpenCvOrbDetectAndCompute(benchmark::State &state) {
    Scene scene;
    // Up to 500 features on 8 levels with a scale step of 1.2, an edge margin of 19 pixels, FAST
    // scores for ranking, 31-pixel patches and a FAST threshold of 10.
    auto orb = cv::ORB::create(500, 1.2f, 8, 19, 0, 2, cv::ORB::FAST_SCORE, 31, 10);
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
    for (auto _ : state) {
        // The measured time covers descriptors as well as key points, since this call produces
        // both.
        orb->detectAndCompute(scene.leftImage, cv::noArray(), keyPoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
    state.counters["keyPoints"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_OpenCvOrbDetectAndCompute)->Unit(benchmark::kMillisecond);

// 500 key points against 3,000 candidate map points in front of one camera.
void BM_ReprojectionSearch(benchmark::State &state) {
    odometry::SlamParameters parameters;
    auto map = slam::Map::build();
    map->addCamera(0).model = slam::Camera::Model::buildWrapped(parameters, test_fixtures::pinhole(FOCAL, WIDTH, HEIGHT));
    map->addKeyFrame(1);
    // The fixed seed avoids drawing a different scene on each run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lateral(-1.5, 1.5), depth(2, 6);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<int> candidates;
    // Sized up front because the key points keep pointers into this vector, and growing it later
    // would leave them dangling.
    std::vector<slam::DescriptorObservationImpl<32>> observations(500);
    std::vector<slam::KeyPointWithDescriptorObservation> keyPoints;
    for (int id = 1; id <= 3000; ++id) {
        const Eigen::Vector3d p(lateral(rng), lateral(rng) * 0.7, depth(rng));
        map->addMapPoint(id).position = p;
        slam::DescriptorObservationImpl<32> d;
        for (auto &b : d.descriptor) b = static_cast<std::uint8_t>(byte(rng));
        d.viewingDirection = {0, 0, 1};
        d.logDistance = -1;
        map->addDescriptor(id, d, 32);
        candidates.push_back(id);
        // The first 500 points also get a key point, so the remaining 2,500 candidates are there
        // as distractors with random descriptors.
        if (id <= 500) {
            observations[id - 1] = d;
            // Flips the low four bits of one byte, so a true pair differs by a Hamming distance of
            // 4 rather than matching exactly.
            observations[id - 1].descriptor[0] ^= 0x0f;
            // Pinhole projection straight from the map position, with no pose applied, so it suits
            // a camera at the origin looking along +z. A point with x = 0 lands on column (WIDTH -
            // 1) / 2.
            keyPoints.push_back({static_cast<float>((WIDTH - 1) / 2.0 + FOCAL * p.x() / p.z()),
                static_cast<float>((HEIGHT - 1) / 2.0 + FOCAL * p.y() / p.z()), id, &observations[id - 1]});
        }
    }
    auto search = slam::ReprojectionSearch::build(parameters);
    // Accepts every map point, so the search itself decides what matches.
    const slam::ReprojectionSearch::Filter all = [](const slam::MapPoint &) { return true; };
    std::size_t matched = 0;
    for (auto _ : state) {
        matched = search->searchByReprojection(*map, map->keyFrame(1, true), map->camera(0), candidates, keyPoints, all,
                            true)
                      .size();
    }
    state.counters["matches"] = static_cast<double>(matched);
}
BENCHMARK(BM_ReprojectionSearch)->Unit(benchmark::kMicrosecond);

void BM_TriangulateStereo(benchmark::State &state) {
    Scene scene;
    // Detection is done once beforehand and is not part of the triangulation time.
    const std::vector<slam::MultiLevelKeyPoint> detected = scene.detect(scene.leftImage);
    auto triangulator = slam::Triangulator::build(scene.frameSet, &scene.nextMapPointId, scene.parameters);
    std::vector<slam::MultiLevelKeyPoint> keyPoints, nonOverlap;
    std::vector<std::int32_t> ids;
    int keyFrameId = 1;
    std::size_t created = 0;
    for (auto _ : state) {
        // Restores the full input for each round, since the triangulator is handed this working
        // vector. The copy is inside the timed part.
        keyPoints = detected;
        // Each round opens a key frame under a new id, and it has to be discarded below before the
        // next round opens another.
        slam::KeyFrame &kf = scene.map->beginKeyFrame(keyFrameId++);
        created = triangulator->triangulateStereo(*scene.map, scene.frameSet, scene.map->camera(0),
            scene.map->camera(1), static_cast<float>(FOCAL), keyPoints, nonOverlap, ids, kf);
        // Dropping the key frame is clean-up and is kept out of the measurement.
        state.PauseTiming();
        scene.map->discardCurrentKeyFrame();
        state.ResumeTiming();
    }
    state.counters["keyPoints"] = static_cast<double>(detected.size());
    state.counters["points"] = static_cast<double>(created);
}
BENCHMARK(BM_TriangulateStereo)->Unit(benchmark::kMillisecond);

// A stereo candidate with 200 tracks seen by both cameras, ORB on.
void BM_CreateKeyFrame(benchmark::State &state) {
    Scene scene;
    // The scene owns the frame set, so the shared pointer gets a deleter that does nothing. The
    // scene is declared first and therefore outlives the pointer.
    auto frameSet = std::shared_ptr<tracker::FrameSet>(&scene.frameSet, [](tracker::FrameSet *) {});
    auto map = slam::Map::build();
    int nextMapPointId = 1;
    auto creator = slam::KeyFrameCreator::build(&nextMapPointId, scene.frameSet, scene.parameters, nullptr);
    slam::Slam::Input input;
    input.frameSet = frameSet;
    input.poseTrail.resize(1);
    // Stereo disparity in pixels: focal length times baseline divided by depth, the same for all
    // tracks as they share one depth.
    const double disparity = FOCAL * Scene::BASELINE / Scene::DEPTH;
    for (int i = 0; i < 200; ++i) {
        tracker::Track t;
        t.id = i + 1;
        t.camera = {0, 1};
        t.status = {tracker::TrackStatus::OBSERVED, tracker::TrackStatus::OBSERVED};
        // Lays the tracks out in 20 columns 32 pixels apart and 10 rows 40 pixels apart. Track i =
        // 199 is in column 19 and row 9, at (668, 400).
        const float x = 60.0f + static_cast<float>((i % 20) * 32);
        const float y = 40.0f + static_cast<float>((i / 20) * 40);
        // The second camera sees the point on the same row, moved left by the disparity.
        t.point = {tracker::Feature::Point{x, y}, tracker::Feature::Point{x - static_cast<float>(disparity), y}};
        t.range = 2.0f;
        input.tracks.push_back(t);
    }
    int frame = 1;
    for (auto _ : state) {
        input.frameNumber = frame;
        // The trail entry must carry the same number as the input, so the increment comes after
        // both have been set.
        input.poseTrail[0].frameNumber = frame++;
        creator->createKeyFrame(*map, input, false);
        state.PauseTiming();
        map->discardCurrentKeyFrame();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateKeyFrame)->Unit(benchmark::kMillisecond);

} // namespace
