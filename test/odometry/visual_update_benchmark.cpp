#include <benchmark/benchmark.h>

#include <cstdlib>

#include "odometry/frame_trail.hpp"
#include "odometry/visual_update_solver.hpp"
#include "test/odometry/track_scene.hpp"

namespace {

using track_scene::Track;
using track_scene::TrackScene;

// One track over the full default trail (21 elements): in the first camera, or
// in both cameras of the stereo rig (42 entries, 21 pairs).
struct TrackBench {
    odometry::Parameters parameters;
    TrackScene scene;
    odometry::VisualUpdateSolver solver;
    Track track;
    odometry::LinearizationRequest request;
    Eigen::MatrixXd H;
    Eigen::VectorXd h;

    TrackBench(bool stereo, bool simpleSolver)
        : parameters(withSolver(simpleSolver)),
          scene(parameters),
          solver(scene.parameters.odometry),
          track(scene, TrackScene::fullTrail(stereo), stereo ? 1 : 0, stereo, 2e-3),
          request(track.linearization(scene)) {
        if (solver.triangulate(track.request, track.point, nullptr) != odometry::TRIANGULATION_OK) std::abort();
    }

    static odometry::Parameters withSolver(bool simpleSolver) {
        odometry::Parameters p;
        p.odometry.simpleVisualUpdateSolver = simpleSolver;
        return p;
    }
};

// Range 0: 0 one camera, 1 both cameras.
void BM_CameraPoseRecords(benchmark::State &state) {
    TrackBench b(state.range(0) != 0, false);
    for (auto _ : state) {
        odometry::buildCameraPoseRecords(*b.scene.filter.ekf, b.scene.frames, b.track.frameChoice, b.track.records);
        benchmark::DoNotOptimize(b.track.records.data());
    }
}
BENCHMARK(BM_CameraPoseRecords)->Arg(0)->Arg(1);

// Range 0: 0 iterative (one camera), 1 stereo fusion, 2 closed form (one camera); with derivatives.
void BM_Triangulate(benchmark::State &state) {
    const int method = static_cast<int>(state.range(0));
    TrackBench b(method == 1, method == 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.solver.triangulate(b.track.request, b.track.point, nullptr));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Triangulate)->Arg(0)->Arg(1)->Arg(2);

// The same three points, linearised into compact Jacobian rows.
void BM_LinearizeTrack(benchmark::State &state) {
    const int method = static_cast<int>(state.range(0));
    TrackBench b(method == 1, method == 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(odometry::linearizeTrack(b.request, b.H, b.h, b.scene.layout()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LinearizeTrack)->Arg(0)->Arg(1)->Arg(2);

// Pruning a full trail whose 21 elements hold the same 200 tracks, after 20 of
// them ended in the current frame.
void BM_PruneObservations(benchmark::State &state) {
    odometry::Parameters parameters;
    odometry::FrameTrail full(parameters);
    for (int frame = 0; frame <= parameters.odometry.cameraTrailLength; ++frame) {
        full.addFrame(frame, 0.1 * frame);
        for (int track = 0; track < 200; ++track) full.getFrame(0).observations[track].cameraIndex[0] = 0;
    }
    for (int track = 0; track < 200; track += 10) full.getFrame(0).observations.erase(track);
    odometry::FrameTrail trail = full;
    for (auto _ : state) {
        state.PauseTiming();
        trail = full;
        state.ResumeTiming();
        trail.pruneObservations();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PruneObservations)->Unit(benchmark::kMicrosecond);

} // namespace
