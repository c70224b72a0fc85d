#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "odometry/frame_trail.hpp"
#include "odometry/vio_adapter.hpp"
#include "odometry/visual_update.hpp"
#include "test/odometry/synthetic_tracks.hpp"
#include "test/odometry/visual_scene.hpp"

namespace {

using visual_scene::Scene;

// Default trail: 21 elements; with it the default filter state holds 157 values.
constexpr std::size_t TRAIL_ELEMENTS = 21;
constexpr int STATE_SIZE = 157;
// Frames run through ingestion before the timed call; more than the trail holds,
// so the trail is full and its oldest elements have been dropped.
constexpr int FRAMES = 30;

void require(bool condition) {
    if (!condition) std::abort();
}

// The wall scene of the visual update tests, run for FRAMES frames through a
// stereo or a one-camera rig. The filter holds the true trail poses, its
// current position 4 cm off with matching uncertainty, and the tracks carry
// half a pixel of noise.
struct PassScene {
    synthetic_tracks::Rig rig;
    std::unique_ptr<Scene> scene;

    PassScene(const odometry::Parameters &parameters, bool stereo) : rig(stereo) {
        scene = std::make_unique<Scene>(parameters, 0.5);
        for (int k = 0; k + 1 < FRAMES; ++k) ingest(k);
        scene->frameCount = FRAMES - 1;
        require(scene->trail->size() == TRAIL_ELEMENTS);
        require(scene->filter->getStateSize() == STATE_SIZE);
    }

    // Frame k: a new trail element and the tracks the rig sees from the true pose.
    void addFrame(int k) {
        scene->trail->addFrame(k, 0.1 * k);
        scene->generator->tracks(rig, visual_scene::imuToWorldAt(k), visual_scene::positionAt(k), scene->tracks);
    }

    void ingest(int k) {
        addFrame(k);
        scene->trail->addTrackerOutput(
            scene->tracks, scene->output, scene->order, rig.frames, scene->parameters, nullptr);
    }

    void ingestLastFrame() {
        ingest(FRAMES - 1);
        scene->frameCount = FRAMES;
        scene->setTruePoses();
        const double scale = scene->parameters.odometry.noiseScale * scene->parameters.odometry.noiseScale;
        Eigen::MatrixXd &P = scene->filter->writableCovariance();
        P.setZero();
        P.diagonal().setConstant(1e-8 * scale);
        P.diagonal().head<3>().setConstant(0.05 * 0.05 * scale);
        scene->filter->x.head<3>() += Eigen::Vector3d(0.03, -0.035, 0.02);
    }
};

// Range 0: 1 stereo, 0 one camera. The tracker hands 200 tracks to the update,
// which orders them and stops after 40 triangulations, each track over the
// frames of the full trail that saw it. The filter state, the trail (whose
// observations the update flags as used), the candidate order and the gate's
// record are restored before every call, untimed.
void BM_VisualUpdate(benchmark::State &state) {
    const bool stereo = state.range(0) != 0;
    odometry::Parameters parameters;
    parameters.tracker.useStereo = stereo;
    parameters.odometry.maxTriangulationsPerFrame = 40;
    parameters.odometry.maxSuccessfulVisualUpdates = 0;
    PassScene pass(parameters, stereo);
    pass.ingestLastFrame();
    Scene &scene = *pass.scene;
    require(scene.order.size() == 200);

    const std::unique_ptr<odometry::VisualUpdate> update = odometry::VisualUpdate::build(scene.parameters);
    const std::unique_ptr<odometry::EKFVioAdapter> adapter =
        odometry::EKFVioAdapter::build(*scene.filter, *scene.trail, scene.parameters);
    const std::vector<odometry::SlamMapPoint> slamPoints;
    const std::unordered_map<int, int> slamTrackIds;
    std::vector<odometry::PointFeature> points;
    odometry::VisualUpdateCounts counts;

    const Eigen::VectorXd x = scene.filter->x;
    const Eigen::MatrixXd P = scene.filter->P;
    const odometry::FrameTrail trail = *scene.trail;
    const std::vector<std::size_t> order = scene.order;
    std::vector<std::size_t> candidates = order;
    const auto run = [&] {
        update->update(*scene.filter, *scene.trail, *adapter, pass.rig.frames, scene.tracks, slamPoints,
            slamTrackIds, points, true, false, candidates, counts, nullptr);
    };
    const auto restore = [&] {
        scene.filter->x = x;
        scene.filter->writableCovariance() = P;
        *scene.trail = trail;
        candidates = order;
        scene.filter->gateSigmas.clear();
    };
    // Warm the update's buffers.
    run();
    restore();

    double attempted = 0, succeeded = 0;
    for (auto _ : state) {
        run();
        state.PauseTiming();
        attempted += counts.attempted;
        succeeded += counts.succeeded;
        require(counts.attempted == 40);
        restore();
        state.ResumeTiming();
    }
    state.counters["attempted"] = benchmark::Counter(attempted, benchmark::Counter::kAvgIterations);
    state.counters["accepted"] = benchmark::Counter(succeeded, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VisualUpdate)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Ingesting the 200 stereo tracks of a new frame into the full trail: normalized
// coordinates, velocities and stereo points of element 0. The trail (after the
// new element is added) and the tracks (ingestion may give them a range) are
// restored before every call, untimed.
void BM_IngestStereoTracks(benchmark::State &state) {
    odometry::Parameters parameters;
    PassScene pass(parameters, true);
    Scene &scene = *pass.scene;
    pass.addFrame(FRAMES - 1);
    require(scene.tracks.size() == 200);
    int stereoTracks = 0;
    for (const tracker::Track &track : scene.tracks)
        stereoTracks += tracker::isValid(track.status[0]) && tracker::isValid(track.status[1]);

    const odometry::FrameTrail trail = *scene.trail;
    const std::vector<tracker::Track> tracks = scene.tracks;
    const auto run = [&] {
        scene.trail->addTrackerOutput(scene.tracks, scene.output, scene.order, pass.rig.frames, scene.parameters,
            nullptr);
    };
    const auto restore = [&] {
        *scene.trail = trail;
        scene.tracks = tracks;
    };
    run();
    restore();

    for (auto _ : state) {
        run();
        state.PauseTiming();
        require(scene.order.size() == 200);
        restore();
        state.ResumeTiming();
    }
    state.counters["stereo"] = stereoTracks;
}
BENCHMARK(BM_IngestStereoTracks)->Unit(benchmark::kMicrosecond);

} // namespace
