/*
 * Times iso-surface extraction from a sphere's distance field for several octree depths, and
 * reports corner evaluations and mesh size as counters.
 */
#include <benchmark/benchmark.h>

#include "reconstruction/iso_mesh.hpp"
#include "test/reconstruction/iso_fields.hpp"

namespace reconstruction_test {
namespace {

// An analytic sphere, refined uniformly to `uniformDepth` and near its surface to `maxDepth`.
void BM_ExtractSphere(benchmark::State &state) {
    const int uniformDepth = static_cast<int>(state.range(0));
    const int maxDepth = static_cast<int>(state.range(1));
    const Field field = sphereField(Eigen::Vector3f(0.51f, 0.49f, 0.5f), 0.3f);
    const RefineRule near = nearSurface(1.0f, [maxDepth](const CellIndex &) { return maxDepth; });
    // Cells above `uniformDepth` split without a distance test. With {7, 10}, depths 0 to 6 always
    // split and 7 to 9 only near the surface; with {7, 7} the tree is uniform.
    const RefineRule refine = [&](const CellIndex &cell, const std::array<float, 8> &values) {
        return cell.depth < uniformDepth || near(cell, values);
    };
    isoOctree::IsoMesh mesh;
    long long valueCalls = 0;
    for (auto _ : state) {
        // A new traverser each pass starts `valueCalls` at zero; the count is copied out before
        // the traverser is destroyed.
        FieldTraverser traverser(unitBounds(maxDepth), field, refine);
        isoOctree::Octree<float>::extractMesh(traverser, mesh);
        valueCalls = traverser.valueCalls;
        benchmark::DoNotOptimize(mesh.triangles.data());
    }
    state.counters["value calls"] = static_cast<double>(valueCalls);
    state.counters["vertices"] = static_cast<double>(mesh.vertices.size());
    state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
}
BENCHMARK(BM_ExtractSphere)->Args({7, 7})->Args({7, 8})->Args({7, 10})->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace reconstruction_test
