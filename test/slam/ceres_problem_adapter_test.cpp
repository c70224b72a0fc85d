/*
 * Drives the Ceres-backed adapter on small hand-built problems and checks its solver options,
 * status codes, parameterisation, linearization and fatal paths. Tests that build a problem follow
 * one sequence: reset, add parameter blocks, add residuals pointing at the same storage,
 * finishProblem, then solve or linearize. The adapter is given raw pointers into locals of the
 * test, so these must stay alive and unresized until the last call that uses them. The solve
 * writes its result into that same storage, and the tests read it back from there.
 */
#include "slam/ceres_problem_adapter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "slam/cost_functions.hpp"
#include "test/slam/residual_fixtures.hpp"
#include "util/parameters.hpp"

namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;
using slam::CeresProblemAdapter;

slam::optimization::NoiseParameters defaultNoise() {
    return slam::optimization::makeNoiseParameters(odometry::Parameters());
}

// The measurement is copied into the record, while position and orientation stay pointers, so a
// solve moves the caller's storage. The identity weight leaves the components of the error equally
// weighted.
Blocks::PosePrior posePrior(double *position, double *orientation, const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    Blocks::PosePrior prior;
    prior.measuredPosition = p;
    prior.measuredOrientation = q;
    prior.weight.setIdentity();
    prior.position = position;
    prior.orientation = orientation;
    return prior;
}

TEST(NoiseParametersTest, DefaultsGiveTheKnownScale) {
    const odometry::Parameters parameters;
    const auto noise = defaultNoise();
    // Widened to double so that the products below are formed in double and rounded to float at
    // the end, apart from the position weight, which rounds once more on the way.
    const double k = double(109.91376f);
    EXPECT_EQ(noise.gaugeWeight, 0.14385267f);
    EXPECT_EQ(noise.huberScale, 1.5f);
    EXPECT_EQ(noise.gravity, 9.819f);
    // k itself rounds to float; the derived weights agree with it to float precision.
    EXPECT_FLOAT_EQ(float(double(0.012f) / (0.05 * double(0.00218353f))), 109.91376f);
    // Weights are reciprocals of the scaled noise, while the bias walks below are the scaled noise
    // itself, so a larger noise setting lowers the first pair and raises the second.
    EXPECT_FLOAT_EQ(noise.velocityWeight, float(1 / (k * parameters.odometry.accNoise)));
    EXPECT_FLOAT_EQ(noise.rotationWeight, float(1 / (k * parameters.odometry.gyroNoise)));
    EXPECT_FLOAT_EQ(noise.gyroscopeBiasWalk, float(k * parameters.odometry.gyroBiasNoise));
    EXPECT_FLOAT_EQ(noise.accelerometerBiasWalk, float(k * parameters.odometry.accBiasNoise));
    // The smaller of the two noises sets the position weight, and its product with k is rounded to
    // float before the division.
    EXPECT_FLOAT_EQ(noise.positionWeight,
        float(10000 / double(float(k * std::min(parameters.odometry.accNoise, parameters.odometry.gyroNoise)))));
}

TEST(CeresProblemAdapterTest, SolverChoiceAndStartingRadius) {
    struct Case {
        bool points, velocity;
        ceres::LinearSolverType expected;
    };
    // Dense Schur is expected only with variable points and no velocity: points can then be
    // eliminated cheaply, leaving a small pose system. The other three combinations must give the
    // sparse solver.
    for (const Case c : {Case{false, false, ceres::SPARSE_NORMAL_CHOLESKY}, Case{true, false, ceres::DENSE_SCHUR},
             Case{true, true, ceres::SPARSE_NORMAL_CHOLESKY}, Case{false, true, ceres::SPARSE_NORMAL_CHOLESKY}}) {
        EXPECT_EQ(CeresProblemAdapter::solverOptions(10, 0.01, c.points, c.velocity).linear_solver_type, c.expected)
            << c.points << c.velocity;
    }
    struct Radius {
        double lambda, expected;
    };
    // The starting radius is the reciprocal of lambda, so 0.01 gives 100. Zero would divide to
    // infinity and gives 1e16 instead; a negative or NaN lambda gives 1e4, the Ceres default.
    for (const Radius r : {Radius{0.01, 1 / 0.01}, Radius{0, 1e16}, Radius{-1, 1e4},
             Radius{std::numeric_limits<double>::quiet_NaN(), 1e4}}) {
        const auto options = CeresProblemAdapter::solverOptions(7, r.lambda, false, false);
        EXPECT_EQ(options.initial_trust_region_radius, r.expected) << r.lambda;
        EXPECT_EQ(options.max_num_iterations, 7);
    }
}

// The variable-point flag follows the added blocks and is cleared by reset.
TEST(CeresProblemAdapterTest, VariablePointPicksDenseSchur) {
    CeresProblemAdapter adapter(defaultNoise(), false);
    std::vector<double> p{0, 0, 0}, q{0, 0, 0, 1}, point{1, 2, 3};
    // Both runs share one adapter and one set of vectors. The second run starts from the values
    // the first one left, which does no harm because only the solver type is compared.
    const auto solveWith = [&](bool pointConstant) {
        adapter.reset();
        adapter.addPoseBlock({p.data(), q.data(), false, false});
        adapter.addPointBlock({point.data(), pointConstant});
        adapter.addPosePrior(posePrior(p.data(), q.data(), Eigen::Vector3d(1, 0, 0), Eigen::Vector4d(0, 0, 0, 1)));
        // The prior asks for z = 4 while the point starts at z = 3, so a variable point has a
        // residual of its own to reduce.
        adapter.addPositionPrior({Eigen::Vector3d(1, 2, 4), Eigen::Matrix3f::Identity(), point.data()});
        adapter.finishProblem();
        adapter.solve(10, 0.01);
        return adapter.summary().linear_solver_type_used;
    };
    // The variable point has to come first: a flag that survived reset would then make the second
    // solve report dense Schur as well.
    EXPECT_EQ(solveWith(false), ceres::DENSE_SCHUR);
    EXPECT_EQ(solveWith(true), ceres::SPARSE_NORMAL_CHOLESKY);
}

TEST(CeresProblemAdapterTest, StatusAndRenormalisation) {
    struct Case {
        double squaredNorm;
        bool atOptimum;
        int expected;
    };
    // Status 0 is expected when the solve has something to improve, 1 when it starts at the
    // optimum, and 2 when the squared norm of the quaternion is far from one. A squared norm of
    // 1.7, a length of about 1.3, is still accepted.
    for (const Case c : {Case{1.7, false, 0}, Case{1, true, 1}, Case{1e-7, false, 2}, Case{2e6, false, 2}}) {
        CeresProblemAdapter adapter(defaultNoise(), false);
        adapter.reset();
        const Eigen::Vector4d unit = residual_fixtures::axisAngleXyzw(0.3, Eigen::Vector3d(1, 2, 3));
        std::vector<double> p{0, 0, 0};
        // Scaling by the square root gives exactly the wanted squared norm up to rounding, and
        // leaves the represented rotation equal to the measured one.
        std::vector<double> q = residual_fixtures::toVector(unit * std::sqrt(c.squaredNorm));
        adapter.addPoseBlock({p.data(), q.data(), false, false});
        adapter.addPosePrior(posePrior(
            p.data(), q.data(), c.atOptimum ? Eigen::Vector3d::Zero() : Eigen::Vector3d(1, -1, 0.5), unit));
        adapter.finishProblem();
        EXPECT_EQ(adapter.solve(20, 0.01), c.expected) << c.squaredNorm;
        // An accepted quaternion comes back at unit length, even from 1.7. With status 2 it must
        // still be far from unit: 1e-7 stays about 1 away and 2e6 far more, both above the 0.5
        // limit.
        if (c.expected != 2) {
            EXPECT_NEAR(Eigen::Map<Eigen::Vector4d>(q.data()).norm(), 1, 1e-12);
        } else {
            EXPECT_GT(std::abs(Eigen::Map<Eigen::Vector4d>(q.data()).squaredNorm() - 1), 0.5);
        }
    }
}

TEST(CeresProblemAdapterTest, PlanarMapHoldsKeyFrameHeightOnly) {
    CeresProblemAdapter adapter(defaultNoise(), true);
    adapter.reset();
    std::vector<double> keyFrame{0.1, 0.2, 0.3}, keyFrameQ{0, 0, 0, 1};
    std::vector<double> camera{0.01, 0.02, 0.03}, cameraQ{0, 0, 0, 1};
    // Copied before the solve, which writes into keyFrame.
    const double height = keyFrame[2];
    adapter.addPoseBlock({keyFrame.data(), keyFrameQ.data(), false, false});
    adapter.addCameraPoseBlock({camera.data(), cameraQ.data(), nullptr, 0, false, false, true});
    // Both priors pull towards height 3, so the key frame can keep 0.3 only if its height is held,
    // whereas the camera is free to follow.
    adapter.addPosePrior(posePrior(keyFrame.data(), keyFrameQ.data(), Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0, 0, 0, 1)));
    adapter.addPosePrior(posePrior(camera.data(), cameraQ.data(), Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0, 0, 0, 1)));
    adapter.finishProblem();
    EXPECT_EQ(adapter.solve(20, 0.01), 0);
    // Compared exactly, since a held coordinate must not change at all; the free coordinates only
    // have to converge to within 1e-3.
    EXPECT_EQ(keyFrame[2], height);
    EXPECT_NEAR(keyFrame[0], 1, 1e-3);
    EXPECT_NEAR(keyFrame[1], 2, 1e-3);
    EXPECT_NEAR(camera[2], 3, 1e-3);
}

// Columns: 2 for the height-held position, 3 per orientation, none for constant
// blocks; the normal matrix and gradient agree with the Jacobian, and the cost
// is the robust one while residualCost ignores the loss.
TEST(CeresProblemAdapterTest, LinearizeAndResidualCost) {
    const auto noise = defaultNoise();
    CeresProblemAdapter adapter(noise, true);
    adapter.reset();
    std::mt19937 rng(3);
    residual_fixtures::ParameterBlocks reprojection = residual_fixtures::randomReprojectionBlocks(rng, false);
    // The order is key frame position, key frame orientation, map point, camera position, camera
    // orientation. It is a reference, so the adapter and the direct evaluation further down read
    // the same storage.
    auto &b = reprojection.blocks;
    std::vector<double> otherPosition{1, 1, 1}, otherOrientation{0, 0, 0, 1};
    adapter.addPoseBlock({b[0].data(), b[1].data(), false, false});
    // A constant second pose gives the link a fixed end and adds no columns to the Jacobian.
    adapter.addPoseBlock({otherPosition.data(), otherOrientation.data(), true, true});
    adapter.addPointBlock({b[2].data(), false});
    adapter.addCameraPoseBlock({b[3].data(), b[4].data(), nullptr, 0, true, true, true});
    Blocks::ReprojectionError far = residual_fixtures::randomReprojectionRecord(rng);
    // Shifts the observation by about 6.4 so that the residual lies beyond the Huber threshold;
    // otherwise robust and plain cost would be equal and the comparison would show nothing. The
    // assertion on the square root below confirms it.
    far.observation += Eigen::Vector2f(5, -4);
    far.keyFramePosition = b[0].data();
    far.keyFrameOrientation = b[1].data();
    far.mapPoint = b[2].data();
    far.cameraPosition = b[3].data();
    far.cameraOrientation = b[4].data();
    const auto reprojectionId = adapter.addReprojectionError(far);
    Blocks::PoseGraphConstraint link;
    link.relativePosition = Eigen::Vector3d(0.5, 0, 0);
    link.relativeOrientation = Eigen::Vector4d(0, 0, 0, 1);
    link.weight.setIdentity();
    link.positionA = b[0].data();
    link.orientationA = b[1].data();
    link.positionB = otherPosition.data();
    link.orientationB = otherOrientation.data();
    const auto linkId = adapter.addPoseGraphConstraint(link);
    adapter.finishProblem();

    Eigen::MatrixXd J, N;
    Eigen::VectorXd r, g;
    const double cost = adapter.linearize(&J, &r, &N, &g);
    // Two rows come from the reprojection and six from the pose link. The columns are two for the
    // key frame position without its height, three for its orientation and three for the point.
    EXPECT_EQ(J.rows(), 8);
    EXPECT_EQ(J.cols(), 2 + 3 + 3);
    EXPECT_TRUE(N.isApprox(J.transpose() * J));
    // The gradient output carries a minus sign, which makes it the right-hand side of the normal
    // equations for a step.
    EXPECT_TRUE(g.isApprox(-J.transpose() * r));

    // The unrobust cost of the reprojection, evaluated directly.
    const auto direct = slam::optimization::makeCostFunction(far);
    Eigen::Vector2d e;
    ASSERT_TRUE(direct->Evaluate(reprojection.pointers().data(), e.data(), nullptr));
    const double squared = e.squaredNorm();
    ASSERT_GT(std::sqrt(squared), double(noise.huberScale));
    // Ceres counts half the squared residual as cost.
    EXPECT_NEAR(adapter.residualCost(reprojectionId), squared / 2, 1e-9 * squared);
    const double linkCost = adapter.residualCost(linkId);
    const double a = double(noise.huberScale);
    // Beyond its scale a, the Huber loss turns a squared error s into 2a sqrt(s) - a², and the
    // cost is half of that. With a = 1.5 and an error of 6 this is 7.875 instead of 18. The link
    // enters without a loss.
    EXPECT_NEAR(cost, linkCost + (2 * a * std::sqrt(squared) - a * a) / 2, 1e-9 * squared);
    EXPECT_LT(cost, linkCost + squared / 2);
    // Each output may be null, and the cost must not depend on which ones are requested.
    EXPECT_NEAR(adapter.linearize(nullptr, nullptr, nullptr, nullptr), cost, 1e-12 * cost);
}

TEST(CeresProblemAdapterTest, RobustSwitchStaysInItsBounds) {
    CeresProblemAdapter adapter(defaultNoise(), false);
    adapter.reset();
    std::vector<double> pa{0, 0, 0}, qa{0, 0, 0, 1}, pb{0, 0, 0}, qb{0, 0, 0, 1};
    double switchValue = 1;
    // Both poses are constant and coincide while the link asks for a distance of 5, so the switch
    // is the only value the solver can change to lower the cost.
    adapter.addPoseBlock({pa.data(), qa.data(), true, true});
    adapter.addPoseBlock({pb.data(), qb.data(), true, true});
    Blocks::RobustPoseGraphConstraint link;
    link.relativePosition = Eigen::Vector3d(5, 0, 0);
    link.relativeOrientation = Eigen::Vector4d(0, 0, 0, 1);
    link.weight.setIdentity();
    link.switchWeight = 0.1f;
    link.positionA = pa.data();
    link.orientationA = qa.data();
    link.positionB = pb.data();
    link.orientationB = qb.data();
    link.switchValue = &switchValue;
    adapter.addRobustPoseGraphConstraint(link);
    adapter.finishProblem();
    EXPECT_EQ(adapter.solve(50, 0.01), 0);
    // A far link with a weak switch is switched off, but never below zero.
    EXPECT_GE(switchValue, 0);
    EXPECT_LT(switchValue, 0.01);
}

TEST(CeresProblemAdapterDeathTest, UnsupportedOperationsAreFatal) {
    CeresProblemAdapter adapter(defaultNoise(), false);
    adapter.reset();
    // A death test runs its statement in a child process and matches the error output there, so
    // this process survives and can go on to the second check.
    EXPECT_DEATH(adapter.addUnsupportedBlock(nullptr), "Vexolan ERROR: x:323");
    EXPECT_DEATH(adapter.unsupportedOperation({1.0}), "Vexolan ERROR: x:383");
}

TEST(CeresProblemAdapterTest, BuiltFromParameters) {
    odometry::Parameters parameters;
    // Differs from the default of 1.5, so the final check fails if the factory ignores the
    // parameters it is given.
    parameters.slam.reprojectionHuberThreshold = 2.5f;
    const auto adapter = slam::ProblemAdapter::buildCeres(parameters);
    const auto *ceresAdapter = dynamic_cast<const CeresProblemAdapter *>(adapter.get());
    // Stops the test here if the factory built another type, because the next line dereferences
    // the pointer.
    ASSERT_NE(ceresAdapter, nullptr);
    EXPECT_EQ(ceresAdapter->noise().huberScale, 2.5f);
}

} // namespace
