/*
 * Checks the cost functions built from the optimiser's residual records. A table of cases, each
 * able to make a random record with matching parameter blocks, drives two generic tests: one for
 * the reported sizes, one comparing the Jacobians with central differences. Since a residual can
 * be differentiated correctly and still be the wrong residual, the remaining tests pin values at
 * states where the answer is known by hand. Generators have fixed seeds, so a failure can be
 * repeated.
 */
#include "slam/residual_blocks.hpp"

#include <gtest/gtest.h>

#include <ceres/cost_function.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "slam/quaternion_residual_helpers.hpp"
#include "test/slam/cost_function_check.hpp"
#include "test/slam/residual_fixtures.hpp"

namespace {

using Blocks = slam::ProblemAdapter::ResidualBlock;
using residual_fixtures::axisAngleXyzw;
using residual_fixtures::ParameterBlocks;
using residual_fixtures::randomQuaternion;
using residual_fixtures::randomVector;
using residual_fixtures::toVector;
using slam::optimization::makeCostFunction;

constexpr double pi = 3.14159265358979323846;

// The values all differ, so a weight mixed up between a residual and its Jacobian changes the
// numbers instead of cancelling out.
slam::optimization::NoiseParameters testNoise() {
    slam::optimization::NoiseParameters noise;
    noise.gravity = 9.819f;
    noise.positionWeight = 3.5f;
    noise.velocityWeight = 2.0f;
    noise.rotationWeight = 7.0f;
    noise.accelerometerBiasWalk = 0.25f;
    noise.gyroscopeBiasWalk = 0.125f;
    return noise;
}

// Passed by address to makeCostFunction; at namespace scope it outlives the cost functions that
// the tests create.
const slam::optimization::NoiseParameters noise = testNoise();

// Diagonal entries lie around 2, from 1.5 to 2.5, and the others within 0.5 of zero. The matrix is
// deliberately general rather than symmetric or triangular, so a transposed weight shows. For N of
// 2 or 3 the diagonal outweighs the rest of its row, at least 1.5 against at most 1, which makes
// it invertible; for 6 that is not guaranteed.
template <int N> Eigen::Matrix<float, N, N> randomSquareWeight(std::mt19937 &rng) {
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    Eigen::Matrix<float, N, N> W;
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < N; ++i) W(i, j) = i == j ? 2 + uniform(rng) : uniform(rng);
    }
    return W;
}

// Residuals only: the null Jacobian argument tells Ceres cost functions that no derivatives are
// wanted. EXPECT is used because ASSERT cannot appear in a function that returns a value, so
// execution goes on after a failed evaluation.
Eigen::VectorXd evaluate(const ceres::CostFunction &cost, const ParameterBlocks &blocks) {
    Eigen::VectorXd r(cost.num_residuals());
    EXPECT_TRUE(cost.Evaluate(blocks.pointers().data(), r.data(), nullptr));
    return r;
}

Blocks::ReprojectionErrorWithDepth randomDepthRecord(std::mt19937 &rng, ParameterBlocks &blocks) {
    ParameterBlocks all = residual_fixtures::randomReprojectionBlocks(rng, true);
    Blocks::ReprojectionErrorWithDepth block;
    block.rayRotation = residual_fixtures::homogeneousRotation(axisAngleXyzw(0.3, randomVector(rng, 1))).cast<float>();
    block.inverseDepth = 0.3f;
    block.weight = randomSquareWeight<3>(rng);
    block.cameraPosition = Eigen::Map<const Eigen::Vector3d>(all.blocks[3].data());
    block.cameraOrientation = Eigen::Map<const Eigen::Vector4d>(all.blocks[4].data()).normalized();
    blocks.blocks = {all.blocks[0], all.blocks[1], all.blocks[2]};
    return block;
}

// One row of the table. The make function returns the cost function and fills the blocks to
// evaluate it at, in the order of expectedSizes. The name becomes part of the test name, so it
// must be unique and hold only letters, digits and underscores.
struct Case {
    std::string name;
    std::vector<int> expectedSizes;
    int expectedResiduals;
    std::function<std::unique_ptr<ceres::CostFunction>(std::mt19937 &, ParameterBlocks &)> make;
};

// Orientations among the parameter blocks are drawn off unit length, while measured orientations
// inside the records are unit.
std::vector<Case> allKinds() {
    return {
        {"AbsolutePositionPrior", {3, 4}, 3,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                Blocks::AbsolutePositionPrior block;
                block.measuredPosition = randomVector(rng, 3);
                block.leverArm = randomVector(rng, 0.5).cast<float>();
                block.weight = randomSquareWeight<3>(rng);
                blocks.blocks = {toVector(randomVector(rng, 3)), toVector(randomQuaternion(rng, true))};
                return makeCostFunction(block);
            }},
        {"GravityPrior", {4}, 2,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                Blocks::GravityPrior block;
                const Eigen::Vector3d u = randomVector(rng, 1).normalized();
                block.u = u.cast<float>();
                // The cross product makes v perpendicular to u, and normalising gives both unit
                // length before the cast to float.
                block.v = u.cross(randomVector(rng, 1)).normalized().cast<float>();
                block.referenceDirection = randomVector(rng, 1).normalized().cast<float>();
                block.weight = randomSquareWeight<2>(rng);
                blocks.blocks = {toVector(randomQuaternion(rng, true))};
                return makeCostFunction(block);
            }},
        {"PoseGraphConstraint", {3, 4, 3, 4}, 6,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                Blocks::PoseGraphConstraint block;
                block.relativePosition = randomVector(rng, 2);
                block.relativeOrientation = randomQuaternion(rng, false);
                block.weight = randomSquareWeight<6>(rng);
                blocks.blocks = {toVector(randomVector(rng, 3)), toVector(randomQuaternion(rng, true)),
                    toVector(randomVector(rng, 3)), toVector(randomQuaternion(rng, true))};
                return makeCostFunction(block);
            }},
        {"RobustPoseGraphConstraint", {3, 4, 3, 4, 1}, 7,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                Blocks::RobustPoseGraphConstraint block;
                block.relativePosition = randomVector(rng, 2);
                block.relativeOrientation = randomQuaternion(rng, false);
                block.weight = randomSquareWeight<6>(rng);
                block.switchWeight = 3.5f;
                // The fifth block is the switch. Drawing it from 0.1 to 0.9 leaves room for a
                // small difference step on either side within 0 to 1.
                blocks.blocks = {toVector(randomVector(rng, 3)), toVector(randomQuaternion(rng, true)),
                    toVector(randomVector(rng, 3)), toVector(randomQuaternion(rng, true)),
                    {std::uniform_real_distribution<double>(0.1, 0.9)(rng)}};
                return makeCostFunction(block);
            }},
        {"PosePrior", {3, 4}, 6,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                Blocks::PosePrior block;
                block.measuredPosition = randomVector(rng, 3);
                block.measuredOrientation = randomQuaternion(rng, false);
                block.weight = randomSquareWeight<6>(rng);
                blocks.blocks = {toVector(randomVector(rng, 3)), toVector(randomQuaternion(rng, true))};
                return makeCostFunction(block);
            }},
        {"ReprojectionErrorWithDepth", {3, 4, 3}, 3,
            [](std::mt19937 &rng, ParameterBlocks &blocks) { return makeCostFunction(randomDepthRecord(rng, blocks)); }},
        {"ReprojectionErrorWithDepthBehindCamera", {3, 4, 3}, 3,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                // The diagonal (1, -1, -1) is a half turn about x, so a ray-frame depth of 4
                // becomes -4 and the Jacobians are checked where the depth is clamped. The eval()
                // forms the product in a temporary, as the same matrix stands on both sides.
                auto block = randomDepthRecord(rng, blocks);
                // Turning the ray frame half round puts the point behind it.
                block.rayRotation = (Eigen::Vector3f(1, -1, -1).asDiagonal() * block.rayRotation).eval();
                return makeCostFunction(block);
            }},
        {"ImuFactor", {3, 4, 9, 3, 4, 9}, 15,
            [](std::mt19937 &rng, ParameterBlocks &blocks) {
                Blocks::ImuFactor block;
                block.deltaTime = 0.2f;
                block.angularRate = randomVector(rng, 1).cast<float>();
                // Gravity along z plus up to 1 per axis, a plausible accelerometer reading. The
                // two states are drawn independently, so the residual is checked far from zero.
                block.specificForce = (randomVector(rng, 1) + Eigen::Vector3d(0, 0, 9.8)).cast<float>();
                blocks = residual_fixtures::randomStatePair(rng, true);
                return makeCostFunction(block, &noise);
            }},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then print the name instead of raw bytes.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class ResidualBlockTest : public testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(AllKinds, ResidualBlockTest, testing::ValuesIn(allKinds()),
    [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST_P(ResidualBlockTest, ReportsItsSizes) {
    std::mt19937 rng(1);
    ParameterBlocks blocks;
    const auto cost = GetParam().make(rng, blocks);
    EXPECT_EQ(cost->num_residuals(), GetParam().expectedResiduals);
    EXPECT_EQ(cost->parameter_block_sizes(), GetParam().expectedSizes);
}

// Quaternions are off the unit sphere here: the residuals must not assume unit length.
TEST_P(ResidualBlockTest, JacobiansMatchCentralDifferences) {
    // The generator carries on across trials, so each of the five gets a new record and new
    // blocks.
    std::mt19937 rng(2);
    for (int trial = 0; trial < 5; ++trial) {
        ParameterBlocks blocks;
        const auto cost = GetParam().make(rng, blocks);
        EXPECT_TRUE(residual_fixtures::jacobiansMatch(*cost, blocks, 1e-5, 1e-7)) << "trial " << trial;
    }
}

// The position equals the measured one, so the first three residuals vanish, and the identity
// weight exposes the raw rotation part. Multiplying the turn on the right makes it a turn about
// the body's z axis, leaving twice the vector part of the error quaternion: alpha = -0.3 gives 2
// sin(-0.15), about -0.299, sign included.
TEST(PosePriorTest, TurnAboutBodyZGivesTheHalfAngleSine) {
    std::mt19937 rng(5);
    Blocks::PosePrior block;
    block.measuredPosition = Eigen::Vector3d(1, -2, 0.5);
    block.measuredOrientation = randomQuaternion(rng, false);
    block.weight.setIdentity();
    const auto cost = makeCostFunction(block);
    for (const double alpha : {0.0, 0.01, -0.3, 1.2}) {
        const Eigen::Vector4d q =
            slam::optimization::quaternionProduct(block.measuredOrientation, axisAngleXyzw(alpha, Eigen::Vector3d::UnitZ()));
        const ParameterBlocks blocks{{toVector(block.measuredPosition), toVector(q)}};
        Eigen::Matrix<double, 6, 1> expected;
        expected << 0, 0, 0, 0, 0, 2 * std::sin(alpha / 2);
        EXPECT_NEAR((evaluate(*cost, blocks) - expected).norm(), 0, 1e-12) << alpha;
    }
}

// Zero whenever a is b composed with the measured relative pose.
TEST(PoseGraphConstraintTest, ZeroAtTheComposedPose) {
    std::mt19937 rng(6);
    for (int trial = 0; trial < 5; ++trial) {
        Blocks::PoseGraphConstraint block;
        // The first trial uses the identity as relative pose, the simplest case; the others are
        // random.
        block.relativePosition = trial == 0 ? Eigen::Vector3d::Zero() : randomVector(rng, 2);
        block.relativeOrientation = trial == 0 ? Eigen::Vector4d(0, 0, 0, 1) : randomQuaternion(rng, false);
        block.weight = randomSquareWeight<6>(rng);
        const Eigen::Vector3d pb = randomVector(rng, 3);
        // Unit length matters here: the homogeneous rotation scales by the squared norm, so it is
        // a pure rotation only for a unit quaternion.
        const Eigen::Vector4d qb = randomQuaternion(rng, false);
        const Eigen::Vector3d pa = pb + residual_fixtures::homogeneousRotation(qb) * block.relativePosition;
        const Eigen::Vector4d qa = slam::optimization::quaternionProduct(qb, block.relativeOrientation);
        const auto cost = makeCostFunction(block);
        EXPECT_NEAR(evaluate(*cost, {{toVector(pa), toVector(qa), toVector(pb), toVector(qb)}}).norm(), 0, 1e-12);
        // Moving a away from the composed pose is seen.
        EXPECT_GT(evaluate(*cost, {{toVector(pa + Eigen::Vector3d(0.1, 0, 0)), toVector(qa), toVector(pb), toVector(qb)}})
                      .norm(),
            0.05);
    }
}

// The switch s multiplies the six plain residuals, and the seventh is switchWeight times (1 - s),
// the price of turning the constraint off. With weight 2.5 and s = 0.25 that is 2.5 * 0.75 =
// 1.875.
TEST(RobustPoseGraphConstraintTest, SwitchScalesThePlainConstraint) {
    std::mt19937 rng(7);
    Blocks::PoseGraphConstraint plain;
    plain.relativePosition = randomVector(rng, 2);
    plain.relativeOrientation = randomQuaternion(rng, false);
    plain.weight = randomSquareWeight<6>(rng);
    Blocks::RobustPoseGraphConstraint robust;
    robust.relativePosition = plain.relativePosition;
    robust.relativeOrientation = plain.relativeOrientation;
    robust.weight = plain.weight;
    robust.switchWeight = 2.5f;
    const ParameterBlocks poses{{toVector(randomVector(rng, 3)), toVector(randomQuaternion(rng, false)),
        toVector(randomVector(rng, 3)), toVector(randomQuaternion(rng, false))}};
    const Eigen::VectorXd r = evaluate(*makeCostFunction(plain), poses);
    // Guards the scaling check, which would hold for any factor if the plain residual were zero.
    ASSERT_GT(r.norm(), 0.1);
    const auto cost = makeCostFunction(robust);
    struct SwitchCase {
        double s;
        double plainScale;
        double last;
    };
    for (const SwitchCase c : {SwitchCase{1, 1, 0}, SwitchCase{0, 0, 2.5}, SwitchCase{0.25, 0.25, 1.875}}) {
        // A fresh copy for each case, so that exactly one switch block follows the four pose
        // blocks.
        ParameterBlocks blocks = poses;
        blocks.blocks.push_back({c.s});
        const Eigen::VectorXd robustResiduals = evaluate(*cost, blocks);
        EXPECT_NEAR((robustResiduals.head<6>() - c.plainScale * r).norm(), 0, 1e-12) << c.s;
        EXPECT_DOUBLE_EQ(robustResiduals(6), c.last) << c.s;
    }
}

TEST(ReprojectionErrorWithDepthTest, OnTheRayAtTheDepthIsZeroBehindTheCameraIsClamped) {
    Blocks::ReprojectionErrorWithDepth block;
    block.rayRotation.setIdentity();
    // Exact in single precision and equal to 1 / 4, which lets the depth residual vanish for the
    // point at depth 4.
    block.inverseDepth = 0.25f;
    block.weight.setIdentity();
    block.cameraPosition = Eigen::Vector3d(0.1, 0, 0);
    block.cameraOrientation = Eigen::Vector4d(0, 0, 0, 1);
    const auto cost = makeCostFunction(block);
    const std::vector<double> origin{0, 0, 0}, identity{0, 0, 0, 1};
    // Camera point (0, 0, 4): body point (-0.1, 0, 4).
    EXPECT_NEAR(evaluate(*cost, {{origin, identity, {-0.1, 0, 4}}}).norm(), 0, 1e-12);
    // Behind the camera: evaluated at the single-precision depth bound.
    const double d = double(0.001f);
    // The camera offset of 0.1 turns this point into (1, 0.5, -2). Its depth is replaced by d, so
    // the residuals are 1 / d, 0.5 / d and 1 / d minus the measured 0.25, roughly 1000, 500 and
    // 999.75.
    const Eigen::VectorXd behind = evaluate(*cost, {{origin, identity, {0.9, 0.5, -2}}});
    EXPECT_DOUBLE_EQ(behind(0), 1 / d);
    EXPECT_DOUBLE_EQ(behind(1), 0.5 / d);
    EXPECT_DOUBLE_EQ(behind(2), 1 / d - 0.25);
}

// Turning the body about the reference direction e leaves e unchanged as seen from the body, so
// the prior must not react to it. A tilt away from e must be noticed.
TEST(GravityPriorTest, FreeAboutTheReferenceDirection) {
    std::mt19937 rng(8);
    Blocks::GravityPrior block;
    const Eigen::Vector3d e = Eigen::Vector3d(0.1, -0.2, 1).normalized();
    const Eigen::Vector4d q = randomQuaternion(rng, false);
    // u and v perpendicular to the reference direction seen from the body at q.
    const Eigen::Vector3d up = residual_fixtures::homogeneousRotation(q).transpose() * e;
    const Eigen::Vector3d u = up.cross(Eigen::Vector3d::UnitX()).normalized();
    block.u = u.cast<float>();
    block.v = up.cross(u).normalized().cast<float>();
    block.referenceDirection = e.cast<float>();
    // Filled row by row, giving rows (3, 0.5) and (0, 2). The matrix is invertible, so a zero
    // weighted residual means that both components are zero.
    block.weight << 3, 0.5, 0, 2;
    const auto cost = makeCostFunction(block);
    EXPECT_NEAR(evaluate(*cost, {{toVector(q)}}).norm(), 0, 1e-6);
    for (const double angle : {0.4, 2.0, -1.3}) {
        const Eigen::Vector4d turned = slam::optimization::quaternionProduct(axisAngleXyzw(angle, e), q);
        EXPECT_NEAR(evaluate(*cost, {{toVector(turned)}}).norm(), 0, 1e-6) << angle;
    }
    // The axis is perpendicular to e, so the whole 0.2 rad tilts it and brings sin 0.2, about 0.2,
    // of e into the plane of u and v.
    const Eigen::Vector4d tilted = slam::optimization::quaternionProduct(axisAngleXyzw(0.2, e.cross(Eigen::Vector3d::UnitX())), q);
    EXPECT_GT(evaluate(*cost, {{toVector(tilted)}}).norm(), 0.1);
}

TEST(ImuFactorTest, ZeroAtRestAndSeesMotion) {
    std::mt19937 rng(9);
    const Eigen::Vector3d p = randomVector(rng, 3);
    const Eigen::Vector4d q = randomQuaternion(rng, false);
    Blocks::ImuFactor block;
    block.deltaTime = 0.1f;
    block.angularRate.setZero();
    // At rest an accelerometer reads the reaction to gravity, so the upward vector is rotated into
    // the body frame with the transpose.
    block.specificForce = (residual_fixtures::homogeneousRotation(q).transpose() *
                           Eigen::Vector3d(0, 0, double(noise.gravity)))
                              .cast<float>();
    const auto cost = makeCostFunction(block, &noise);
    const std::vector<double> still(9, 0.0);
    // Single-precision force: the rest residual is zero to float accuracy.
    EXPECT_NEAR(evaluate(*cost, {{toVector(p), toVector(q), still, toVector(p), toVector(q), still}}).norm(), 0, 1e-5);
    std::vector<double> moving = still;
    // Velocity comes first in the nine-value block, ahead of the biases. Both states now move at 1
    // along x while their positions stay equal, which misses a displacement of 0.1 over the 0.1
    // interval. The expected value is -3.5, not -0.35, so the gap counts per unit of time, and
    // along the world x axis whatever q is.
    moving[0] = 1;
    const Eigen::VectorXd r = evaluate(*cost, {{toVector(p), toVector(q), moving, toVector(p), toVector(q), moving}});
    EXPECT_NEAR(r(0), -double(noise.positionWeight), 1e-5);
}

} // namespace
