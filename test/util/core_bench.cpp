/*
 * Micro-benchmarks for small operations that are repeated often: taking an element from a pool,
 * quaternion and pose arithmetic, and creating a bitmap. Results pass through DoNotOptimize so
 * that the compiler cannot drop the measured work.
 */
#include <benchmark/benchmark.h>

#include <memory>

#include <Eigen/Geometry>

#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/quaternion_math.hpp"

namespace {

void BM_AllocatorNext(benchmark::State &state) {
    util::Allocator<util::Bitmap> pool([] { return util::Bitmap::createEmpty(); }, "bench", 0);
    // A few elements in flight, as with a frame pipeline.
    std::shared_ptr<util::Bitmap> held[3] = {pool.next(), pool.next(), pool.next()};
    int i = 0;
    for (auto _ : state) {
        // Overwrites the oldest of the three held elements. The new one is fetched before the old
        // pointer is released, so up to four are in use at once.
        held[i % 3] = pool.next();
        ++i;
        benchmark::DoNotOptimize(held);
    }
}
BENCHMARK(BM_AllocatorNext);

void BM_RotationWithDerivative(benchmark::State &state) {
    Eigen::Vector4d q(0.9, 0.1, -0.3, 0.2);
    Eigen::Matrix<double, 9, 4> D;
    for (auto _ : state) {
        benchmark::DoNotOptimize(util::quaternionToRotationMatrixWithDerivative(q, D));
        // D is filled as an output parameter: nine matrix entries by four quaternion components.
        // It needs its own guard, or the derivative could be optimised away while the rotation is
        // kept.
        benchmark::DoNotOptimize(D);
    }
}
BENCHMARK(BM_RotationWithDerivative);

void BM_InversePoseMatrixTimes(benchmark::State &state) {
    const Eigen::Vector3d p(1, 2, 3);
    const Eigen::Vector4d q(0.9, 0.1, -0.3, 0.2);
    const Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    for (auto _ : state) benchmark::DoNotOptimize(util::inversePoseMatrixTimes(p, q, M));
}
BENCHMARK(BM_InversePoseMatrixTimes);

void BM_BitmapCreateGray(benchmark::State &state) {
    // The bitmap is a temporary, so the time includes freeing it as well as allocating its 1280 *
    // 800 pixels.
    for (auto _ : state) benchmark::DoNotOptimize(vexolan::Bitmap::create(1280, 800, vexolan::ColorFormat::GRAY));
}
BENCHMARK(BM_BitmapCreateGray);

} // namespace
