/*
 * Checks the unscented propagation strategy in three ways: its matrix root must reproduce the
 * covariance it came from, its step must agree with the linearised strategy, and it must leave
 * alone the moments that propagation has no business changing. The tests build Filter fixtures,
 * several of them writing the mean and covariance straight into impl, and then step through
 * predict or call the inertial strategy directly. The strategy follows from the parameters given
 * to the Filter, so the flag has to be set before construction.
 */
#include "odometry/ekf_unscented.hpp"
#include "test/odometry/ekf_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

using ekf_test::Filter;
using ekf_test::kVarianceScale;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;

odometry::Parameters unscented() {
    odometry::Parameters parameters;
    parameters.odometry.useUnscentedPropagation = true;
    return parameters;
}

// The largest entry error is measured against the largest entry of b, so the reference goes
// second: an error of 0.004 where b peaks at 4 gives 1e-3. An error in a much smaller entry barely
// shows, and an all-zero b divides by zero and fails the EXPECT_LT.
double relativeDifference(const MatrixXd &a, const MatrixXd &b) {
    return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
}

TEST(EkfUnscentedTest, RootOfSemiDefiniteCovariances) {
    Filter f(unscented());
    // The reference cast throws std::bad_cast if the fixture was built with another strategy.
    auto &ukf = dynamic_cast<odometry::UKFInertialImpl &>(*f.impl.inertial);
    const int L = ukf.L;
    std::srand(2);
    const MatrixXd B = MatrixXd::Random(L, L);
    // Rank is at most 40, so the product below is singular whenever L exceeds 40, without having
    // any zero rows.
    MatrixXd lowRank = MatrixXd::Random(L, 40);
    const MatrixXd cases[] = {
        B * B.transpose(),
        // Zero rows and columns, as after locking the biases.
        [&] {
            MatrixXd A = B * B.transpose();
            A.middleRows(10, 6).setZero();
            A.middleCols(10, 6).setZero();
            return A;
        }(),
        lowRank * lowRank.transpose(),
    };
    for (const MatrixXd &A : cases) {
        ukf.augmentedCovariance = A;
        ukf.computeRoot();
        // A covariance has many valid roots, so the product is compared and not the root itself.
        EXPECT_LT(relativeDifference(ukf.root * ukf.root.transpose(), A), 1e-12);
        EXPECT_TRUE(ukf.root.allFinite());
    }
}

// One step of either strategy from the same state with a small covariance agrees to
// first order; the linearised one is told to add no bias noise, as the unscented one adds none.
TEST(EkfUnscentedTest, AgreesWithTheLinearisedStepForASmallCovariance) {
    for (double scaleStd : {0.0, 0.05}) {
        odometry::Parameters parameters;
        parameters.odometry.initialAccTransformStd = scaleStd;
        parameters.odometry.gyroBiasNoise = 0;
        parameters.odometry.accBiasNoise = 0;
        Filter ekf(parameters);
        parameters.odometry.useUnscentedPropagation = true;
        Filter ukf(parameters);
        std::srand(3);
        const int n = ekf.ekf->getStateSize();
        const MatrixXd B = MatrixXd::Random(n, n);
        VectorXd x = ekf.impl.x;
        x.head(16) << 1, 2, 3, 0.5, -0.3, 0.2, 0.9, 0.1, -0.3, 0.2, 0.01, -0.02, 0.005, 0.03, -0.01, 0.02;
        // The four values above have norm sqrt(0.95), about 0.975, and both filters need a unit
        // quaternion to start from.
        x.segment<4>(6).normalize();
        // Only a nonzero scaleStd puts the three scale entries at 16; otherwise that index belongs
        // to other state.
        if (scaleStd > 0) x.segment<3>(16) = Vector3d(1.02, 0.99, 1.01);
        for (Filter *f : {&ekf, &ukf}) {
            f->impl.x = x;
            // B is drawn once, so both filters start from the same covariance. Its small size
            // keeps the higher-order terms, where the strategies differ, below the tolerances.
            f->impl.writableCovariance() = 1e-8 * kVarianceScale * B * B.transpose();
        }
        const Vector3d gyro(0.1, -0.05, 0.08), acc(0.4, -0.2, 9.7);
        ekf.ekf->setTime(1.0);
        ukf.ekf->setTime(1.0);
        ekf.ekf->predict(1.01, gyro, acc);
        ukf.ekf->predict(1.01, gyro, acc);
        EXPECT_LT(relativeDifference(ukf.impl.x, ekf.impl.x), 1e-8) << scaleStd;
        EXPECT_LT(relativeDifference(ukf.impl.P, ekf.impl.P), 2e-3) << scaleStd;
        EXPECT_EQ(ukf.ekf->getInertialTransitionMatrix().size(), 0);
    }
}

TEST(EkfUnscentedTest, KeepsTrailPointAndBiasMomentsAndIgnoresStationarity) {
    odometry::Parameters parameters = unscented();
    parameters.odometry.statePointCount = 2;
    Filter f(parameters);
    const int n = f.ekf->getStateSize(), N = 17;
    std::srand(4);
    const MatrixXd B = MatrixXd::Random(n, n);
    f.impl.writableCovariance() = 1e-6 * kVarianceScale * B * B.transpose();
    f.impl.x.tail(n - N).setRandom();
    // The random tail leaves the trail quaternions off unit length. They are normalised before the
    // snapshots, so x0 and P0 are exactly what propagate receives.
    f.ekf->normalizeQuaternions(false);
    const VectorXd x0 = f.impl.x;
    const MatrixXd P0 = f.impl.P;
    const Vector3d gyro(0.1, 0.2, -0.1), acc(0.2, 0.1, 9.9);
    f.impl.inertial->propagate(0.01, gyro, acc, true, f.impl.x, f.impl.writableCovariance(), f.impl.layout);
    // A stationary sample is propagated like any other.
    VectorXd x = x0;
    MatrixXd P = P0;
    // Same inputs as the first call except for the flag, so exact equality fails if the strategy
    // branches on it or carries anything over between calls.
    f.impl.inertial->propagate(0.01, gyro, acc, false, x, P, f.impl.layout);
    EXPECT_EQ(f.impl.x, x);
    EXPECT_EQ(f.impl.P, P);
    // Guards against a propagate that does nothing, which would pass the other comparisons.
    EXPECT_NE(f.ekf->getPosition(), x0.head<3>());
    EXPECT_LT(relativeDifference(f.impl.x.tail(n - N), x0.tail(n - N)), 1e-12);
    EXPECT_LT(relativeDifference(f.impl.P.bottomRightCorner(n - N, n - N), P0.bottomRightCorner(n - N, n - N)),
        1e-12);
    EXPECT_LT(relativeDifference(f.impl.P.block<6, 6>(10, 10), P0.block<6, 6>(10, 10)), 1e-12);
    // The bound is absolute because a zero bias mean would make a relative one divide by zero.
    EXPECT_LT((f.impl.x.segment<6>(10) - x0.segment<6>(10)).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_EQ(f.impl.P, f.impl.P.transpose());
}

TEST(EkfUnscentedTest, SemiDefiniteCovariancesStayFinite) {
    odometry::Parameters parameters = unscented();
    parameters.odometry.statePointCount = 2; // both slots unset: zero rows
    Filter f(parameters);
    f.ekf->initializeOrientation(Vector3d(0.3, 0.1, 9.8));
    f.ekf->setTime(0);
    f.ekf->augmentPoseTrail(-1);
    f.ekf->lockBiases();
    f.ekf->removeNewestTrailPose();
    for (int k = 1; k <= 50; ++k) {
        f.ekf->predict(0.01 * k, Vector3d(0.1, 0.2, -0.1), Vector3d(0.3, 0.1, 9.8));
        f.ekf->normalizeQuaternions(true);
    }
    EXPECT_TRUE(f.impl.x.allFinite());
    EXPECT_TRUE(f.impl.P.allFinite());
    // Locked biases get no variance back: this strategy adds no bias noise.
    EXPECT_EQ(f.ekf->getGyroBiasVariance(), Vector3d::Zero());
    EXPECT_EQ(f.ekf->getAccBiasVariance(), Vector3d::Zero());
    // These 13 rows are the last trail pose slot (7) and two state points of three entries each.
    EXPECT_TRUE(f.impl.P.bottomRows(7 + 6).isZero(0));
    EXPECT_GT(f.ekf->getVelocityCovariance().trace(), 0);
}

TEST(EkfUnscentedTest, RestingVelocityUncertaintyMatchesTheLinearisedStrategy) {
    // Sigma points spread from the scaled covariance would leave the unit quaternion
    // sphere and inflate the vertical velocity variance a hundredfold within a second.
    odometry::Parameters parameters;
    Filter ekf(parameters), ukf(unscented());
    const Vector3d acc(0, 0, parameters.odometry.gravity);
    for (Filter *f : {&ekf, &ukf}) {
        f->ekf->initializeOrientation(acc);
        for (int k = 0; k <= 100; ++k) {
            f->ekf->predict(0.01 * k, Vector3d::Zero(), acc);
            f->ekf->normalizeQuaternions(true);
        }
    }
    const Eigen::Matrix3d expected = ekf.ekf->getVelocityCovariance();
    const Eigen::Matrix3d actual = ukf.ekf->getVelocityCovariance();
    for (int i = 0; i < 3; ++i) {
        // Within a factor of 1.2 either way: an expected 0.12 admits 0.1 to 0.144.
        EXPECT_GT(actual(i, i), expected(i, i) / 1.2) << i;
        EXPECT_LT(actual(i, i), expected(i, i) * 1.2) << i;
    }
}

} // namespace
