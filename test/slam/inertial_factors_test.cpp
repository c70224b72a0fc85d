/*
 * Checks the residuals of two inertial factors, r = A e + c, against a feature vector e worked out
 * separately with Eigen's rotations. The same typed tests run for both kinds; `Rows` says where
 * each group of features sits, and the overloads of `residualsOf` and `featureVector` hide the
 * different sizes. A pair of states is six parameter blocks: position, orientation and velocity
 * with biases, first for one state and then for the other. Some tests compare numbers, others
 * check what must hold for any input, such as invariance to a turn about the vertical.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "slam/imu_block.hpp"
#include "slam/problem_adapter.hpp"
#include "test/slam/residual_fixtures.hpp"

namespace {

using VioFactor = slam::ProblemAdapter::ResidualBlock::VioFactor;
using ImuBlock = slam::optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor>;
using residual_fixtures::ParameterBlocks;
using residual_fixtures::fromXyzw;
using residual_fixtures::xyzw;

constexpr double pi = 3.14159265358979323846;

// Feature-row groups (first row, 0-based) of the two kinds.
struct Rows {
    // A `firstVelocity` of -1 marks a kind without such rows, and `features` is the length of the
    // whole vector.
    int gravity, translation, velocityChange, firstVelocity, rotation, biases1, biases2, features;
};
constexpr Rows vioRows{0, 2, 5, 8, 11, 14, 20, 26};
constexpr Rows imuRows{0, 5, 8, -1, 2, 11, 17, 23};

// The vector is sized beforehand because `evaluate` writes through a bare pointer. EXPECT is used
// since GoogleTest's ASSERT macros cannot stand in a function that returns a value.
Eigen::VectorXd residualsOf(const VioFactor &block, const ParameterBlocks &blocks) {
    Eigen::VectorXd r(26);
    EXPECT_TRUE(VioFactor::evaluate(block, blocks.pointers().data(), r.data(), nullptr));
    return r;
}

Eigen::VectorXd residualsOf(const ImuBlock &block, const ParameterBlocks &blocks) {
    Eigen::VectorXd r(15);
    EXPECT_TRUE(ImuBlock::evaluate(block, blocks.pointers().data(), r.data(), nullptr));
    return r;
}

// The feature vector, read through selecting weight matrices and a zero offset
// (the recovered factor has fewer residuals than features: two reads).
Eigen::VectorXd featureVector(VioFactor block, const ParameterBlocks &blocks) {
    // The block is a by-value copy, so the caller's weights stay. With A as identity and c as
    // zero, the 26 residuals are the 26 features themselves.
    block.weightMatrix.setIdentity();
    block.offset.setZero();
    return residualsOf(block, blocks);
}

Eigen::VectorXd featureVector(ImuBlock block, const ParameterBlocks &blocks) {
    block.offset.setZero();
    block.weightMatrix.setZero();
    // The first read gives features 0 to 14. The second selects the last 15 columns, features 8 to
    // 22, of which only the last eight, 15 to 22, are new: 15 + 8 = 23.
    block.weightMatrix.leftCols<15>().setIdentity();
    const Eigen::VectorXd head = residualsOf(block, blocks);
    // Clears the ones of the first read; in the columns that both reads share they would otherwise
    // add to the second selection.
    block.weightMatrix.setZero();
    block.weightMatrix.rightCols<15>().setIdentity();
    const Eigen::VectorXd tail = residualsOf(block, blocks);
    Eigen::VectorXd e(23);
    e << head, tail.tail<8>();
    return e;
}

// The feature vector from Eigen's unit-quaternion rotations and angle-axis logarithm.
Eigen::VectorXd expectedFeatures(const Rows &rows, const Eigen::Vector4d &referenceRotation,
    const Eigen::Matrix<double, 3, 2> &gravityBasis, double deltaTime, const ParameterBlocks &blocks) {
    // Gives a view into the blocks, not a copy. Velocity starts at 0 in blocks 2 and 5, and the
    // six bias values follow from 3.
    const auto vector = [&blocks](int k, int first) { return Eigen::Map<const Eigen::Vector3d>(&blocks.blocks[k][first]); };
    const Eigen::Quaterniond q1 = fromXyzw(Eigen::Map<const Eigen::Vector4d>(blocks.blocks[1].data()));
    const Eigen::Quaterniond q2 = fromXyzw(Eigen::Map<const Eigen::Vector4d>(blocks.blocks[4].data()));
    const Eigen::Matrix3d R1t = q1.toRotationMatrix().transpose();
    // This is the identity exactly when q2 = q1 * reference, so the rotation rows measure how far
    // the second state strays from the reference.
    const Eigen::AngleAxisd relative(fromXyzw(referenceRotation).conjugate() * q1.conjugate() * q2);
    const Eigen::Vector3d v1 = vector(2, 0), v2 = vector(5, 0);
    Eigen::VectorXd e(rows.features);
    // The downward direction seen from the first state, reduced to its parts along the two basis
    // columns.
    e.segment<2>(rows.gravity) = gravityBasis.transpose() * (R1t * Eigen::Vector3d(0, 0, -1));
    // For the VIO kind the time passed in is 0, which leaves the plain difference of positions in
    // the first state's frame.
    e.segment<3>(rows.translation) = R1t * (vector(3, 0) - vector(0, 0) - deltaTime * v1);
    e.segment<3>(rows.velocityChange) = R1t * (v2 - v1);
    if (rows.firstVelocity >= 0) e.segment<3>(rows.firstVelocity) = R1t * v1;
    // Half the rotation vector: a turn of 0.2 rad about z gives (0, 0, 0.1).
    e.segment<3>(rows.rotation) = 0.5 * relative.angle() * relative.axis();
    e.segment<6>(rows.biases1) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(&blocks.blocks[2][3]);
    e.segment<6>(rows.biases2) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(&blocks.blocks[5][3]);
    return e;
}

template <class Block> class InertialFactorTest : public testing::Test {
protected:
    static Block randomBlock(std::mt19937 &rng) {
        // The branch has to be `if constexpr`: the two generators return different types, and only
        // the chosen one may be compiled for a given `Block`.
        if constexpr (std::is_same_v<Block, VioFactor>) {
            return residual_fixtures::randomVioFactor(rng);
        } else {
            return residual_fixtures::randomImuBlock(rng);
        }
    }
    static constexpr Rows rows = std::is_same_v<Block, VioFactor> ? vioRows : imuRows;
    static double deltaTime(const Block &block) {
        if constexpr (std::is_same_v<Block, VioFactor>) {
            return 0;
        } else {
            return block.deltaTime;
        }
    }
};

using Kinds = testing::Types<VioFactor, ImuBlock>;
TYPED_TEST_SUITE(InertialFactorTest, Kinds);

TYPED_TEST(InertialFactorTest, EqualIdentityStatesLeaveOnlyVelocityAndBiases) {
    std::mt19937 rng(1);
    TypeParam block = TestFixture::randomBlock(rng);
    block.referenceRotation = Eigen::Vector4d(0, 0, 0, 1);
    // Eigen fills row by row, so the columns are the x and y axes. Straight down has no part along
    // either, and the gravity rows are zero.
    block.gravityBasis << 1, 0, 0, 1, 0, 0;
    const std::vector<double> position{1, -2, 3}, orientation{0, 0, 0, 1};
    const std::vector<double> state{0.5, -0.25, 2, 0.01, 0.02, 0.03, -0.1, 0.2, 0.3};
    const ParameterBlocks blocks{{position, orientation, state, position, orientation, state}};
    const Rows &rows = TestFixture::rows;
    const Eigen::Vector3d v1(0.5, -0.25, 2);
    Eigen::VectorXd expected = Eigen::VectorXd::Zero(rows.features);
    // The first velocity shows up in its own rows for one kind; the other sees it only as the
    // distance it would cover in `deltaTime`.
    if (rows.firstVelocity >= 0) {
        expected.segment<3>(rows.firstVelocity) = v1;
    } else {
        expected.segment<3>(rows.translation) = -TestFixture::deltaTime(block) * v1;
    }
    expected.segment<6>(rows.biases1) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(&state[3]);
    expected.segment<6>(rows.biases2) = expected.segment<6>(rows.biases1);
    // Exact equality is possible because, with identity rotations and equal states, no rounding
    // enters.
    EXPECT_EQ(featureVector(block, blocks), expected);
}

// r = A e + c, A read column-major (a random A is far from symmetric), against an
// independent feature vector of random unit states.
TYPED_TEST(InertialFactorTest, ResidualIsWeightedFeatureVectorPlusOffset) {
    std::mt19937 rng(2);
    for (int i = 0; i < 5; ++i) {
        const TypeParam block = TestFixture::randomBlock(rng);
        const ParameterBlocks blocks = residual_fixtures::randomStatePair(rng, false);
        const Eigen::VectorXd e = expectedFeatures(
            TestFixture::rows, block.referenceRotation, block.gravityBasis, TestFixture::deltaTime(block), blocks);
        // The features are compared alone first, so that a failure in the next line alone points
        // at the weights or the offset.
        EXPECT_TRUE(featureVector(block, blocks).isApprox(e, 1e-12));
        EXPECT_TRUE(residualsOf(block, blocks).isApprox(block.weightMatrix * e + block.offset, 1e-12));
    }
}

TYPED_TEST(InertialFactorTest, InvariantToCommonTurnAboutVerticalAndShift) {
    std::mt19937 rng(3);
    for (int i = 0; i < 5; ++i) {
        const TypeParam block = TestFixture::randomBlock(rng);
        const ParameterBlocks blocks = residual_fixtures::randomStatePair(rng, false);
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.3 + i, Eigen::Vector3d::UnitZ()));
        const Eigen::Vector3d shift = residual_fixtures::randomVector(rng, 10);
        ParameterBlocks moved = blocks;
        // The states start at blocks 0 and 3. The maps write straight into `moved`, and the biases
        // after the velocity stay as they are. Only a turn about z will do, since any other axis
        // would change the direction of gravity seen by the first state.
        for (const int state : {0, 3}) {
            Eigen::Map<Eigen::Vector3d> position(moved.blocks[state].data());
            Eigen::Map<Eigen::Vector4d> orientation(moved.blocks[state + 1].data());
            Eigen::Map<Eigen::Vector3d> velocity(moved.blocks[state + 2].data());
            position = turn * position + shift;
            orientation = xyzw(turn * fromXyzw(orientation));
            velocity = turn * velocity;
        }
        EXPECT_TRUE(residualsOf(block, moved).isApprox(residualsOf(block, blocks), 1e-11));
    }
}

TYPED_TEST(InertialFactorTest, GravityRowsMeasureTheFirstStatesTilt) {
    std::mt19937 rng(4);
    TypeParam block = TestFixture::randomBlock(rng);
    block.gravityBasis << 1, 0, 0, 1, 0, 0;
    ParameterBlocks blocks = residual_fixtures::randomStatePair(rng, false);
    struct Case {
        double angleAboutX;
        Eigen::Vector2d gravityRows;
    };
    // After a quarter turn about x, down in the world is -y for the first state, hence (0, -1);
    // the opposite turn gives +y. The small tolerance is for the cosine of the rounded pi / 2.
    for (const Case &c : {Case{pi / 2, {0, -1}}, Case{-pi / 2, {0, 1}}, Case{0, {0, 0}}}) {
        const Eigen::Vector4d q1 = residual_fixtures::axisAngleXyzw(c.angleAboutX, Eigen::Vector3d::UnitX());
        blocks.blocks[1].assign(q1.data(), q1.data() + 4);
        const Eigen::VectorXd e = featureVector(block, blocks);
        EXPECT_LT((e.template segment<2>(TestFixture::rows.gravity) - c.gravityRows).norm(), 1e-15) << c.angleAboutX;
    }
}

TYPED_TEST(InertialFactorTest, RotationRowsVanishWhenSecondStateFollowsReference) {
    std::mt19937 rng(5);
    for (int i = 0; i < 5; ++i) {
        const TypeParam block = TestFixture::randomBlock(rng);
        ParameterBlocks blocks = residual_fixtures::randomStatePair(rng, false);
        const Eigen::Vector4d q2 = xyzw(
            fromXyzw(Eigen::Map<const Eigen::Vector4d>(blocks.blocks[1].data())) * fromXyzw(block.referenceRotation));
        // q and -q are the same rotation. A logarithm that took the long way round would read -q2
        // as a full turn and give rows of length pi instead of zero.
        for (const double sign : {1.0, -1.0}) {
            const Eigen::Vector4d signedQ2 = sign * q2;
            blocks.blocks[4].assign(signedQ2.data(), signedQ2.data() + 4);
            EXPECT_LT(featureVector(block, blocks).template segment<3>(TestFixture::rows.rotation).norm(), 1e-12);
        }
    }
}

} // namespace
