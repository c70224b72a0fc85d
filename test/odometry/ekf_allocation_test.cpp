/*
 * Asserts that the filter's per-sample and per-frame operations make no counted heap allocation
 * once they have run before. A first test shows that the counter notices allocations at all,
 * without which the zeros expected later would mean nothing. The main test runs a list of
 * operations once as warm-up and then counts them one by one, for both forms of the covariance
 * update; the last test does the same for unscented prediction. The operations in the list share
 * one filter and one running time, so each starts from the state its predecessors left.
 */
#include "odometry/ekf_inertial.hpp"
#include "odometry/structured_jacobian.hpp"
#include "test/odometry/ekf_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "test/support/allocation_counter.hpp"

namespace {

using ekf_test::Filter;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Eigen's matrix-product and triangular-solve kernels take their packing buffers
// from the heap when they exceed its stack limit; those are the kernels' own
// workspace, not temporaries of the filter, and are not counted.
long allocationsOf(const std::function<void()> &call) {
    return allocation_counter::allocationsOf(call, EIGEN_STACK_ALLOCATION_LIMIT);
}

TEST(EkfAllocationTest, CountingWorks) {
    // These vectors take 800 and 1256 bytes, far below Eigen's default stack limit of 128 KiB, so
    // the threshold that excuses large packing buffers must still let them count.
    EXPECT_GE(allocationsOf([] { std::vector<double> v(100); }), 1);
    EXPECT_GE(allocationsOf([] { Eigen::VectorXd v = Eigen::VectorXd::Zero(157); }), 1);
}

TEST(EkfAllocationTest, PerSampleAndPerFrameOperationsAllocateNothingOnceWarm) {
    for (bool joseph : {false, true}) {
        odometry::Parameters parameters;
        parameters.odometry.josephFormUpdate = joseph;
        Filter f(parameters);
        odometry::EKFInertialImpl<17> strategy(f.impl.parameters, f.impl.P);
        // The speed is 5, not 0: at zero velocity the horizontal speed would have no direction to
        // differentiate along.
        f.impl.x.segment<3>(3) = Eigen::Vector3d(3, 4, 0);
        std::srand(3);
        // A stereo track over ten trail poses: 40 rows, stacked in a larger buffer as the
        // visual update stacks them.
        MatrixXd buffer = MatrixXd::Zero(60, 157);
        buffer.rightCols(140).setRandom();
        // This is a view into buffer, not a copy: its 40 rows keep a column stride of 60, so a
        // callee that needs contiguous columns would have to allocate a copy.
        const auto H = buffer.topRows(40);
        const VectorXd h = VectorXd::Zero(40), z = 1e-3 * VectorXd::Random(40);
        MatrixXd batchH = 1e-3 * MatrixXd::Random(157, 157);
        // Tracks stacked over three trail poses: more rows than the columns they touch.
        MatrixXd stackedH = MatrixXd::Zero(120, 157);
        // Columns 24 to 44 are trail poses 1 to 3. With the three position columns set below, 120
        // rows touch only 24 columns.
        stackedH.middleCols(17 + 7, 21).setRandom();
        stackedH.leftCols(3).setRandom();
        const VectorXd stackedZ = 1e-3 * VectorXd::Random(120), stackedH0 = VectorXd::Zero(120);
        const VectorXd batchZ = 1e-3 * VectorXd::Random(157), batchH0 = VectorXd::Zero(157);
        // The same 40 rows kept in their structure: a block per row pair and a rank-3 chain.
        odometry::StructuredJacobian structured;
        structured.reset(40, 157, 3);
        // Two row pairs share a pose: rows 0 and 2 go to pose 0, rows 36 and 38 to pose 9. The
        // first block covers the pose's three position columns, the second its four orientation
        // columns.
        for (Eigen::Index row = 0; row < 40; row += 2) {
            structured.addBlock(row, 17 + 7 * (row / 4), 2, 3).setRandom();
            structured.addBlock(row, 20 + 7 * (row / 4), 2, 4).setRandom();
        }
        structured.left().setRandom();
        structured.right().rightCols(140).setRandom();
        double t = 100.0;
        f.ekf->setTime(t);
        // Each entry runs twice on the same filter, so it has to leave a state from which it can
        // run again.
        const std::vector<std::pair<std::string, std::function<void()>>> calls = {
            {"prediction through a stationary period",
                [&] {
                    // The sequence covers entering, staying in and leaving the stationary state.
                    for (bool stationary : {false, true, true, false}) {
                        f.ekf->setStationary(stationary);
                        t += 0.005;
                        f.ekf->predict(t, Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0.1, 0, 9.8));
                    }
                }},
            {"trail moves of a frame",
                [&] {
                    f.ekf->removeNewestTrailPose();
                    f.ekf->augmentPoseTrail(-1);
                    f.ekf->augmentPoseTrail(3);
                }},
            {"propagate",
                [&] {
                    strategy.propagate(0.005, Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0.1, 0, 9.8), false,
                        f.impl.x, f.impl.writableCovariance(), f.impl.layout);
                }},
            {"gate and update of 40 rows",
                [&] {
                    f.ekf->outlierTest(H, h, z, 0.01, 10);
                    f.ekf->update(H, h, z, 0.01);
                }},
            {"structured gate and update",
                [&] {
                    f.ekf->outlierTest(structured, h, z, 0.01, 10);
                    f.ekf->update(structured, h, z, 0.01);
                }},
            {"batched update", [&] { f.ekf->update(batchH, batchH0, batchZ, 0.01); }},
            {"compressed stacked update", [&] { f.ekf->update(stackedH, stackedH0, stackedZ, 0.01); }},
            {"velocity", [&] { f.ekf->velocityUpdate(Eigen::Vector3d(1, 2, 3), 1e-4); }},
            {"zero velocity", [&] { f.ekf->zeroVelocityUpdate(1e-4); }},
            {"stationary rig",
                [&] { f.ekf->stationaryRigUpdate(Eigen::Vector3d(1e-4, 0, 0), 1e-4, 1e-6, true); }},
            {"gyroscope bias", [&] { f.ekf->gyroBiasUpdate(Eigen::Vector3d(0, 0, 0), 1e-6); }},
            {"horizontal speed", [&] { f.ekf->horizontalSpeedUpdate(0, 1e-4); }},
            {"position", [&] { f.ekf->positionUpdate(Eigen::Vector3d(1, 2, 3), 1e-2, 3); }},
            {"altitude", [&] { f.ekf->altitudeUpdate(1.0f, 0.1, -1); }},
            {"orientation", [&] { f.ekf->orientationUpdate(Eigen::Vector4d(1, 0, 0, 0), 1e-2); }},
            {"gravity", [&] { f.impl.gravityUpdate(Eigen::Vector3d(0, 0, 9.8), 1e-7); }},
            {"maintenance",
                [&] {
                    f.ekf->normalizeQuaternions(false);
                    f.ekf->symmetrizeCovariance();
                }},
        };
        // The whole list runs before counting starts, and the counted pass keeps its order. A work
        // buffer that went back and forth between sizes, say 40 and 157 rows, would therefore
        // still be caught reallocating.
        for (const auto &call : calls) call.second();
        for (const auto &call : calls)
            EXPECT_EQ(allocationsOf(call.second), 0) << call.first << (joseph ? ", Joseph form" : "");
    }
}

} // namespace

namespace {

TEST(EkfAllocationTest, UnscentedPredictionAllocatesNothingOnceWarm) {
    odometry::Parameters parameters;
    parameters.odometry.useUnscentedPropagation = true;
    for (bool locked : {false, true}) {
        Filter f(parameters);
        f.ekf->initializeOrientation(Eigen::Vector3d(0, 0, 9.8));
        // Locked biases leave zero rows, which take the factorisation's other path.
        if (locked) f.ekf->lockBiases();
        double t = 0;
        const auto step = [&] {
            t += 0.005;
            f.ekf->predict(t, Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0.1, 0, 9.8));
        };
        // Two steps are needed because the filter has no time before its first prediction; only
        // the second has an earlier sample to measure its 0.005 s from.
        step();
        step();
        EXPECT_EQ(allocationsOf(step), 0) << (locked ? "locked biases" : "full covariance");
    }
}

} // namespace
