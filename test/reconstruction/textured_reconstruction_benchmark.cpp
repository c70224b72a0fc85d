#include <benchmark/benchmark.h>

#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "test/reconstruction/textured_room.hpp"
#include "util/parameters.hpp"

namespace reconstruction_test {
namespace {

// A full rebuild from 20 key frames of 20 000 points with their 640x480 colour images, texturing
// on with the default settings; the first rebuild registers the images, the measured ones reuse
// them as the background worker does.
void BM_ReconstructTexturedRoom(benchmark::State &state) {
    const TexturedRoom room;
    const auto keyFrames = room.keyFrames(20, 20000);
    odometry::Parameters parameters;
    parameters.slam.meshTextures = true;
    auto pipeline = reconstruction::SyncReconstruction::build(parameters.slam);
    reconstruction::Mesh mesh;
    pipeline->reconstruct(keyFrames, mesh);
    for (auto _ : state) {
        pipeline->reconstruct(keyFrames, mesh);
        benchmark::DoNotOptimize(mesh.faces.data());
    }
    state.counters["vertices"] = static_cast<double>(mesh.positions.size());
    state.counters["faces"] = static_cast<double>(mesh.faces.size());
}
BENCHMARK(BM_ReconstructTexturedRoom)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace reconstruction_test
