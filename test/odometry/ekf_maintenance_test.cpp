/*
 * Checks the filter operations that run outside prediction and measurement updates: orientation
 * from gravity, point insertion, conditioning on the oldest trail pose, bias locking,
 * normalisation and covariance repair. Tests write the state, covariance or trail time stamps
 * through the fixture's impl, call the public method and inspect the result. In the default state
 * of 157 the current pose and biases come first, and 20 trail poses of 7 entries start at 17, each
 * a position followed by a quaternion. Points, if enabled, come after the trail.
 */
#include "test/odometry/ekf_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using ekf_test::Filter;
using ekf_test::kVarianceScale;

TEST(EkfMaintenanceTest, OrientationFromGravity) {
    const double h = std::sqrt(0.5);
    struct Case {
        Eigen::Vector3d acc;
        Eigen::Vector4d q;
    };
    // Gravity along x needs a 90 degree turn, so both non-zero entries are the cosine and sine of
    // 45 degrees. (0, 3, 3) is tilted by 45 degrees about x, which gives a half angle of pi / 8.
    const Case cases[] = {
        {{0, 0, 9.81}, {1, 0, 0, 0}},
        {{9.81, 0, 0}, {h, 0, h, 0}},
        {{0, 3, 3}, {std::cos(M_PI / 8), -std::sin(M_PI / 8), 0, 0}},
    };
    for (const Case &c : cases) {
        Filter f;
        f.impl.writableCovariance()(6, 0) = f.impl.writableCovariance()(0, 6) = 7; // a cross-covariance that must survive
        f.ekf->initializeOrientation(c.acc);
        EXPECT_TRUE(f.ekf->getOrientation().isApprox(c.q, 1e-15)) << c.acc.transpose();
        // The trail poses take over the new orientation as well, not just the current one.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(f.ekf->getTrailOrientation(i), f.ekf->getOrientation());
        // R(q) maps the world's up axis onto the measured direction.
        const Eigen::Vector3d up = util::quaternionToRotationMatrix(f.ekf->getOrientation()) * Eigen::Vector3d::UnitZ();
        EXPECT_TRUE(up.isApprox(c.acc.normalized(), 1e-15));
        const double variance = 0.0316227766 * 0.0316227766 * kVarianceScale;
        // The whole 4 x 4 orientation block is replaced by a diagonal one, while its correlations
        // with other states are kept.
        EXPECT_EQ(Eigen::MatrixXd(f.impl.P.block<4, 4>(6, 6)), variance * Eigen::MatrixXd::Identity(4, 4));
        EXPECT_NEAR(variance, 0.001 * kVarianceScale, 1e-9 * kVarianceScale);
        EXPECT_EQ(f.impl.P(6, 0), 7);
        // The first trail orientation keeps a wide variance of about 10 (scaled), although its
        // mean was overwritten.
        EXPECT_EQ(f.impl.P(20, 20), 3.16227766 * 3.16227766 * kVarianceScale);
    }
}

// With gravity reversed the rotation axis is not unique. The result must still be a half turn, so
// the scalar part is 0 and the vector part has unit length.
TEST(EkfMaintenanceTest, OrientationFromGravityUpsideDown) {
    Filter f;
    f.ekf->initializeOrientation(Eigen::Vector3d(0, 0, -9.81));
    const Eigen::Vector4d q = f.ekf->getOrientation();
    EXPECT_NEAR(q(0), 0.0, 1e-15);
    EXPECT_NEAR(q.tail<3>().norm(), 1.0, 1e-15);
    EXPECT_NEAR(q(3), 0.0, 1e-15); // a horizontal axis: no rotation about the vertical
}

TEST(EkfMaintenanceTest, OrientationIgnoresAnUnusableSample) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // None of these has a usable direction: one has zero length, the others contain a NaN or an
    // infinity. The call must leave state and covariance exactly as they were.
    for (const Eigen::Vector3d &acc : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(nan, 0, 9.8),
             Eigen::Vector3d(0, std::numeric_limits<double>::infinity(), 1)}) {
        Filter f;
        const Eigen::VectorXd x0 = f.impl.x;
        const Eigen::MatrixXd P0 = f.impl.P;
        f.ekf->initializeOrientation(acc);
        EXPECT_EQ(f.impl.x, x0) << acc.transpose();
        EXPECT_EQ(f.impl.P, P0) << acc.transpose();
    }
}

TEST(EkfMaintenanceTest, PointEntersWithAWidePrior) {
    odometry::Parameters parameters;
    parameters.odometry.statePointCount = 2;
    Filter f(parameters);
    // 17 + 20 * 7 + 2 * 3 = 163, so point 1 occupies the last three entries, 160 to 162.
    ASSERT_EQ(f.ekf->getStateSize(), 163);
    // A constant fill makes each entry that was wrongly reset, or wrongly left alone, visible in
    // the loop below.
    f.impl.writableCovariance().setConstant(0.5);
    f.ekf->initializePoint(1, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(f.ekf->getPoint(1), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(f.ekf->getPoint(0), Eigen::Vector3d::Zero());
    for (int r = 0; r < 163; ++r) {
        for (int c = 0; c < 163; ++c) {
            const bool inRows = r >= 160, inCols = c >= 160;
            const double expected = inRows && inCols ? (r == c ? 100.0 * 100.0 * kVarianceScale : 0.0)
                                    : inRows || inCols ? 0.0
                                                       : 0.5;
            ASSERT_EQ(f.impl.P(r, c), expected) << r << ", " << c;
        }
    }
}

// A filter whose trail time stamps are full, with a covariance correlated everywhere.
Filter conditionableFilter(const odometry::Parameters &parameters = odometry::Parameters()) {
    // Returning the fixture by value works because impl refers to the heap object owned by ekf,
    // which does not move with the pointer.
    Filter f(parameters);
    const int n = f.ekf->getStateSize();
    Eigen::MatrixXd B = Eigen::MatrixXd::Random(n, n);
    f.impl.writableCovariance() = B * B.transpose() + Eigen::MatrixXd::Identity(n, n);
    // Newest first: 10, 9, and so on down to -9 for a trail of 20.
    for (int i = 0; i < f.ekf->getCamPoseCount(); ++i) f.impl.trailTimeStamps.push_back(10.0 - i);
    return f;
}

TEST(EkfMaintenanceTest, ConditionOnTheOldestPose) {
    odometry::Parameters parameters;
    parameters.odometry.statePointCount = 1;
    Filter f = conditionableFilter(parameters);
    const Eigen::MatrixXd P0 = f.impl.P;
    const Eigen::VectorXd x0 = f.impl.x;
    // The oldest pose lies just before the single point: it starts at 160 - 3 - 7 = 150 and has 7
    // entries.
    const int a = 160 - 3 - 7, L = 7;
    f.ekf->conditionOnLastPose();
    EXPECT_EQ(f.impl.trailTimeStamps.size(), 19u);
    // The stamp of the oldest pose, -9, is gone, so -8 is now the last.
    EXPECT_EQ(f.impl.trailTimeStamps.back(), -8.0);
    EXPECT_EQ(f.impl.x, x0);
    // The Schur complement: the covariance of the remaining states given that the oldest pose is
    // known exactly.
    const Eigen::MatrixXd expectedXX =
        P0.topLeftCorner(a, a) - P0.block(0, a, a, L) * P0.block(a, a, L, L).inverse() * P0.block(a, 0, L, a);
    EXPECT_LT((f.impl.P.topLeftCorner(a, a) - expectedXX).cwiseAbs().maxCoeff(), 1e-9 * P0.cwiseAbs().maxCoeff());
    EXPECT_EQ(f.impl.P.block(0, a, a, L).cwiseAbs().sum(), 0.0);
    EXPECT_EQ(f.impl.P.block(a, 0, L, a).cwiseAbs().sum(), 0.0);
    // The freed slot gets a wide, uncorrelated prior, so nothing of the old pose remains in its
    // covariance.
    EXPECT_EQ(Eigen::MatrixXd(f.impl.P.block(a, a, L, L)), 100.0 * 100.0 * kVarianceScale * Eigen::MatrixXd::Identity(7, 7));
    // The point block and its correlation with the oldest pose are left alone.
    EXPECT_EQ(f.impl.P.bottomRows(3), P0.bottomRows(3));
    EXPECT_EQ(f.impl.P.rightCols(3), P0.rightCols(3));

    // One stamp short now: the next call only warns.
    const Eigen::MatrixXd P1 = f.impl.P;
    testing::internal::CaptureStderr();
    f.ekf->conditionOnLastPose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
    EXPECT_EQ(f.impl.P, P1);
    EXPECT_EQ(f.impl.trailTimeStamps.size(), 19u);
}

TEST(EkfMaintenanceTest, ConditioningWithoutAFullTrailOnlyWarns) {
    Filter f;
    const Eigen::MatrixXd P0 = f.impl.P;
    testing::internal::CaptureStderr();
    f.ekf->conditionOnLastPose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
    EXPECT_EQ(f.impl.P, P0);
}

// Zeroing the rows and columns of the oldest pose leaves a 7 x 7 block that cannot be inverted.
// The call has to give up before changing anything, so all 20 time stamps stay too.
TEST(EkfMaintenanceTest, ConditioningOnASingularPoseChangesNothing) {
    Filter f = conditionableFilter();
    const int a = 150;
    f.impl.writableCovariance().block(a, 0, 7, 157).setZero();
    f.impl.writableCovariance().block(0, a, 157, 7).setZero();
    const Eigen::MatrixXd P0 = f.impl.P;
    testing::internal::CaptureStderr();
    f.ekf->conditionOnLastPose();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("skipping conditionOnLastPose"), std::string::npos);
    EXPECT_EQ(f.impl.P, P0);
    EXPECT_EQ(f.impl.trailTimeStamps.size(), 20u);
}

// The locked range is 10 to 15 for the two biases and extends to 18 when the scale block exists.
// The time offset that follows must not be locked.
TEST(EkfMaintenanceTest, LockBiasesZeroesTheirRowsAndColumns) {
    for (bool scale : {false, true}) {
        odometry::Parameters parameters;
        if (scale) parameters.odometry.initialAccTransformStd = 0.05;
        Filter f(parameters);
        const int n = f.ekf->getStateSize();
        f.impl.writableCovariance().setConstant(2.0);
        f.ekf->lockBiases();
        const int end = scale ? 19 : 16;
        int zeroRows = 0;
        for (int r = 0; r < n; ++r) {
            const bool locked = r >= 10 && r < end;
            if (f.impl.P.row(r).cwiseAbs().sum() == 0) ++zeroRows;
            for (int c = 0; c < n; ++c) {
                const bool lockedColumn = c >= 10 && c < end;
                ASSERT_EQ(f.impl.P(r, c), locked || lockedColumn ? 0.0 : 2.0) << r << ", " << c;
            }
        }
        // Six or nine rows, so no row outside the locked range was zeroed as a whole.
        EXPECT_EQ(zeroRows, scale ? 9 : 6);
    }
}

TEST(EkfMaintenanceTest, NormalizeQuaternions) {
    Filter f;
    f.impl.x.segment<4>(6) = Eigen::Vector4d(2, 0, 0, 0);
    f.impl.x.segment<4>(20) = Eigen::Vector4d(0, 3, 4, 0);
    // A zero quaternion has no direction; normalising must leave it at zero instead of dividing by
    // its norm.
    f.impl.x.segment<4>(27) = Eigen::Vector4d::Zero();
    const Eigen::MatrixXd P0 = f.impl.P;
    // With true only the current orientation is normalised; with false the trail follows, where
    // (0, 3, 4, 0) has norm 5 and becomes (0, 0.6, 0.8, 0).
    f.ekf->normalizeQuaternions(true);
    EXPECT_EQ(f.ekf->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(f.ekf->getTrailOrientation(0), Eigen::Vector4d(0, 3, 4, 0));
    f.ekf->normalizeQuaternions(false);
    EXPECT_EQ(f.ekf->getTrailOrientation(0), Eigen::Vector4d(0, 0.6, 0.8, 0));
    EXPECT_EQ(f.ekf->getTrailOrientation(1), Eigen::Vector4d::Zero());
    EXPECT_EQ(f.impl.P, P0);
}

TEST(EkfMaintenanceTest, SymmetrizeAndPositiveSemiDefinite) {
    Filter f;
    EXPECT_TRUE(f.ekf->isPositiveSemiDefinite());
    Eigen::MatrixXd B = Eigen::MatrixXd::Random(157, 157);
    f.impl.writableCovariance() = B * B.transpose();
    // Averaging with the transpose makes the matrix exactly symmetric, so symmetrizeCovariance()
    // must return it bit for bit.
    f.impl.writableCovariance() = (f.impl.P + f.impl.P.transpose()) * 0.5;
    const Eigen::MatrixXd symmetric = f.impl.P;
    f.ekf->symmetrizeCovariance();
    EXPECT_EQ(f.impl.P, symmetric);

    // Disturbing one side by 1 moves both entries to their mean, half a unit above the old value.
    f.impl.writableCovariance()(3, 5) += 1;
    f.ekf->symmetrizeCovariance();
    EXPECT_EQ(f.impl.P(3, 5), f.impl.P(5, 3));
    EXPECT_EQ(f.impl.P(3, 5), symmetric(3, 5) + 0.5);

    Filter g;
    g.impl.writableCovariance()(40, 40) = -1;
    EXPECT_FALSE(g.ekf->isPositiveSemiDefinite());
    // A zero variance still counts as semi-definite; only the negative one above is rejected.
    g.impl.writableCovariance()(40, 40) = 0;
    EXPECT_TRUE(g.ekf->isPositiveSemiDefinite());
}

} // namespace
