/*
 * Times the front end's recurring work, taking in an IMU pair and taking over a new back-end
 * output, and sets two ways of computing the orientation step side by side. The first two
 * benchmarks seed a front end with a back-end output at time 0, then advance `t` by one IMU step
 * per pair, so pair times keep rising. The last two need no front end and work on a fixed turn
 * rate.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <unsupported/Eigen/MatrixFunctions>

#include "odometry/front_end.hpp"
#include "odometry/imu_pairing.hpp"
#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"
#include "test/odometry/front_end_inputs.hpp"
#include "util/parameters.hpp"

namespace {

constexpr double imuStep = test_support::frontEndImuStep;

// Per IMU pair with no request waiting, and with a request served on every pair.
void BM_FrontEndAddImu(benchmark::State &state) {
    const bool serving = state.range(0) != 0;
    odometry::Parameters parameters;
    auto frontEnd = odometry::FrontEnd::build(parameters);
    frontEnd->addBackEndOutput(test_support::frontEndBackEndOutput(0), true);
    double t = imuStep;
    frontEnd->addImu(test_support::turningImuPair(t));
    odometry::Output out;
    for (auto _ : state) {
        // Half a step past the newest pair, so the request waits for the pair added below: with t
        // = 0.005 it asks for 0.0075, and the pair at 0.010 releases it.
        if (serving) frontEnd->addTrigger(t + imuStep / 2, 1);
        t += imuStep;
        frontEnd->addImu(test_support::turningImuPair(t));
        if (serving) frontEnd->popOutput(out);
        // A back-end output now and then keeps the buffer short, as in a run.
        if (state.iterations() % 1000 == 999) {
            state.PauseTiming();
            frontEnd->addBackEndOutput(test_support::frontEndBackEndOutput(t - 10 * imuStep), true);
            frontEnd->addImu(test_support::turningImuPair(t += imuStep));
            frontEnd->popOutput(out);
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(out);
}
BENCHMARK(BM_FrontEndAddImu)->Arg(0)->Arg(1)->ArgNames({"serving"});

// A new back-end output 40 pairs behind the propagation, with smoothing on.
void BM_FrontEndRebase(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.frontEndSmoothing = true;
    auto frontEnd = odometry::FrontEnd::build(parameters);
    frontEnd->addBackEndOutput(test_support::frontEndBackEndOutput(0), true);
    double t = 0;
    odometry::Output out;
    for (int i = 0; i < 40; ++i) frontEnd->addImu(test_support::turningImuPair(t += imuStep));
    for (auto _ : state) {
        state.PauseTiming();
        // The request carries the propagation to the newest pair.
        frontEnd->addTrigger(t + imuStep / 2, 1);
        frontEnd->addImu(test_support::turningImuPair(t += imuStep));
        frontEnd->popOutput(out);
        state.ResumeTiming();
        // The timed part is this call and the making of its output. In the first round t is 41
        // steps, so the output lies at step 1 with 40 newer pairs after it.
        frontEnd->addBackEndOutput(test_support::frontEndBackEndOutput(t - 40 * imuStep), true);
    }
    benchmark::DoNotOptimize(out);
}
BENCHMARK(BM_FrontEndRebase);

void BM_OrientationStepClosedForm(benchmark::State &state) {
    Eigen::Vector3d w(0.1, -0.2, 0.3);
    for (auto _ : state) {
        // Keeps the compiler from treating w as a known constant and working out the step ahead of
        // the loop.
        benchmark::DoNotOptimize(w);
        Eigen::Matrix4d step = odometry::orientationStep(w, imuStep);
        benchmark::DoNotOptimize(step);
    }
}
BENCHMARK(BM_OrientationStepClosedForm);

void BM_OrientationStepMatrixExponential(benchmark::State &state) {
    Eigen::Vector3d w(0.1, -0.2, 0.3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(w);
        Eigen::Matrix4d omega;
        // Filling the matrix counts towards the time, since the closed form also starts from w
        // alone.
        omega << 0, -w(0), -w(1), -w(2), w(0), 0, -w(2), w(1), w(1), w(2), 0, -w(0), w(2), -w(1), w(0), 0;
        Eigen::Matrix4d step = (-0.5 * imuStep * omega).exp();
        benchmark::DoNotOptimize(step);
    }
}
BENCHMARK(BM_OrientationStepMatrixExponential);

} // namespace
