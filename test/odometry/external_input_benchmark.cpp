/*
 * Times one external sample on a warmed-up filter for GNSS fixes, the east-north-up output and
 * absolute poses. Each benchmark fills the pose trail, brings the input past its first samples,
 * runs the timed loop and then counts the heap allocations of one more call outside it. Time
 * stands still once the rig is built, so each iteration repeats the same sample.
 */
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include "external_input_fixture.hpp"
#include "odometry/external_pose_state.hpp"
#include "odometry/gnss_state.hpp"
#include "test/support/allocation_counter.hpp"

// The inputs' per-sample costs on a filter of the default size (157 states:
// 17 inertial, 20 trail poses), with the heap allocations of one call once warm.
namespace {

using external_input_test::Rig;
using Eigen::Matrix3d;
using Eigen::Vector3d;

struct AlignedGnss {
    Rig rig;
    // Built from rig.parameters, so rig has to be declared first: members are initialised in
    // declaration order.
    std::unique_ptr<odometry::GnssState> state = odometry::GnssState::build(rig.parameters);

    AlignedGnss() {
        rig.addFrames(20);
        state->addSample(fixAt(Vector3d::Zero()), rig.filter.get());
        // The second fix lies 40 m from the first to give the alignment a horizontal baseline.
        state->addSample(fixAt(Vector3d(40, 0, 0)), rig.filter.get());
    }
    odometry::GnssSample fixAt(const Vector3d &position) const {
        odometry::GnssSample sample;
        sample.time = rig.time;
        sample.position = position;
        // A variance of 4 is a standard deviation of 2 m per axis.
        sample.covariance = Matrix3d::Identity() * 4;
        return sample;
    }
};

void BM_AlignedGnssFixUpdate(benchmark::State &state) {
    AlignedGnss gnss;
    benchmark::DoNotOptimize(gnss.rig.filter->getStateSize());
    const odometry::GnssSample fix = gnss.fixAt(Vector3d(40.2, 0.1, -0.1));
    // An untimed first update keeps one-off allocations out of the loop.
    gnss.state->addSample(fix, gnss.rig.filter.get());
    for (auto _ : state) gnss.state->addSample(fix, gnss.rig.filter.get());
    state.counters["states"] = gnss.rig.filter->getStateSize();
    state.counters["allocations"] = static_cast<double>(
        allocation_counter::allocationsOf([&] { gnss.state->addSample(fix, gnss.rig.filter.get()); }));
}
BENCHMARK(BM_AlignedGnssFixUpdate)->Unit(benchmark::kMicrosecond);

void BM_GetEnuOutput(benchmark::State &state) {
    AlignedGnss gnss;
    for (auto _ : state) benchmark::DoNotOptimize(gnss.state->getEnuOutput(*gnss.rig.filter));
    state.counters["allocations"] = static_cast<double>(
        allocation_counter::allocationsOf([&] { benchmark::DoNotOptimize(gnss.state->getEnuOutput(*gnss.rig.filter)); }));
}
BENCHMARK(BM_GetEnuOutput);

void BM_ExternalPoseUpdate(benchmark::State &state) {
    Rig rig;
    rig.addFrames(20);
    auto poses = odometry::ExternalPoseState::build(rig.parameters);
    odometry::SampleSync::PoseSample sample;
    // The time of an older trail frame, so the pose refers to the past and not to the current
    // state.
    sample.time = rig.trail->getTime(3);
    sample.orientation = Eigen::Vector4d(1, 0, 0, 0);
    sample.positionCovariance = Matrix3d::Identity();
    // The first pose anchors the odometry in the external frame, so it must not be among the timed
    // ones.
    poses->addSample(sample, rig.filter.get(), rig.trail.get());
    sample.position = Vector3d(0.01, -0.02, 0.01);
    poses->addSample(sample, rig.filter.get(), rig.trail.get());
    for (auto _ : state) poses->addSample(sample, rig.filter.get(), rig.trail.get());
    state.counters["states"] = rig.filter->getStateSize();
    state.counters["allocations"] = static_cast<double>(
        allocation_counter::allocationsOf([&] { poses->addSample(sample, rig.filter.get(), rig.trail.get()); }));
}
BENCHMARK(BM_ExternalPoseUpdate)->Unit(benchmark::kMicrosecond);

} // namespace
