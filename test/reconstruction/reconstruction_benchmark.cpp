#include <benchmark/benchmark.h>

#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "test/reconstruction/room_key_frames.hpp"
#include "util/parameters.hpp"

namespace {

// One rebuild of the mesh from 20 key frames of the generated room with 20 000 points each, as
// the background worker runs it whenever the map changes; texturing off.
void BM_ReconstructRoom(benchmark::State &state) {
    const reconstruction_test::RoomKeyFrames room;
    const auto keyFrames = room.keyFrames(20, 20000, true);
    odometry::Parameters parameters;
    auto pipeline = reconstruction::SyncReconstruction::build(parameters.slam);
    reconstruction::Mesh mesh;
    for (auto _ : state) {
        pipeline->reconstruct(keyFrames, mesh);
        benchmark::DoNotOptimize(mesh.faces.data());
    }
    state.counters["vertices"] = static_cast<double>(mesh.positions.size());
    state.counters["faces"] = static_cast<double>(mesh.faces.size());
}
BENCHMARK(BM_ReconstructRoom)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
