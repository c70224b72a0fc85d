/*
 * Checks the weights and frames used by pose optimisation against closed-form values and defining
 * properties. The main subject turns an 18-float uncertainty, an orientation covariance followed
 * by a position covariance, into a 6 x 6 square-root information matrix whose blocks come in the
 * opposite order. Its tests cover plain, random and degenerate covariances. The others check a
 * rotation that puts an observation ray on the z axis, with its inverse depth, and a basis
 * perpendicular to gravity.
 */
#include "slam/pose_link_weight.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <limits>
#include <random>
#include <vector>

namespace {

// The orientation block fills floats 0 to 8 and the position block 9 to 17, each column by column.
// In the resulting W the position block is top left and the orientation block bottom right, so the
// two are easily swapped.
std::vector<float> uncertainty(const Eigen::Matrix3f &orientation, const Eigen::Matrix3f &position) {
    std::vector<float> u(18);
    Eigen::Map<Eigen::Matrix3f>(u.data()) = orientation;
    Eigen::Map<Eigen::Matrix3f>(u.data() + 9) = position;
    return u;
}

// A position covariance of 1 cm² per axis weighs 2.5 per metre at the default
// scale and 0.5 in a fixed map (scale times 0.2).
TEST(PoseLinkSqrtInformationTest, CovarianceGivesInverseStandardDeviation) {
    const auto u = uncertainty(Eigen::Matrix3f::Identity() * 0.04f, Eigen::Matrix3f::Identity() * 0.01f);
    struct Case {
        float s, expectedPosition;
    };
    for (const Case c : {Case{0.25f, 2.5f}, Case{0.25f * 0.2f, 0.5f}}) {
        const Eigen::Matrix<float, 6, 6> W = slam::poseLinkSqrtInformation(u.data(), c.s, 0.1f);
        // For the first case this is s / sqrt(0.01) = 0.25 / 0.1 = 2.5.
        EXPECT_TRUE(W.topLeftCorner(3, 3).isApprox(c.expectedPosition * Eigen::Matrix3f::Identity(), 1e-6f)) << W;
        // sqrt(t² / ‖0.04 I‖) = 0.1 / sqrt(0.04 sqrt(3)).
        const float orientation = 0.1f / std::sqrt(0.04f * std::sqrt(3.0f));
        // The expected value is about 0.38 in both cases: s scales the position block alone, and
        // the orientation weight follows from the third argument and the norm of its covariance.
        EXPECT_TRUE(W.bottomRightCorner(3, 3).isApprox(orientation * Eigen::Matrix3f::Identity(), 1e-6f)) << W;
        EXPECT_TRUE(W.topRightCorner(3, 3).isZero());
        EXPECT_TRUE(W.bottomLeftCorner(3, 3).isZero());
    }
}

// WᵀW is the inverse of the scaled covariance, and W is lower triangular so that
// zeroing its row 2 leaves no weight on the height.
TEST(PoseLinkSqrtInformationTest, SquareIsTheInverseCovariance) {
    std::mt19937 rng(4);
    std::normal_distribution<float> normal;
    for (int trial = 0; trial < 5; ++trial) {
        Eigen::Matrix3f A;
        for (int i = 0; i < 9; ++i) A.data()[i] = normal(rng);
        const Eigen::Matrix3f covariance = 0.01f * (A * A.transpose() + 0.1f * Eigen::Matrix3f::Identity());
        const auto u = uncertainty(Eigen::Matrix3f::Identity(), covariance);
        const float s = 0.25f;
        const Eigen::Matrix3f Wp = slam::poseLinkSqrtInformation(u.data(), s, 0.1f).topLeftCorner<3, 3>();
        // Dividing the covariance by s² multiplies its inverse by s², which matches a W scaled by
        // s. The reference inverse is taken in double, so the tolerance mainly covers the error of
        // the float result.
        const Eigen::Matrix3d information = (covariance.cast<double>() / (double(s) * s)).inverse();
        EXPECT_TRUE((Wp.transpose() * Wp).cast<double>().isApprox(information, 1e-4)) << trial;
        // Column 2 carries the height. With zeros above the diagonal it enters through row 2
        // alone.
        EXPECT_FLOAT_EQ(Wp(0, 2), 0);
        EXPECT_FLOAT_EQ(Wp(1, 2), 0);
    }
}

// An infinite variance weighs nothing; zero or NaN blocks give zero rows; the
// other block keeps its weight and nothing is NaN.
TEST(PoseLinkSqrtInformationTest, DegenerateBlocksWeighNothing) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Eigen::Matrix3f good = Eigen::Matrix3f::Identity() * 0.01f;
    struct Case {
        Eigen::Matrix3f orientation, position;
        bool orientationWeighted, positionWeighted;
    };
    // Infinity times the identity also puts NaN off the diagonal, because 0 * inf is NaN. The
    // diagonal (1, -1, 1) is finite but has a negative variance, so it is no covariance and has no
    // real square root.
    const std::vector<Case> cases{
        {Eigen::Matrix3f::Identity() * inf, good, false, true},
        {Eigen::Matrix3f::Zero(), good, false, true},
        {good, Eigen::Matrix3f::Zero(), true, false},
        {good, Eigen::Matrix3f::Identity() * nan, true, false},
        {good, Eigen::Vector3f(1, -1, 1).asDiagonal(), true, false},
        {Eigen::Matrix3f::Zero(), Eigen::Matrix3f::Zero(), false, false},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto u = uncertainty(cases[k].orientation, cases[k].position);
        const Eigen::Matrix<float, 6, 6> W = slam::poseLinkSqrtInformation(u.data(), 0.25f, 0.1f);
        // Checked for the whole matrix, since a NaN from one block must not spread into the other
        // one.
        EXPECT_TRUE(W.allFinite()) << k;
        EXPECT_EQ(W.bottomRightCorner(3, 3).isZero(), !cases[k].orientationWeighted) << k;
        EXPECT_EQ(W.topLeftCorner(3, 3).isZero(), !cases[k].positionWeighted) << k;
    }
}

TEST(DepthObservationFrameTest, TurnsTheRayOntoTheZAxis) {
    // The directions include the axis itself and one barely off it, where an axis of rotation
    // computed from the ray is undefined or poorly determined.
    for (const Eigen::Vector2f &n : {Eigen::Vector2f(0, 0), Eigen::Vector2f(0.3f, -0.2f), Eigen::Vector2f(-1.5f, 2.0f),
             Eigen::Vector2f(0.0004f, 0)}) {
        Eigen::Matrix3f R;
        float inverseDepth = 0;
        slam::depthObservationFrame(n, 4.0f, 0.1f, R, inverseDepth);
        const Eigen::Vector3f turned = R * Eigen::Vector3f(n.x(), n.y(), 1).normalized();
        EXPECT_NEAR(turned.head<2>().norm(), 0, 1e-3) << n.transpose();
        // Needed next to the norm check, which a ray turned onto the negative z axis would pass
        // too.
        EXPECT_GT(turned.z(), 0);
        EXPECT_TRUE((R * R.transpose()).isApprox(Eigen::Matrix3f::Identity(), 1e-5f));
        EXPECT_FLOAT_EQ(inverseDepth, 0.25f);
    }
    Eigen::Matrix3f R;
    float inverseDepth = 0;
    // A distance of 0.01 is below the minimum of 0.1, so the minimum is used and the inverse is 1
    // / 0.1 = 10 rather than 100. A ray already on the z axis needs no turning, which gives
    // exactly the identity.
    slam::depthObservationFrame(Eigen::Vector2f(0, 0), 0.01f, 0.1f, R, inverseDepth);
    EXPECT_FLOAT_EQ(inverseDepth, 10.0f);
    EXPECT_EQ(R, Eigen::Matrix3f::Identity());
}

TEST(PerpendicularBasisTest, PerpendicularToGravityAndEachOther) {
    // Gravity along z and along x are both included, because a basis built from one fixed helper
    // axis breaks down when gravity is parallel to that axis.
    for (const Eigen::Vector3f &g : {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0.1f, -0.2f, 0.97f).normalized(),
             Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(-0.5f, 0.8f, 0.3f).normalized()}) {
        Eigen::Vector3f u, v;
        slam::perpendicularBasis(g, u, v);
        EXPECT_NEAR(u.norm(), 1, 1e-6f);
        EXPECT_NEAR(v.norm(), 1, 1e-6f);
        EXPECT_NEAR(u.dot(g), 0, 1e-6f);
        EXPECT_NEAR(v.dot(g), 0, 1e-6f);
        EXPECT_NEAR(u.dot(v), 0, 1e-6f);
    }
}

} // namespace
