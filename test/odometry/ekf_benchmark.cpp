#include "odometry/ekf_inertial.hpp"
#include "odometry/ekf_implementation.hpp"
#include "odometry/ekf_kernels.hpp"
#include "util/parameters.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// The default filter (157 states) with a covariance correlated everywhere, as after
// some time of visual updates.
struct Bench {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    odometry::EKFImplementation &impl;
    MatrixXd P0;

    explicit Bench(bool joseph = false)
        : parameters(withJoseph(joseph)),
          ekf(odometry::EKF::build(parameters)),
          impl(static_cast<odometry::EKFImplementation &>(*ekf)) {
        std::srand(5);
        const MatrixXd B = MatrixXd::Random(157, 157);
        impl.writableCovariance() = B * B.transpose() + MatrixXd::Identity(157, 157);
        P0 = impl.P;
    }

    static odometry::Parameters withJoseph(bool joseph) {
        odometry::Parameters p;
        p.odometry.josephFormUpdate = joseph;
        return p;
    }
};

void BM_Propagate(benchmark::State &state) {
    Bench b;
    odometry::EKFInertialImpl<17> strategy(b.impl.parameters, b.impl.P);
    const Eigen::Vector3d gyro(0.1, -0.2, 0.05), acc(0.2, 0.1, 9.8);
    for (auto _ : state) {
        strategy.propagate(0.005, gyro, acc, false, b.impl.x, b.impl.writableCovariance(), b.impl.layout);
        benchmark::DoNotOptimize(b.impl.P.data());
    }
}
BENCHMARK(BM_Propagate);

// Gate then update of one stereo track seen in ten frames: 40 rows over the whole state.
void BM_TrackGateAndUpdate(benchmark::State &state) {
    Bench b(state.range(0) != 0);
    std::srand(9);
    MatrixXd H = MatrixXd::Zero(40, 157);
    H.leftCols(17).setRandom();
    H.middleCols(17, 70).setRandom();
    const VectorXd h = VectorXd::Zero(40), z = 1e-3 * VectorXd::Random(40);
    int sinceReset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.ekf->outlierTest(H, h, z, 0.05, -1));
        b.ekf->update(H, h, z, 0.05);
        // Keep the covariance in the regime of a running filter.
        if (++sinceReset == 50) {
            state.PauseTiming();
            b.impl.writableCovariance() = b.P0;
            sinceReset = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_TrackGateAndUpdate)->Arg(0)->Arg(1)->ArgName("joseph")->Unit(benchmark::kMicrosecond);

// One batched update of 157 stacked rows.
void BM_BatchedUpdate(benchmark::State &state) {
    Bench b(state.range(0) != 0);
    std::srand(13);
    const MatrixXd H = MatrixXd::Random(157, 157);
    const VectorXd h = VectorXd::Zero(157), z = 1e-3 * VectorXd::Random(157);
    for (auto _ : state) {
        b.ekf->update(H, h, z, 0.05);
        state.PauseTiming();
        b.impl.writableCovariance() = b.P0;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BatchedUpdate)->Arg(0)->Arg(1)->ArgName("joseph")->Unit(benchmark::kMicrosecond);

void BM_VelocityUpdate(benchmark::State &state) {
    Bench b;
    for (auto _ : state) {
        b.ekf->velocityUpdate(Eigen::Vector3d(0.1, 0.2, 0.3), 1e-2);
        benchmark::DoNotOptimize(b.impl.P.data());
    }
}
BENCHMARK(BM_VelocityUpdate);

// The two kernels of the covariance downdate for a stereo track over the whole
// trail: 84 rows against the 157 states. Range 0: 0 portable, 1 wide.
odometry::KernelPath kernelPath(benchmark::State &state) {
    const bool wide = state.range(0) != 0;
    if (wide && !odometry::wideKernelsSupported()) state.SkipWithError("the processor has no wide kernels");
    return wide ? odometry::KernelPath::Wide : odometry::KernelPath::Portable;
}

void BM_SymmetricRankDowndate(benchmark::State &state) {
    const odometry::KernelPath path = kernelPath(state);
    std::srand(17);
    const MatrixXd A = 1e-3 * MatrixXd::Random(157, 84);
    MatrixXd P = MatrixXd::Identity(157, 157);
    for (auto _ : state) {
        if (state.error_occurred()) break;
        odometry::symmetricRankDowndate(P, A, path);
        benchmark::DoNotOptimize(P.data());
    }
}
BENCHMARK(BM_SymmetricRankDowndate)->Arg(0)->Arg(1)->ArgName("wide")->Unit(benchmark::kMicrosecond);

void BM_UnitLowerSolve(benchmark::State &state) {
    const odometry::KernelPath path = kernelPath(state);
    std::srand(19);
    MatrixXd L = 0.1 * MatrixXd::Random(84, 84);
    const MatrixXd X0 = MatrixXd::Random(157, 84);
    MatrixXd X = X0;
    for (auto _ : state) {
        if (state.error_occurred()) break;
        state.PauseTiming();
        X = X0;
        state.ResumeTiming();
        odometry::solveUnitLowerTransposedOnTheRight(L, X, path);
        benchmark::DoNotOptimize(X.data());
    }
}
BENCHMARK(BM_UnitLowerSolve)->Arg(0)->Arg(1)->ArgName("wide")->Unit(benchmark::kMicrosecond);

} // namespace

namespace {

// The trail moves of one frame whose predecessor is not kept: the newest trail pose
// goes, then the current pose enters and the oldest drops.
void BM_TrailMovesOfAFrame(benchmark::State &state) {
    Bench b;
    b.ekf->setTime(1.0);
    for (int k = 0; k < 20; ++k) b.ekf->augmentPoseTrail(-1);
    for (auto _ : state) {
        b.ekf->removeNewestTrailPose();
        b.ekf->augmentPoseTrail(-1);
        benchmark::DoNotOptimize(b.impl.P.data());
    }
}
BENCHMARK(BM_TrailMovesOfAFrame)->Unit(benchmark::kMicrosecond);

// One IMU sample through predict, by the linearised (0) or the unscented (1) strategy.
void BM_Predict(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.useUnscentedPropagation = state.range(0) != 0;
    auto ekf = odometry::EKF::build(parameters);
    auto &impl = static_cast<odometry::EKFImplementation &>(*ekf);
    std::srand(17);
    const MatrixXd B = MatrixXd::Random(157, 157);
    const MatrixXd P0 = 1e-4 * B * B.transpose() + 1e-3 * MatrixXd::Identity(157, 157);
    impl.writableCovariance() = P0;
    const Eigen::Vector3d gyro(0.1, -0.2, 0.05), acc(0.2, 0.1, 9.8);
    double t = 0;
    ekf->predict(t, gyro, acc);
    int sinceReset = 0;
    for (auto _ : state) {
        t += 0.005;
        ekf->predict(t, gyro, acc);
        benchmark::DoNotOptimize(impl.P.data());
        // Keep the covariance from growing without bound over millions of steps.
        if (++sinceReset == 1000) {
            state.PauseTiming();
            impl.writableCovariance() = P0;
            sinceReset = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_Predict)->Arg(0)->Arg(1)->ArgName("unscented")->Unit(benchmark::kMicrosecond);

} // namespace
