/*
 * Pins down what a newly built filter contains and where each value sits in its state: an inertial
 * part, then the trail poses of 7 values each, then optional points of 3. The tests vary the
 * parameters that add or remove blocks, and some write marker values straight into the
 * implementation's fields to read them back through the public accessors. The trail matrices are
 * checked by applying them to a ramp of indices, which reveals where each state value moves.
 */
#include "test/odometry/ekf_fixture.hpp"

#include "util/checked_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using ekf_test::Filter;
using ekf_test::kVarianceScale;
using odometry::EkfVariable;

// Relative tolerance for values that pass through one or two roundings.
::testing::AssertionResult near(double actual, double expected, double relative = 1e-12) {
    // The tolerance scales with the expected value, so an expected 0 accepts nothing but an exact
    // 0.
    if (std::abs(actual - expected) <= relative * std::abs(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " differs from " << expected;
}

TEST(EkfConstructionTest, DefaultStateAndCovariance) {
    Filter f;
    // 17 inertial values and 20 trail poses of 7 make 157.
    ASSERT_EQ(f.ekf->getStateSize(), 157);
    const Eigen::VectorXd &x = f.ekf->getState();
    Eigen::VectorXd expectedState = Eigen::VectorXd::Zero(157);
    // Index 6 is the first quaternion component and index 3 of each trail pose is its counterpart,
    // so every orientation starts as the identity and all else is zero.
    expectedState(6) = 1;
    for (int i = 0; i < 20; ++i) expectedState(17 + 7 * i + 3) = 1;
    EXPECT_EQ(x, expectedState);

    const Eigen::MatrixXd &P = f.ekf->getCovariance();
    const Eigen::VectorXd diagonal = P.diagonal();
    EXPECT_EQ(Eigen::MatrixXd(P - Eigen::MatrixXd(diagonal.asDiagonal())).cwiseAbs().maxCoeff(), 0.0);
    struct Block {
        int start, length;
        double variance;
    };
    // In order: position, velocity, orientation, gyroscope bias, accelerometer bias and time
    // shift. Together the blocks cover indices 0 to 16 without a gap.
    const Block blocks[] = {{0, 3, 2.5e-05}, {3, 3, 2500}, {6, 4, 250000}, {10, 3, 0.0025}, {13, 3, 2.5e-07},
        {16, 1, 2.5e-05}};
    for (const Block &b : blocks)
        for (int k = b.start; k < b.start + b.length; ++k) EXPECT_TRUE(near(diagonal(k), b.variance)) << k;
    for (int i = 0; i < 20; ++i) {
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(near(diagonal(17 + 7 * i + k), 2.5e+09)) << i;
        for (int k = 3; k < 7; ++k) EXPECT_TRUE(near(diagonal(17 + 7 * i + k), 2.5e+06, 1e-8)) << i;
    }
    EXPECT_TRUE(f.ekf->isPositiveSemiDefinite());
}

// A list of the wrong length is ignored as a whole, neither padded nor cut: four values give a
// zero bias just as two do. The variances are the same in every case.
TEST(EkfConstructionTest, InitialBiasesNeedExactlyThreeValues) {
    for (std::size_t count : {0u, 2u, 3u, 4u}) {
        odometry::Parameters parameters;
        parameters.odometry.initialGyroBias.assign(count, 0.0);
        parameters.odometry.initialAccBias.assign(count, 0.0);
        const double gyroValues[] = {0.01, 0.02, 0.03, 0.04}, accValues[] = {-0.1, -0.2, -0.3, -0.4};
        for (std::size_t i = 0; i < count; ++i) {
            parameters.odometry.initialGyroBias[i] = gyroValues[i];
            parameters.odometry.initialAccBias[i] = accValues[i];
        }
        Filter f(parameters);
        const Eigen::Vector3d gyro = count == 3 ? Eigen::Vector3d(0.01, 0.02, 0.03) : Eigen::Vector3d::Zero();
        const Eigen::Vector3d acc = count == 3 ? Eigen::Vector3d(-0.1, -0.2, -0.3) : Eigen::Vector3d::Zero();
        EXPECT_EQ(f.ekf->getGyroBias(), gyro) << count;
        EXPECT_EQ(f.ekf->getAccBias(), acc) << count;
        EXPECT_TRUE(near(f.ekf->getGyroBiasVariance()(0), 0.0025)) << count;
        EXPECT_TRUE(near(f.ekf->getAccBiasVariance()(2), 2.5e-07)) << count;
    }
}

TEST(EkfConstructionTest, OptionalBlocks) {
    odometry::Parameters parameters;
    parameters.odometry.initialAccTransform = {1.1, 0.9, 1.0};
    {
        // The scale list is ignored while the scale block is off.
        Filter f(parameters);
        EXPECT_EQ(f.ekf->getStateSize(), 157);
        EXPECT_EQ(f.ekf->getAccScale(), Eigen::Vector3d::Ones());
        EXPECT_EQ(f.ekf->getAccScaleVariance(), Eigen::Vector3d::Zero());
    }
    // A positive deviation switches the scale block on, which adds three states, 157 + 3 = 160.
    // The block sits before the time shift and moves it from index 16 to 19, as the variance read
    // at (19, 19) shows.
    parameters.odometry.initialAccTransformStd = 0.05;
    {
        Filter f(parameters);
        EXPECT_EQ(f.ekf->getStateSize(), 160);
        EXPECT_EQ(f.ekf->getAccScale(), Eigen::Vector3d(1.1, 0.9, 1.0));
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(near(f.ekf->getAccScaleVariance()(k), 0.0025 * kVarianceScale));
        EXPECT_TRUE(near(f.ekf->getCovariance()(19, 19), 2.5e-05));
    }
    parameters.odometry.initialAccTransform.clear();
    parameters.odometry.estimateTimeShift = false;
    {
        Filter f(parameters);
        // Dropping the time shift takes one state from the 160, and an empty scale list falls back
        // to ones.
        EXPECT_EQ(f.ekf->getStateSize(), 159);
        EXPECT_EQ(f.ekf->getAccScale(), Eigen::Vector3d::Ones());
        EXPECT_EQ(f.ekf->getTimeOffset(), 0.0);
        // An absent block has index -1, and its accessor returns a neutral value instead of
        // reading the state.
        EXPECT_EQ(f.ekf->getLayout().index(EkfVariable::SFT), -1);
    }
}

TEST(EkfConstructionTest, AccessorsReadTheirBlocks) {
    odometry::Parameters parameters;
    parameters.odometry.initialAccTransformStd = 0.05;
    parameters.odometry.statePointCount = 2;
    Filter f(parameters);
    const int n = f.ekf->getStateSize();
    // The inertial part has 17 + 3 values with the scale block, the trail 140 and the two points
    // 6.
    ASSERT_EQ(n, 20 + 140 + 6);
    // Each state entry holds its own index and each variance 1000 plus its index, so a value that
    // comes back tells which entry was read.
    for (int k = 0; k < n; ++k) {
        f.impl.x(k) = k;
        f.impl.writableCovariance()(k, k) = 1000 + k;
    }
    // Each value is written on one side of the diagonal only, so an accessor that swapped rows and
    // columns would be noticed.
    f.impl.writableCovariance()(1, 2) = -5;
    f.impl.writableCovariance()(4, 3) = -6;
    const auto seq = [](int start, int length) { return Eigen::VectorXd::LinSpaced(length, start, start + length - 1); };
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getPosition()), seq(0, 3));
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getVelocity()), seq(3, 3));
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getOrientation()), seq(6, 4));
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getGyroBias()), seq(10, 3));
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getAccBias()), seq(13, 3));
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getAccScale()), seq(16, 3));
    EXPECT_EQ(f.ekf->getTimeOffset(), 19);
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getGyroBiasVariance()), seq(1010, 3));
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getAccBiasVariance()), seq(1013, 3));
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getAccScaleVariance()), seq(1016, 3));
    EXPECT_EQ(f.ekf->getPositionCovariance()(1, 2), -5);
    EXPECT_EQ(f.ekf->getPositionCovariance()(2, 2), 1002);
    EXPECT_EQ(f.ekf->getVelocityCovariance()(1, 0), -6);
    EXPECT_EQ(f.ekf->getVelocityCovariance()(0, 0), 1003);
    EXPECT_EQ(f.ekf->getCamPoseCount(), 20);
    // Trail index -1 means the current pose, so it reads the inertial part; index 0 is the first
    // stored pose, at 20.
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getTrailPosition(-1)), seq(0, 3));
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getTrailOrientation(-1)), seq(6, 4));
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getTrailPosition(0)), seq(20, 3));
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getTrailOrientation(19)), seq(20 + 7 * 19 + 3, 4));
    EXPECT_EQ(f.ekf->getPointStateIndex(-1), -1);
    // Points follow the trail, at 20 + 140 = 160, three values apart.
    EXPECT_EQ(f.ekf->getPointStateIndex(0), 160);
    EXPECT_EQ(f.ekf->getPointStateIndex(1), 163);
    EXPECT_EQ(Eigen::VectorXd(f.ekf->getPoint(1)), seq(163, 3));
    // The velocity entries hold their indices 3, 4 and 5; the horizontal speed takes just the
    // first two, hence 5.
    EXPECT_DOUBLE_EQ(f.ekf->getSpeed(), std::sqrt(3.0 * 3 + 4 * 4 + 5 * 5));
    EXPECT_DOUBLE_EQ(f.ekf->getHorizontalSpeed(), 5.0);

    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    f.ekf->getInertialState(state, covariance);
    EXPECT_EQ(state, seq(0, 20));
    EXPECT_EQ(covariance, f.impl.P.topLeftCorner(20, 20));
    EXPECT_EQ(f.ekf->getStateCovariance(), f.impl.P);
    f.ekf->setStationary(true);
    EXPECT_TRUE(f.ekf->isStationary());
}

TEST(EkfConstructionTest, NoTimeBeforeTheFirstPrediction) {
    Filter f;
    double t = 0;
    EXPECT_FALSE(f.ekf->getTime(t));
    // The output is overwritten with -1 even though the call reports failure.
    EXPECT_EQ(t, -1.0);
    EXPECT_EQ(f.ekf->getTrailSize(), 1);
    for (int index : {0, 5, -2})
        EXPECT_THAT([&] { f.ekf->getTrailTime(index); },
            testing::ThrowsMessage<std::out_of_range>(testing::StrEq("invalid vector subscript")));
    // Index -1 asks for the filter's own time, so before there is one it ends the process, whereas
    // a bad stored index throws.
    EXPECT_DEATH(f.ekf->getTrailTime(-1), "^Vexolan ERROR: x:871\n");

    // The fields are set by hand to avoid a prediction. The current time is 10 + 2.5 = 12.5, and
    // the trail size counts the current pose besides the two stamps, giving 3.
    f.impl.timeInitialized = true;
    f.impl.timeOrigin = 10;
    f.impl.elapsedTime = 2.5;
    f.impl.trailTimeStamps = {12.0, 11.5};
    EXPECT_TRUE(f.ekf->getTime(t));
    EXPECT_EQ(t, 12.5);
    EXPECT_EQ(f.ekf->getTrailTime(-1), 12.5);
    EXPECT_EQ(f.ekf->getTrailTime(1), 11.5);
    EXPECT_EQ(f.ekf->getTrailSize(), 3);
}

// Entry k of the result is the state index whose value lands at k (-1: none).
Eigen::VectorXd sources(const Eigen::SparseMatrix<double> &A) {
    const Eigen::VectorXd ramp = Eigen::VectorXd::LinSpaced(A.cols(), 0, A.cols() - 1);
    // The shift by one separates an empty row from one that picks state 0: the empty row sums to 0
    // and yields -1, while state 0 is marked 1 and yields 0.
    const Eigen::VectorXd marked = ramp.array() + 1;
    return (A * marked).array() - 1;
}

TEST(EkfConstructionTest, AugmentationMovesTheTrailAndDropsOnePose) {
    odometry::Parameters parameters;
    parameters.odometry.statePointCount = 1;
    Filter f(parameters);
    const int N = 17, n = 160;
    ASSERT_EQ(f.impl.augmentationMatrices.size(), 20u);
    // These cases drop the first, an inner and the last trail pose.
    for (int a : {0, 2, 19}) {
        const Eigen::VectorXd from = sources(f.impl.augmentationMatrices[a]);
        for (int k = 0; k < N; ++k) EXPECT_EQ(from(k), k);
        // The current pose becomes trail pose 0.
        for (int j = 0; j < 3; ++j) EXPECT_EQ(from(N + j), j);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(from(N + 3 + j), 6 + j);
        // For a = 2, poses 0 and 1 move to places 1 and 2, the old pose 2 is overwritten, and
        // everything from pose 3 on stays put. For a = 0 nothing shifts.
        for (int i = 1; i <= a; ++i)
            for (int j = 0; j < 7; ++j) EXPECT_EQ(from(N + 7 * i + j), N + 7 * (i - 1) + j) << a;
        for (int k = N + 7 * (a + 1); k < n; ++k) EXPECT_EQ(from(k), k) << a;
        // Every row holds exactly one 1: nothing is mixed, only pose a is gone.
        EXPECT_EQ(f.impl.augmentationMatrices[a].nonZeros(), n);
    }
    // The public accessor returns the variant that drops the oldest pose.
    EXPECT_EQ(f.ekf->getAugmentationMatrix(), Eigen::MatrixXd(f.impl.augmentationMatrices[19]));

    const Eigen::VectorXd shifted = sources(f.impl.shiftMatrix);
    for (int k = 0; k < N; ++k) EXPECT_EQ(shifted(k), k);
    // The shift runs the other way: each pose takes over its successor's values, pose 0 is lost,
    // and the last place is left with empty rows.
    for (int i = 0; i < 19; ++i)
        for (int j = 0; j < 7; ++j) EXPECT_EQ(shifted(N + 7 * i + j), N + 7 * (i + 1) + j);
    for (int j = 0; j < 7; ++j) EXPECT_EQ(shifted(N + 7 * 19 + j), -1);
    for (int k = n - 3; k < n; ++k) EXPECT_EQ(shifted(k), k);

    const Eigen::MatrixXd noise(f.impl.augmentationNoise);
    // Seven entries in all, one per value of the new pose, so no other state receives noise.
    EXPECT_EQ(f.impl.augmentationNoise.nonZeros(), 7);
    for (int j = 0; j < 7; ++j) EXPECT_DOUBLE_EQ(noise(N + j, N + j), 1e-12 * kVarianceScale);
}

TEST(EkfConstructionTest, TrailOfOnePose) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 1;
    Filter f(parameters);
    ASSERT_EQ(f.ekf->getStateSize(), 24);
    const Eigen::VectorXd from = sources(f.impl.augmentationMatrices.at(0));
    for (int k = 0; k < 17; ++k) EXPECT_EQ(from(k), k);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(from(17 + j), j);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(from(20 + j), 6 + j);
    // With a single pose there is no successor to move down, so its rows are empty.
    EXPECT_EQ(Eigen::MatrixXd(f.impl.shiftMatrix).bottomRows(7).cwiseAbs().sum(), 0.0);
}

TEST(EkfConstructionTest, TransitionMatrixBeforeAnyStep) {
    Filter f;
    const Eigen::MatrixXd transition = f.ekf->getInertialTransitionMatrix();
    Eigen::MatrixXd expected = Eigen::MatrixXd::Identity(157, 157);
    // Until a prediction fills it, the inertial block is zero and not the identity, while the
    // trail part already maps onto itself.
    expected.topLeftCorner(17, 17).setZero();
    EXPECT_EQ(transition, expected);
}

} // namespace
