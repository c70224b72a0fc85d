/*
 * Checks the optimiser's cost functions kind by kind, then uses reprojection costs in a full Ceres
 * solve. A table of cases pairs the expected sizes of a kind with a builder that fills the
 * parameter blocks and returns the cost, and the parameterised tests run the same checks on each
 * entry. Evaluate receives bare pointers, so blocks must be in the order and of the sizes the cost
 * reports. Tests that draw random values seed their own generator, which keeps them repeatable and
 * independent of test order.
 */
#include "slam/cost_functions.hpp"

#include <gtest/gtest.h>

#include <ceres/ceres.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "test/slam/cost_function_check.hpp"
#include "test/slam/residual_fixtures.hpp"
#include "test/support/allocation_counter.hpp"

namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;
using residual_fixtures::ParameterBlocks;
using slam::optimization::makeCostFunction;

constexpr double pi = 3.14159265358979323846;
const double nan = std::numeric_limits<double>::quiet_NaN();

slam::optimization::NoiseParameters testNoise() {
    slam::optimization::NoiseParameters noise;
    noise.gaugeWeight = 0.14385267f;
    return noise;
}

// Passed to the factory by address, so it lives at namespace scope and stays valid however long a
// cost function refers to it.
const slam::optimization::NoiseParameters noise = testNoise();

// One residual of each kind at random values, quaternions off the unit sphere.
struct Case {
    // Becomes the suffix of the test name, so it must be unique in the table and use only
    // characters gtest accepts there.
    std::string name;
    // Block sizes in the order in which Evaluate takes the parameter pointers.
    std::vector<int> expectedSizes;
    int expectedResiduals;
    // Replaces the contents of the blocks and advances the generator, so repeated calls with one
    // generator give fresh values.
    std::function<std::unique_ptr<ceres::CostFunction>(std::mt19937 &, ParameterBlocks &)> make;
};

std::vector<Case> allKinds() {
    return {
        {"ReprojectionError", {3, 4, 3, 3, 4}, 2,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                blocks = residual_fixtures::randomReprojectionBlocks(rng, true);
                return makeCostFunction(residual_fixtures::randomReprojectionRecord(rng));
            }},
        {"VariableCamera3", {3, 4, 3, 3, 4, 3}, 2,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                // The number of intrinsics sets the size of the sixth block, so one helper builds
                // the record and the blocks together to keep them in agreement.
                return makeCostFunction(residual_fixtures::randomVariableCameraRecord(rng, 3, blocks, true));
            }},
        {"VariableCamera4", {3, 4, 3, 3, 4, 4}, 2,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                return makeCostFunction(residual_fixtures::randomVariableCameraRecord(rng, 4, blocks, true));
            }},
        {"GaugeFixConstraint", {4}, 1,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                Blocks::GaugeFixConstraint block;
                // The reference is stored in single precision, while the current orientation below
                // is a double block that Ceres can vary.
                block.referenceOrientation = residual_fixtures::randomQuaternion(rng, false).cast<float>();
                blocks.blocks = {residual_fixtures::toVector(residual_fixtures::randomQuaternion(rng, true))};
                return makeCostFunction(block, &noise);
            }},
        {"VioFactor", {3, 4, 9, 3, 4, 9}, 26,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                // This factor and the next join the same layout, two states of 3, 4 and 9 values,
                // and differ in their number of residuals.
                blocks = residual_fixtures::randomStatePair(rng, true);
                return makeCostFunction(residual_fixtures::randomVioFactor(rng));
            }},
        {"RecoveredImuFactor", {3, 4, 9, 3, 4, 9}, 15,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                blocks = residual_fixtures::randomStatePair(rng, true);
                return makeCostFunction(residual_fixtures::randomImuBlock(rng));
            }},
    };
}

// Found by gtest through argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the raw bytes of the case.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class CostFunctionTest : public testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(AllKinds, CostFunctionTest, testing::ValuesIn(allKinds()),
    [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST_P(CostFunctionTest, ReportsItsSizes) {
    std::mt19937 rng(1);
    ParameterBlocks blocks;
    const auto cost = GetParam().make(rng, blocks);
    EXPECT_EQ(cost->num_residuals(), GetParam().expectedResiduals);
    EXPECT_EQ(cost->parameter_block_sizes(), GetParam().expectedSizes);
    // Must hold before the loop, which indexes the expected sizes by block number.
    ASSERT_EQ(blocks.blocks.size(), GetParam().expectedSizes.size());
    for (size_t k = 0; k < blocks.blocks.size(); ++k) EXPECT_EQ(int(blocks.blocks[k].size()), GetParam().expectedSizes[k]);
}

TEST_P(CostFunctionTest, JacobiansMatchCentralDifferences) {
    std::mt19937 rng(2);
    // The trials share one generator, so each one checks a different point.
    for (int trial = 0; trial < 5; ++trial) {
        ParameterBlocks blocks;
        const auto cost = GetParam().make(rng, blocks);
        EXPECT_TRUE(residual_fixtures::jacobiansMatch(*cost, blocks)) << "trial " << trial;
    }
}

// Any subset of Jacobians gives the same values as all of them, and nothing is
// written where no Jacobian is asked; no Jacobians at all (a null array or all
// entries null) writes the residuals alone.
TEST_P(CostFunctionTest, AnySubsetOfJacobians) {
    std::mt19937 rng(3);
    ParameterBlocks blocks;
    const auto cost = GetParam().make(rng, blocks);
    const int residualCount = cost->num_residuals();
    const size_t blockCount = blocks.blocks.size();
    // Bit k of the mask requests the Jacobian of block k. Buffers start as NaN, so a value that
    // was never written can be told from a computed one, and a write that was not requested shows
    // up.
    const auto evaluate = [&](unsigned mask, bool nullArray, std::vector<double> &residuals,
                              std::vector<std::vector<double>> &jacobians) {
        residuals.assign(residualCount, nan);
        jacobians.clear();
        std::vector<double *> pointers;
        for (size_t k = 0; k < blockCount; ++k) {
            jacobians.emplace_back(residualCount * blocks.blocks[k].size(), nan);
            // The pointer stays valid when the outer vector grows, because moving an inner vector
            // keeps its heap buffer.
            pointers.push_back(mask & (1u << k) ? jacobians.back().data() : nullptr);
        }
        return cost->Evaluate(blocks.pointers().data(), residuals.data(), nullArray ? nullptr : pointers.data());
    };
    std::vector<double> allResiduals;
    std::vector<std::vector<double>> allJacobians;
    // With six blocks this is 63, so the loop below covers 64 subsets.
    const unsigned everything = (1u << blockCount) - 1;
    ASSERT_TRUE(evaluate(everything, false, allResiduals, allJacobians));
    // NaN compares unequal to itself, so an output left unwritten has to be caught here, before
    // these values serve as the reference.
    for (const double value : allResiduals) ASSERT_TRUE(std::isfinite(value));
    for (const auto &jacobian : allJacobians) {
        for (const double value : jacobian) ASSERT_TRUE(std::isfinite(value));
    }
    for (unsigned mask = 0; mask <= everything; ++mask) {
        for (const bool nullArray : {false, true}) {
            // A null array requests nothing, so it is tried only with the empty mask. Mask 0 is
            // therefore evaluated twice: once with an array of null entries and once with no
            // array.
            if (nullArray && mask != 0) continue;
            std::vector<double> residuals;
            std::vector<std::vector<double>> jacobians;
            ASSERT_TRUE(evaluate(mask, nullArray, residuals, jacobians));
            EXPECT_EQ(residuals, allResiduals) << "mask " << mask;
            for (size_t k = 0; k < blockCount; ++k) {
                if (mask & (1u << k)) {
                    EXPECT_EQ(jacobians[k], allJacobians[k]) << "mask " << mask << ", block " << k;
                } else {
                    for (const double value : jacobians[k]) ASSERT_TRUE(std::isnan(value)) << "mask " << mask;
                }
            }
        }
    }
}

TEST_P(CostFunctionTest, EvaluationAllocatesNothing) {
    std::mt19937 rng(4);
    ParameterBlocks blocks;
    const auto cost = GetParam().make(rng, blocks);
    std::vector<std::vector<double>> jacobians;
    std::vector<double *> pointers;
    for (const auto &block : blocks.blocks) jacobians.emplace_back(cost->num_residuals() * block.size());
    for (auto &jacobian : jacobians) pointers.push_back(jacobian.data());
    std::vector<double> residuals(cost->num_residuals());
    // Prepared outside the counted lambda, as are the buffers above, so that only allocations made
    // by Evaluate are counted.
    const std::vector<const double *> parameters = blocks.pointers();
    bool ok = false;
    // The lambda only stores the result; it is checked afterwards, so the assertion's own
    // allocations stay out of the count.
    EXPECT_EQ(allocation_counter::allocationsOf(
                  [&] { ok = cost->Evaluate(parameters.data(), residuals.data(), pointers.data()); }),
        0);
    EXPECT_TRUE(ok);
}

TEST(GaugeFixConstraintTest, MeasuresTurnAboutTheVerticalOnly) {
    // A tilted and turned reference that single precision holds exactly at unit norm.
    Blocks::GaugeFixConstraint block;
    block.referenceOrientation = Eigen::Vector4f(0.5f, -0.5f, 0.5f, 0.5f);
    const Eigen::Vector4d reference = block.referenceOrientation.cast<double>();
    const double s = double(noise.gaugeWeight);
    const auto cost = makeCostFunction(block, &noise);
    struct Case {
        Eigen::Vector3d axis;
        double angle, expected;
    };
    // A turn by an angle about the vertical gives the weight times the sine of half the angle: 0.6
    // gives s * sin(0.3), about 0.0425. Turns about x or y have no vertical component and must
    // give zero, whatever their size.
    for (const Case &c : {Case{Eigen::Vector3d::UnitZ(), 0.0, 0.0}, Case{Eigen::Vector3d::UnitZ(), 0.6, s * std::sin(0.3)},
             Case{Eigen::Vector3d::UnitZ(), -2.0, s * std::sin(-1.0)}, Case{Eigen::Vector3d::UnitX(), 0.6, 0.0},
             Case{Eigen::Vector3d::UnitY(), -1.1, 0.0}}) {
        // q = rotation(axis, angle) p, a turn of the current orientation in the world frame.
        const Eigen::Vector4d q = residual_fixtures::xyzw(
            Eigen::Quaterniond(Eigen::AngleAxisd(c.angle, c.axis)) * residual_fixtures::fromXyzw(reference));
        const double *parameters[1] = {q.data()};
        double residual = nan;
        Eigen::RowVector4d jacobian;
        double *jacobians[1] = {jacobian.data()};
        ASSERT_TRUE(cost->Evaluate(parameters, &residual, jacobians));
        EXPECT_NEAR(residual, c.expected, 1e-15) << c.axis.transpose() << " by " << c.angle;
        // The residual is s times the z component of q times the conjugate of the reference, s *
        // (-qx*py + qy*px + qz*pw - qw*pz). It is linear in q, so this row is the same for all the
        // angles. Here it is s * (0.5, 0.5, 0.5, -0.5), which halves make exact.
        EXPECT_EQ(jacobian, s * Eigen::RowVector4d(-reference(1), reference(0), reference(3), -reference(2)));
    }
}

TEST(VariableCameraFactoryTest, UnsupportedIntrinsicsCountIsFatal) {
    // Has the child process start the test binary afresh instead of continuing from a fork, which
    // matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Blocks::ReprojectionErrorWithVariableCamera block;
    // The counts tried here lie on either side of 3 and 4, which the table above builds
    // successfully.
    block.intrinsicsCount = 5;
    EXPECT_DEATH(makeCostFunction(block), "Vexolan ERROR: unsupported number of intrinsics 5");
    block.intrinsicsCount = 0;
    EXPECT_DEATH(makeCostFunction(block), "unsupported number of intrinsics 0");
}

// A key frame moved by 5 degrees and 10 cm returns to its pose from 30 exact
// observations of fixed points by a fixed camera.
TEST(CostFunctionProblemTest, RecoversPerturbedKeyFramePose) {
    std::mt19937 rng(8);
    const Eigen::Quaterniond trueOrientation(Eigen::AngleAxisd(0.6, Eigen::Vector3d(0.2, 1, -0.3).normalized()));
    const Eigen::Vector3d truePosition(1, -2, 0.5);
    Eigen::Vector3d cameraPosition(0.05, -0.02, 0.01);
    Eigen::Vector4d cameraOrientation = residual_fixtures::axisAngleXyzw(0.1, Eigen::Vector3d(1, 0, 0));
    const Eigen::Quaterniond cameraRotation = residual_fixtures::fromXyzw(cameraOrientation);

    // The offset has length sqrt(0.06² + 0.08²) = 0.1, the 10 cm of the test.
    Eigen::Vector3d position = truePosition + Eigen::Vector3d(0.06, -0.08, 0);
    Eigen::Vector4d orientation = residual_fixtures::xyzw(
        trueOrientation * Eigen::Quaterniond(Eigen::AngleAxisd(5 * pi / 180, Eigen::Vector3d(1, 1, 1).normalized())));
    ASSERT_NEAR((position - truePosition).norm(), 0.1, 1e-12);

    // Steps in the three-dimensional tangent space and keeps the quaternion at unit length. It
    // expects x, y, z, w storage, which is the order of the vectors here.
    ceres::EigenQuaternionManifold quaternionManifold;
    ceres::Problem::Options options;
    // One manifold on the stack serves two blocks, so the problem must not delete it. It is
    // declared before the problem and therefore outlives it.
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(options);
    problem.AddParameterBlock(position.data(), 3);
    problem.AddParameterBlock(orientation.data(), 4, &quaternionManifold);
    problem.AddParameterBlock(cameraPosition.data(), 3);
    problem.AddParameterBlock(cameraOrientation.data(), 4, &quaternionManifold);
    problem.SetParameterBlockConstant(cameraPosition.data());
    problem.SetParameterBlockConstant(cameraOrientation.data());
    // Sized in advance, because the problem keeps the address of each point and growing the vector
    // would invalidate them.
    std::vector<Eigen::Vector3d> points(30);
    std::uniform_real_distribution<float> ray(-0.3f, 0.3f);
    std::uniform_real_distribution<double> depth(2, 8);
    for (Eigen::Vector3d &point : points) {
        // The point on the ray of a single-precision observation, so that the observation is exact.
        Blocks::ReprojectionError block;
        block.observation = Eigen::Vector2f(ray(rng), ray(rng));
        block.weight = Eigen::Matrix2f::Identity() * 400;
        const double z = depth(rng);
        const Eigen::Vector3d cameraPoint(z * double(block.observation.x()), z * double(block.observation.y()), z);
        // Inverts the projection chain: the camera offset and rotation are undone first, then the
        // key frame pose. With z = 4 and an observed x of 0.25, the camera point has x = 1, which
        // projects back to 0.25.
        point = trueOrientation * (cameraRotation.conjugate() * (cameraPoint - cameraPosition)) + truePosition;
        problem.AddParameterBlock(point.data(), 3);
        problem.SetParameterBlockConstant(point.data());
        // The problem takes ownership of the released cost function. The pointers must follow the
        // block order 3, 4, 3, 3, 4, and no loss is needed as the observations are exact.
        problem.AddResidualBlock(makeCostFunction(block).release(), nullptr, position.data(), orientation.data(),
            point.data(), cameraPosition.data(), cameraOrientation.data());
    }

    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type = ceres::DENSE_QR;
    // Tolerances this small keep the solver from stopping on a small cost decrease before the pose
    // reaches the 1e-8 accuracy asked below.
    solverOptions.function_tolerance = 1e-20;
    solverOptions.gradient_tolerance = 1e-20;
    solverOptions.parameter_tolerance = 1e-20;
    solverOptions.max_num_iterations = 50;
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    // Running out of iterations is acceptable, since such tolerances may never be met; the pose
    // errors below decide the result.
    EXPECT_NE(summary.termination_type, ceres::FAILURE) << summary.FullReport();
    EXPECT_LT((position - truePosition).norm(), 1e-8);
    // The angular distance ignores the overall sign of a quaternion, so q and -q count as the same
    // orientation.
    EXPECT_LT(residual_fixtures::fromXyzw(orientation).angularDistance(trueOrientation), 1e-8);
}

} // namespace
