#include "test/odometry/ekf_fixture.hpp"
#include "test/support/jacobian_check.hpp"
#include "odometry/visual_stationarity.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

using ekf_test::Filter;
using ekf_test::kVarianceScale;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using odometry::TrailPoseMeasurement;

// Posterior variance and mean factor of a scalar prior variance p measured with noise r.
double posteriorVariance(double p, double r) { return p * r / (p + r); }
double gain(double p, double r) { return p / (p + r); }

// The short-form covariance step loses digits to cancellation when the measurement is
// much tighter than the prior, so posterior variances compare to a few digits less.
::testing::AssertionResult near(double actual, double expected, double relative = 1e-12) {
    if (std::abs(actual - expected) <= relative * std::abs(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " differs from " << expected;
}

TEST(EkfTypedUpdateTest, VelocityUsesTheScaledVariance) {
    Filter f;
    f.impl.x.segment<4>(6) = Eigen::Vector4d(0, 2, 0, 0);
    f.impl.x.segment<4>(20) = Eigen::Vector4d(0, 2, 0, 0);
    f.ekf->velocityUpdate(Eigen::Vector3d(1, 2, 3), 1e-07);
    // Only the current orientation is normalised by the linear updates.
    EXPECT_EQ(f.ekf->getOrientation(), Eigen::Vector4d(0, 1, 0, 0));
    EXPECT_EQ(f.ekf->getTrailOrientation(0), Eigen::Vector4d(0, 2, 0, 0));
    const double p = 2500, r = 1e-07 * kVarianceScale;
    EXPECT_TRUE(near(r, 0.025));
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(near(f.impl.P(3 + k, 3 + k), posteriorVariance(p, r), 1e-9)) << k;
        EXPECT_TRUE(near(f.impl.x(3 + k), gain(p, r) * (k + 1))) << k;
    }
    EXPECT_EQ(f.ekf->getPosition(), Eigen::Vector3d::Zero());
}

TEST(EkfTypedUpdateTest, AltitudeTakesAStandardDeviation) {
    for (int trailIndex : {-1, 2}) {
        Filter f;
        const int index = trailIndex < 0 ? 2 : 17 + 7 * trailIndex + 2;
        const double p = f.impl.P(index, index), r = 0.01 * 0.01 * kVarianceScale;
        EXPECT_TRUE(near(r, 25));
        const VectorXd x0 = f.impl.x;
        f.ekf->altitudeUpdate(12.5f, 0.01, trailIndex);
        EXPECT_TRUE(near(f.impl.P(index, index), posteriorVariance(p, r), 1e-6)) << trailIndex;
        EXPECT_TRUE(near(f.impl.x(index), gain(p, r) * 12.5)) << trailIndex;
        VectorXd changed = f.impl.x - x0;
        changed(index) = 0;
        EXPECT_EQ(changed.cwiseAbs().maxCoeff(), 0.0) << trailIndex;
    }
}

TEST(EkfTypedUpdateTest, PositionWithCovarianceOrVariance) {
    Filter f, g;
    Eigen::Matrix3d C = Eigen::Matrix3d::Identity() * 4.0;
    C(0, 1) = C(1, 0) = 1.0;
    f.ekf->positionUpdate(Eigen::Vector3d(1, 2, 3), C, 0);
    const double p = 100.0 * 100.0 * kVarianceScale;
    const Eigen::Matrix3d expected = p * Eigen::Matrix3d::Identity() -
        p * p * (p * Eigen::Matrix3d::Identity() + kVarianceScale * C).inverse();
    EXPECT_TRUE((f.impl.P.block<3, 3>(17, 17).isApprox(expected, 1e-9)));
    EXPECT_EQ(f.impl.P, f.impl.P.transpose());
    g.ekf->positionUpdate(Eigen::Vector3d(1, 2, 3), 4.0, -1);
    EXPECT_TRUE(near(g.impl.P(1, 1), posteriorVariance(2.5e-05, 4.0 * kVarianceScale)));
}

TEST(EkfTypedUpdateTest, OrientationSignIsAlignedWithTheState) {
    Filter f;
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, 0.2, 0.3).normalized();
    f.impl.x.segment<4>(6) = q;
    f.ekf->orientationUpdate(-q, 1e-3);
    EXPECT_TRUE(f.ekf->getOrientation().isApprox(q, 1e-15));

    // Equally far from m and -m: -m is used.
    Filter g;
    g.ekf->orientationUpdate(Eigen::Vector4d(0, 1, 0, 0), 1e-3);
    EXPECT_LT(g.ekf->getOrientation()(1), -0.5);
    EXPECT_NEAR(g.ekf->getOrientation().norm(), 1.0, 1e-15);
}

TEST(EkfTypedUpdateTest, HorizontalSpeedPullsAlongTheVelocity) {
    Filter f;
    f.impl.x.segment<3>(3) = Eigen::Vector3d(3, 4, 0);
    f.ekf->horizontalSpeedUpdate(0, 1e-4);
    const Eigen::Vector3d v = f.ekf->getVelocity();
    EXPECT_LT(v.head<2>().norm(), 0.1);
    EXPECT_NEAR(v(0) * 0.8 - v(1) * 0.6, 0.0, 1e-15);
    EXPECT_GT(v(0), 0);
    EXPECT_EQ(v(2), 0.0);

    Filter still;
    still.impl.x(5) = 2; // vertical motion only
    const VectorXd x0 = still.impl.x;
    const MatrixXd P0 = still.impl.P;
    still.ekf->horizontalSpeedUpdate(1, 1e-4);
    EXPECT_EQ(still.impl.x, x0);
    EXPECT_EQ(still.impl.P, P0);
}

TEST(EkfTypedUpdateTest, NegativeVarianceChangesNothing) {
    const std::vector<std::function<void(odometry::EKF &)>> updates = {
        [](odometry::EKF &e) { e.velocityUpdate(Eigen::Vector3d(1, 2, 3), -1); },
        [](odometry::EKF &e) { e.gyroBiasUpdate(Eigen::Vector3d(1, 2, 3), -1); },
        [](odometry::EKF &e) { e.positionUpdate(Eigen::Vector3d(1, 2, 3), -1.0, -1); },
        [](odometry::EKF &e) { e.orientationUpdate(Eigen::Vector4d(0, 1, 0, 0), -1); },
        [](odometry::EKF &e) { e.horizontalSpeedUpdate(0, -1); },
    };
    for (std::size_t i = 0; i < updates.size(); ++i) {
        Filter f;
        f.impl.x.segment<3>(3) = Eigen::Vector3d(3, 4, 0);
        f.impl.x.segment<4>(20) = Eigen::Vector4d(2, 0, 0, 0); // an update would normalise it
        f.impl.writableCovariance().block<4, 4>(6, 6) = 1e-3 * kVarianceScale * Eigen::Matrix4d::Identity(); // as when initialised
        f.impl.writableCovariance()(0, 1) += 1e-9; // symmetrising would change it
        const VectorXd x0 = f.impl.x;
        const MatrixXd P0 = f.impl.P;
        updates[i](*f.ekf);
        EXPECT_EQ(f.impl.x, x0) << i;
        EXPECT_EQ(f.impl.P, P0) << i;
    }
}

TEST(EkfTypedUpdateTest, StartUpZeroVelocityPrior) {
    Filter f;
    const double p = 2500;
    const auto velocityVariance = [&] { return f.impl.P(3, 3); };
    f.ekf->initialZeroVelocityUpdate();
    EXPECT_TRUE(near(velocityVariance(), posteriorVariance(p, 1e-4 * kVarianceScale)));
    EXPECT_EQ(f.impl.lastInitialZeroVelocityTime, 0.0);

    double before = velocityVariance();
    f.impl.elapsedTime = 0.05;
    f.ekf->initialZeroVelocityUpdate();
    EXPECT_EQ(velocityVariance(), before);

    f.impl.elapsedTime = 2.0;
    f.ekf->initialZeroVelocityUpdate();
    EXPECT_TRUE(near(velocityVariance(), posteriorVariance(before, 1e-4 * std::exp(1.0) * kVarianceScale)));
    EXPECT_EQ(f.impl.lastInitialZeroVelocityTime, 2.0);

    before = velocityVariance();
    f.impl.elapsedTime = 2.2;
    f.ekf->initialZeroVelocityUpdate();
    EXPECT_EQ(velocityVariance(), before);

    Filter g;
    g.ekf->zeroVelocityUpdate(1.0);
    EXPECT_TRUE(g.impl.zeroVelocityApplied);
    before = g.impl.P(3, 3);
    g.ekf->initialZeroVelocityUpdate();
    EXPECT_EQ(g.impl.P(3, 3), before);
    EXPECT_EQ(g.impl.lastInitialZeroVelocityTime, -1.0);
}

TEST(EkfTypedUpdateTest, GyroBias) {
    Filter f;
    f.ekf->gyroBiasUpdate(Eigen::Vector3d(0.01, 0.02, 0.03), 1e-8);
    const double p = 0.0025, r = 1e-8 * kVarianceScale;
    EXPECT_TRUE(near(f.impl.x(11), gain(p, r) * 0.02));
    EXPECT_TRUE(near(f.impl.P(12, 12), posteriorVariance(p, r)));
}

TrailPoseMeasurement measurement(double x, const Eigen::Vector4d &q, int trailIndex) {
    return {Eigen::Vector3d(x, 2 * x, 0), q, trailIndex};
}

TEST(EkfTypedUpdateTest, PoseTrail) {
    const Eigen::Vector4d q = Eigen::Vector4d(0.5, 0.5, 0.5, 0.5);
    Filter f;
    f.ekf->poseTrailUpdate({measurement(1, q, 0), measurement(3, q, 1)}, 1e-6, false);
    EXPECT_NEAR(f.impl.x(17), 1, 1e-9);
    EXPECT_NEAR(f.impl.x(24 + 1), 6, 1e-9);
    for (int i : {-1, 0, 1}) EXPECT_EQ(f.ekf->getTrailOrientation(i), Eigen::Vector4d(1, 0, 0, 0)) << i;

    // With orientation, -q and q measure the same rotation.
    Filter g;
    g.ekf->poseTrailUpdate({measurement(3, -q, 1)}, 1e-6, true);
    EXPECT_TRUE(g.ekf->getTrailOrientation(1).isApprox(q, 1e-6)) << g.ekf->getTrailOrientation(1).transpose();

    Filter h;
    const MatrixXd P0 = h.impl.P;
    h.ekf->poseTrailUpdate({}, 1e-6, true);
    h.ekf->relativePoseTrailUpdate({measurement(1, q, 0)}, 1e-6, true);
    EXPECT_EQ(h.impl.P, P0);
}

TEST(EkfTypedUpdateTest, RelativePoseTrailMeasuresDifferences) {
    Filter f;
    f.impl.x.segment<3>(17) = Eigen::Vector3d(10, 0, 0);
    f.impl.x.segment<3>(24) = Eigen::Vector3d(10, 0, 0);
    f.ekf->relativePoseTrailUpdate({measurement(0, Eigen::Vector4d(1, 0, 0, 0), 0),
                                       measurement(1, Eigen::Vector4d(1, 0, 0, 0), 1)},
        1e-6, true);
    const Eigen::Vector3d p0 = f.ekf->getTrailPosition(0), p1 = f.ekf->getTrailPosition(1);
    EXPECT_TRUE((p1 - p0).isApprox(Eigen::Vector3d(1, 2, 0), 1e-6));
    // Equal priors: the common translation is unobserved and stays where it was.
    EXPECT_TRUE(((p0 + p1) / 2).isApprox(Eigen::Vector3d(10, 0, 0), 1e-9)) << ((p0 + p1) / 2).transpose();
}

TEST(EkfTypedUpdateTest, GravityUpdate) {
    Filter f;
    const double g = f.impl.parameters.gravity;
    const VectorXd x0 = f.impl.x;
    f.impl.gravityUpdate(Eigen::Vector3d(0, 0, g), 1e-7);
    EXPECT_EQ(f.impl.x, x0);
    EXPECT_LT(f.impl.P(7, 7), 250000);

    // A tilted mean turns the orientation towards it.
    Filter tilted;
    tilted.impl.writableCovariance().block<4, 4>(6, 6) = 1e-3 * kVarianceScale * Eigen::Matrix4d::Identity();
    const Eigen::Vector3d acc = Eigen::Vector3d(0.5, 0, 1).normalized() * g;
    odometry::GravityJacobian H;
    const double before = odometry::gravityMeasurement(tilted.impl.x, tilted.impl.layout, acc, g, H).norm();
    tilted.impl.gravityUpdate(acc, 1e-7);
    tilted.ekf->normalizeQuaternions(false);
    const double after = odometry::gravityMeasurement(tilted.impl.x, tilted.impl.layout, acc, g, H).norm();
    EXPECT_LT(after, 0.05 * before);
}

TEST(EkfTypedUpdateTest, MeasurementJacobians) {
    for (bool scale : {false, true}) {
        odometry::Parameters parameters;
        if (scale) parameters.odometry.initialAccTransformStd = 0.05;
        Filter f(parameters);
        VectorXd x = f.impl.x;
        x.segment<4>(6) = Eigen::Vector4d(0.7, 0.2, -0.3, 0.4);
        x.segment<3>(13) = Eigen::Vector3d(0.1, -0.2, 0.05);
        if (scale) x.segment<3>(16) = Eigen::Vector3d(1.1, 0.9, 1.05);
        const Eigen::Vector3d acc(0.5, -1, 9.5);
        odometry::GravityJacobian H;
        odometry::gravityMeasurement(x, f.impl.layout, acc, 9.819, H);
        const int width = scale ? 19 : 16;
        ASSERT_EQ(H.cols(), width);
        const auto model = [&](const VectorXd &head) {
            VectorXd full = x;
            full.head(width) = head;
            odometry::GravityJacobian unused;
            return VectorXd(odometry::gravityMeasurement(full, f.impl.layout, acc, 9.819, unused));
        };
        EXPECT_TRUE(test_support::jacobianMatches(MatrixXd(H), model, x.head(width))) << scale;
    }

    VectorXd x = VectorXd::Zero(17);
    x.segment<3>(3) = Eigen::Vector3d(0.3, -1.2, 0.7);
    Eigen::Matrix<double, 1, 5> H;
    EXPECT_DOUBLE_EQ(odometry::horizontalSpeedMeasurement(x, H), std::hypot(0.3, 1.2));
    const auto speed = [&](const VectorXd &head) {
        VectorXd full = x;
        full.head(5) = head;
        Eigen::Matrix<double, 1, 5> unused;
        return VectorXd::Constant(1, odometry::horizontalSpeedMeasurement(full, unused));
    };
    EXPECT_TRUE(test_support::jacobianMatches(MatrixXd(H), speed, x.head(5)));
}

// A covariance in which every entry correlates with every other, as propagation
// leaves it after a while: the orientation with the velocity above all.
MatrixXd denseCovariance(Eigen::Index n) {
    MatrixXd M = MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n; ++j) M(i, j) = std::sin(1.0 + 3.0 * i + 7.0 * j);
    }
    return (M * M.transpose() + MatrixXd::Identity(n, n)) * 1e-4 * kVarianceScale;
}

// The filter's quaternion of a rig turned by yaw, pitch and roll (radians): it maps
// world into the IMU, the inverse of that IMU-to-world rotation.
Eigen::Vector4d turned(double yaw, double pitch, double roll) {
    const Eigen::Quaterniond q = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
        Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX());
    const Eigen::Quaterniond inverse = q.conjugate();
    return Eigen::Vector4d(inverse.w(), inverse.x(), inverse.y(), inverse.z());
}

// Unit direction of a turn about the world vertical, for a quaternion of the filter.
Eigen::Vector4d headingDirection(const Eigen::Vector4d &q) {
    return Eigen::Vector4d(-q(3), q(2), -q(1), q(0)).normalized();
}

// A filter with a dense covariance, a small velocity left by the prediction at rest,
// and every pose (the current one and the trail's) turned its own way.
void restWithTurnedPoses(Filter &f, std::vector<int> &orientationIndices) {
    const Eigen::Index n = f.impl.P.rows();
    f.impl.writableCovariance() = denseCovariance(n);
    f.impl.x.segment<3>(3) = Eigen::Vector3d(1e-4, -2e-4, 5e-5);
    orientationIndices.assign(1, f.impl.layout.orientationIndex(-1));
    for (int i = 0; i < f.impl.camPoseCount; ++i) orientationIndices.push_back(f.impl.layout.orientationIndex(i));
    for (std::size_t b = 0; b < orientationIndices.size(); ++b)
        f.impl.x.segment<4>(orientationIndices[b]) = turned(0.3 + 0.2 * b, 0.05 - 0.01 * b, -0.04 + 0.02 * b);
}

// A rig at rest: zero velocity as a heading-free zero-velocity update, and the
// gyroscope reading corrects the gyroscope bias and nothing else, however strongly
// the rest correlates with it; the covariance stays a valid one.
TEST(EkfTypedUpdateTest, AStationaryRigsGyroscopeReadingCorrectsOnlyTheBias) {
    Filter f, velocityOnly;
    const Eigen::Index n = f.impl.P.rows();
    f.impl.writableCovariance() = denseCovariance(n);
    f.impl.x.segment<3>(3) = Eigen::Vector3d(0.01, -0.02, 0.005);
    velocityOnly.impl.writableCovariance() = f.impl.P;
    velocityOnly.impl.x = f.impl.x;
    const double rv = 1e-8, rb = 1e-5;
    const Eigen::Vector3d gyroscope(0.001, -0.002, 0.0005);
    f.ekf->stationaryRigUpdate(gyroscope, rv, rb, true);
    // A bias variance of 0 applies the velocity part alone.
    velocityOnly.ekf->stationaryRigUpdate(gyroscope, rv, 0, true);

    const VectorXd &x = f.impl.x;
    const MatrixXd &P = f.impl.P;
    const VectorXd &x0 = velocityOnly.impl.x;
    const MatrixXd &P0 = velocityOnly.impl.P;
    // Everything but the bias is where the zero-velocity part left it.
    EXPECT_EQ(x.head(10), x0.head(10));
    EXPECT_EQ(x.tail(n - 13), x0.tail(n - 13));
    EXPECT_EQ(P.topLeftCorner(10, 10), P0.topLeftCorner(10, 10));
    EXPECT_EQ(P.bottomRightCorner(n - 13, n - 13), P0.bottomRightCorner(n - 13, n - 13));
    // The bias's own posterior is the full Kalman one.
    const Eigen::Matrix3d Pbb = P0.block<3, 3>(10, 10);
    const Eigen::Matrix3d Rb = rb * kVarianceScale * Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d expected = Pbb - Pbb * (Pbb + Rb).inverse() * Pbb;
    EXPECT_LT((P.block<3, 3>(10, 10) - expected).norm(), 1e-6 * expected.norm());
    EXPECT_NE(x.segment<3>(10), x0.segment<3>(10));
    EXPECT_LT((P - P.transpose()).norm(), 1e-9 * P.norm());
    EXPECT_TRUE(f.ekf->isPositiveSemiDefinite());
    EXPECT_TRUE(f.impl.zeroVelocityApplied);
    EXPECT_TRUE(velocityOnly.impl.zeroVelocityApplied);
}

// Heading is unobservable at rest: a zero-velocity measurement corrects the
// velocity (and through it the tilt) but leaves the heading of the current pose
// and of every trail pose where it was, with its variance and the correlations
// of the headings among themselves, even where the covariance ties the velocity
// to the orientation. The plain velocity update on the same filter does turn
// the heading, which is why the stationary rig does not use it.
TEST(EkfTypedUpdateTest, AZeroVelocityUpdateAtRestLeavesEveryHeadingAndItsVariance) {
    Filter f, plain;
    ASSERT_GT(f.impl.camPoseCount, 1);
    std::vector<int> indices;
    restWithTurnedPoses(f, indices);
    plain.impl.writableCovariance() = f.impl.P;
    plain.impl.x = f.impl.x;

    // The world-frame rotation from q to r has its axis along the result; its z
    // entry is half the sine of the turn about the vertical.
    const auto turn = [](const Eigen::Vector4d &q, const Eigen::Vector4d &r) -> Eigen::Vector3d {
        const Eigen::Quaterniond a(q(0), q(1), q(2), q(3)), b(r(0), r(1), r(2), r(3));
        return (a.conjugate() * b).vec();
    };
    const VectorXd x0 = f.impl.x;
    const MatrixXd P0 = f.impl.P;
    const double rv = 1e-9 / 0.05;

    // Whether or not the IMU confirms the rest, and so whether or not the gain takes the headings as known.
    for (const auto &[rb, restConfirmed] : {std::pair(0.0, true), std::pair(1e-5, true), std::pair(0.0, false),
             std::pair(1e-5, false)}) {
        SCOPED_TRACE(testing::Message() << rb << (restConfirmed ? " confirmed" : " unconfirmed"));
        f.impl.x = x0;
        f.impl.writableCovariance() = P0;
        f.ekf->stationaryRigUpdate(Eigen::Vector3d(0.001, -0.002, 0.0005), rv, rb, restConfirmed);
        const VectorXd &x = f.impl.x;
        const MatrixXd &P = f.impl.P;
        for (std::size_t a = 0; a < indices.size(); ++a) {
            const Eigen::Vector4d u = headingDirection(x0.segment<4>(indices[a]));
            EXPECT_LT(std::abs(turn(x0.segment<4>(indices[a]), x.segment<4>(indices[a])).z()), 1e-14) << a;
            for (std::size_t b = 0; b < indices.size(); ++b) {
                const Eigen::Vector4d v = headingDirection(x0.segment<4>(indices[b]));
                const double before = u.dot(P0.block<4, 4>(indices[a], indices[b]) * v);
                const double after = u.dot(P.block<4, 4>(indices[a], indices[b]) * v);
                EXPECT_NEAR(after, before, 1e-9 * P0(indices[0], indices[0])) << a << " " << b;
            }
        }
        // The velocity is still measured: pulled to nearly zero, its variance to nearly the measurement's.
        EXPECT_LT(x.segment<3>(3).norm(), 1e-3 * x0.segment<3>(3).norm());
        for (int k = 0; k < 3; ++k) EXPECT_LT(P(3 + k, 3 + k), 2 * rv * kVarianceScale) << k;
        // The orientation still takes what the velocity says of the tilt.
        EXPECT_NE(x.segment<4>(6), x0.segment<4>(6));
        EXPECT_LT((P - P.transpose()).norm(), 1e-12 * P.norm());
        EXPECT_TRUE(f.ekf->isPositiveSemiDefinite());
    }

    plain.ekf->zeroVelocityUpdate(rv);
    EXPECT_GT(std::abs(turn(x0.segment<4>(6), plain.impl.x.segment<4>(6)).z()), 1e-6);
    const Eigen::Vector4d u = headingDirection(x0.segment<4>(6));
    EXPECT_LT(u.dot(plain.impl.P.block<4, 4>(6, 6) * u), 0.9 * u.dot(P0.block<4, 4>(6, 6) * u));
}

// The heading takes no share of the velocity at rest: the prediction ties them
// only through the horizontal specific force that a wrong tilt makes, and a
// heading that no rest lowers would otherwise explain ever more of each velocity
// and leave the tilt and the gyroscope bias across gravity to learn only the
// rest. So the stationary rig corrects every other entry as the plain zero
// velocity does on the covariance conditioned on every heading, where the
// headings are known exactly.
TEST(EkfTypedUpdateTest, AZeroVelocityAtRestCorrectsAsIfEveryHeadingWereKnown) {
    Filter f, known;
    std::vector<int> indices;
    restWithTurnedPoses(f, indices);
    const Eigen::Index n = f.impl.P.rows(), blocks = static_cast<Eigen::Index>(indices.size());
    // The headings' correlation with the velocity, as a wrong tilt leaves it.
    MatrixXd U = MatrixXd::Zero(n, blocks);
    for (Eigen::Index b = 0; b < blocks; ++b)
        U.block<4, 1>(indices[b], b) = headingDirection(f.impl.x.segment<4>(indices[b]));
    const MatrixXd P = f.impl.P;
    const MatrixXd PU = P * U;
    known.impl.x = f.impl.x;
    const MatrixXd explained = PU * (U.transpose() * PU).ldlt().solve(PU.transpose());
    known.impl.writableCovariance() = P - explained;
    // The headings explain a good share of the velocity's variance.
    ASSERT_GT(explained.block(3, 3, 3, 3).trace(), 0.1 * P.block(3, 3, 3, 3).trace());

    const VectorXd x0 = f.impl.x;
    const double rv = 1e-9 / 0.05;
    f.ekf->stationaryRigUpdate(Eigen::Vector3d::Zero(), rv, 0, true);
    known.ekf->zeroVelocityUpdate(rv);
    const VectorXd correction = f.impl.x - x0, knownCorrection = known.impl.x - x0;
    EXPECT_LT((correction - knownCorrection).norm(), 1e-9 * knownCorrection.norm());
    EXPECT_GT(correction.segment<4>(6).norm(), 1e-3 * correction.segment<3>(3).norm());
    EXPECT_TRUE(f.ekf->isPositiveSemiDefinite());

    // A rest that the IMU does not confirm may be a rig starting to turn, whose
    // heading does move the velocity: the gain keeps that tie, and only the
    // headings' own values stay.
    Filter unconfirmed, plain;
    for (Filter *g : {&unconfirmed, &plain}) {
        g->impl.x = x0;
        g->impl.writableCovariance() = P;
    }
    unconfirmed.ekf->stationaryRigUpdate(Eigen::Vector3d::Zero(), rv, 0, false);
    plain.ekf->zeroVelocityUpdate(rv);
    VectorXd expected = plain.impl.x - x0;
    for (Eigen::Index b = 0; b < blocks; ++b) {
        auto q = expected.segment<4>(indices[b]);
        const Eigen::Vector4d u = U.block<4, 1>(indices[b], b);
        q -= u.dot(q) * u;
    }
    // Up to the normalisation of the quaternions after the update, which is of second order.
    EXPECT_LT(((unconfirmed.impl.x - x0) - expected).norm(), 1e-6 * expected.norm());
    EXPECT_GT((expected - knownCorrection).norm(), 1e-3 * knownCorrection.norm());
}

// The zero of a rig whose images look at rest is only as certain as the IMU's
// own speed allows, and never less certain for what the filter believes:
// - creeping off at 5 cm/s, known to 2 mm/s, with the IMU showing that speed:
//   the velocity mostly stays and the orientation hardly moves, where an exact
//   zero pins the rig and turns its orientation to explain the speed away;
// - drifted to 1 m/s at rest (as a tilt that a gyroscope bias left leaks
//   gravity into the velocity), with the IMU showing rest: held to rest.
TEST(EkfTypedUpdateTest, AZeroVelocityAtRestFollowsTheImusSpeedAndNotTheFiltersOwn) {
    odometry::OdometryParameters parameters;
    parameters.visualStationaryVelocityVariance = 1e-9;
    parameters.visualStationaryGyroBiasVariance = 0;
    const double dt = 0.05;
    const struct {
        const char *name;
        double speed, speedStd, imuSpeed;
        // Bounds on the share of the speed kept.
        double keptAbove, keptBelow;
    } cases[] = {
        {"creeping off", 0.05, 0.002, 0.05, 0.9, 1.0},
        {"drifted at rest", 1.0, 0.5, 0.0, 0.0, 0.001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Filter f, exact;
        const Eigen::Index n = f.impl.P.rows();
        MatrixXd P0 = denseCovariance(n);
        // Scaling the velocity rows and columns keeps the covariance valid.
        const double scale = c.speedStd * std::sqrt(kVarianceScale / P0(3, 3));
        P0.middleRows(3, 3) *= scale;
        P0.middleCols(3, 3) *= scale;
        f.impl.writableCovariance() = P0;
        f.impl.x.segment<3>(3) = Eigen::Vector3d(c.speed, 0, 0);
        exact.impl.writableCovariance() = P0;
        exact.impl.x = f.impl.x;
        const VectorXd x0 = f.impl.x;

        odometry::applyVisualStationarity(*f.ekf, parameters, Eigen::Vector3d::Zero(), dt, c.imuSpeed);
        exact.ekf->velocityUpdate(Eigen::Vector3d::Zero(), parameters.visualStationaryVelocityVariance / dt);
        const double kept = f.impl.x.segment<3>(3).norm() / x0(3);
        EXPECT_GT(kept, c.keptAbove);
        EXPECT_LT(kept, c.keptBelow);
        if (c.imuSpeed > 0) {
            EXPECT_LT(exact.impl.x.segment<3>(3).norm(), 0.2 * x0(3));
            const double turned = (f.impl.x.segment<4>(6) - x0.segment<4>(6)).norm();
            const double exactTurned = (exact.impl.x.segment<4>(6) - x0.segment<4>(6)).norm();
            EXPECT_LT(turned, 0.1 * exactTurned);
        }
        EXPECT_TRUE(f.ekf->isPositiveSemiDefinite());
    }
}

// The configured variances are per second of rest: a frame dt seconds after
// the previous one measures with the variance divided by dt.
TEST(EkfTypedUpdateTest, VisualStationarityDividesItsVariancesByTheFrameInterval) {
    Filter f;
    odometry::OdometryParameters parameters;
    parameters.visualStationaryVelocityVariance = 1e-9;
    parameters.visualStationaryGyroBiasVariance = 1e-6;
    const double dt = 0.05;
    const double pv = f.impl.P(3, 3), pb = f.impl.P(10, 10);
    odometry::applyVisualStationarity(*f.ekf, parameters, Eigen::Vector3d(1e-4, 0, 0), dt, 0.0);
    const double rv = 1e-9 / dt * kVarianceScale, rb = 1e-6 / dt * kVarianceScale;
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(near(f.impl.P(3 + k, 3 + k), posteriorVariance(pv, rv), 1e-6)) << k;
        EXPECT_TRUE(near(f.impl.P(10 + k, 10 + k), posteriorVariance(pb, rb), 1e-9)) << k;
    }
    EXPECT_TRUE(near(f.impl.x(10), gain(pb, rb) * 1e-4, 1e-9));

    // A gyroscope-bias variance of 0 or less applies no bias measurement.
    Filter without;
    parameters.visualStationaryGyroBiasVariance = 0;
    odometry::applyVisualStationarity(*without.ekf, parameters, Eigen::Vector3d(1e-4, 0, 0), dt, 0.0);
    EXPECT_EQ(without.impl.P(10, 10), pb);
    EXPECT_EQ(without.impl.x(10), 0);

    // Half the IMU's speed adds to the zero's standard deviation.
    Filter moving;
    odometry::applyVisualStationarity(*moving.ekf, parameters, Eigen::Vector3d::Zero(), dt, 0.02);
    const double loosened = (1e-9 / dt + 0.01 * 0.01) * kVarianceScale;
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(near(moving.impl.P(3 + k, 3 + k), posteriorVariance(pv, loosened), 1e-6)) << k;
}

} // namespace
