/*
 * Drives the filter's inertial propagation step directly and checks the mean, the covariance and
 * the F, G and Q it leaves in the strategy. Propagation takes its starting x and P from a freshly
 * built filter, and the tests then edit state, covariance or settings between steps. N is the
 * length of the leading inertial block and has to agree with the parameters: 17 by default, 20
 * with accelerometer scale and time offset, 19 without the offset, 16 with neither. The last tests
 * compare F and G with numerical derivatives and the block-wise covariance update with the dense
 * formula, so they read the matrices right after the step that produced them.
 */
#include "odometry/ekf_inertial.hpp"
#include "test/odometry/ekf_fixture.hpp"
#include "test/support/jacobian_check.hpp"

#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>

namespace {

using ekf_test::kVarianceScale;
using odometry::EkfStateLayout;

// The initial state and covariance of a filter built from the parameters, and the
// strategy for its layout, driven directly.
template <int N>
struct Propagation {
    // Tests change settings here after construction and expect the next step to obey them, so the
    // strategy has to see this object and not a snapshot of it.
    odometry::Parameters parameters;
    EkfStateLayout layout;
    Eigen::VectorXd x;
    Eigen::MatrixXd P;
    odometry::EKFInertialImpl<N> strategy;

    // Members are initialised in declaration order: parameters come first because the layout and
    // both filters read them, and P comes before the strategy that is built from it. The two
    // temporary filters die here, which is fine because x and P own their data.
    explicit Propagation(const odometry::Parameters &record)
        : parameters(record),
          layout(parameters),
          x(ekf_test::Filter(parameters).ekf->getState()),
          P(ekf_test::Filter(parameters).ekf->getCovariance()),
          strategy(parameters.odometry, P) {}

    // Advances x and P in place. The strategy's matrices describe this one step until the next
    // call replaces them.
    void step(double dt, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc, bool stationary = false) {
        strategy.propagate(dt, gyro, acc, stationary, x, P, layout);
    }
};

// Setting initialAccTransformStd brings the three accelerometer scale entries into the state at 16
// to 18. The time offset then sits at 19, so the matching N is 20 with it and 19 without.
odometry::Parameters withScaleBlock(bool timeOffset) {
    odometry::Parameters parameters;
    parameters.odometry.initialAccTransformStd = 0.01;
    parameters.odometry.estimateTimeShift = timeOffset;
    return parameters;
}

TEST(EkfInertialTest, ConstantAccelerationFromRest) {
    Propagation<17> p{odometry::Parameters()};
    const double g = p.parameters.odometry.gravity;
    // At identity orientation the reading (1, 0, g) leaves a net acceleration of 1 along x once
    // gravity is taken off, so 100 steps of 0.01 s end at velocity 1.
    for (int i = 0; i < 100; ++i) p.step(0.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, g));
    EXPECT_NEAR(p.x(3), 1.0, 1e-12);
    EXPECT_NEAR(p.x(4), 0.0, 1e-15);
    EXPECT_NEAR(p.x(5), 0.0, 1e-12);
    // Each step moves with the velocity from before it: 0.01^2 (0 + 1 + ... + 99).
    EXPECT_NEAR(p.x(0), 0.495, 1e-12);
    // Exact equality holds because a zero rate must give an exact identity rotation, with no drift
    // over the 100 steps.
    EXPECT_EQ(p.x.segment<4>(6), Eigen::Vector4d(1, 0, 0, 0));
}

TEST(EkfInertialTest, GravityReactionKeepsTheVelocity) {
    Propagation<17> p{odometry::Parameters()};
    // A tilted unit quaternion, a gyroscope exactly cancelled by its bias, and the
    // accelerometer reading R(q) (0, 0, g) + bias.
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    p.x.segment<4>(6) = q;
    p.x.segment<3>(10) = Eigen::Vector3d(0.01, -0.02, 0.03);
    p.x.segment<3>(13) = Eigen::Vector3d(0.1, 0.2, -0.1);
    // Zero noise switches the decay off together with the walk, as the table in
    // BiasRandomWalkAndDecay pins down.
    p.parameters.odometry.accBiasNoise = 0; // no bias decay
    const Eigen::Vector3d acc =
        util::quaternionToRotationMatrix(q) * Eigen::Vector3d(0, 0, p.parameters.odometry.gravity) + p.x.segment<3>(13);
    // Passing the gyroscope bias as the reading makes the corrected rate exactly zero, which is
    // why the quaternion is compared exactly while the velocity, which goes through a rotation by
    // q, gets a tolerance.
    p.step(0.005, p.x.segment<3>(10), acc);
    EXPECT_EQ(p.x.segment<4>(6), q);
    EXPECT_LT(p.x.segment<3>(3).norm(), 1e-14);
}

// A stationary step under the default settings must ignore both the readings and the velocity: the
// state stays bit for bit, the transition is the identity, and only the bias variances grow.
TEST(EkfInertialTest, FrozenStepOnlyAddsBiasNoise) {
    Propagation<17> p{odometry::Parameters()};
    p.x.segment<3>(3) = Eigen::Vector3d(1, 2, 3);
    p.x.segment<3>(10) = Eigen::Vector3d(0.1, 0.1, 0.1);
    p.x.segment<3>(13) = Eigen::Vector3d(0.2, 0.2, 0.2);
    p.P(0, 20) = p.P(20, 0) = 3; // a cross-covariance that a real step would change
    const Eigen::VectorXd x0 = p.x;
    const Eigen::MatrixXd P0 = p.P;
    const double dt = 0.01;
    p.step(dt, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6), true);
    EXPECT_EQ(p.x, x0);
    const auto &o = p.parameters.odometry;
    // Variance gained by a decaying random walk over dt. The result is compared for exact equality
    // below, so regrouping these factors could fail the test in the last bit.
    const double gyroQ = o.gyroBiasNoise * o.gyroBiasNoise * kVarianceScale *
                         ((1 - std::exp(-2 * o.gyroBiasDecay * dt)) / (2 * o.gyroBiasDecay));
    const double accQ = o.accBiasNoise * o.accBiasNoise * kVarianceScale *
                        ((1 - std::exp(-2 * o.accBiasDecay * dt)) / (2 * o.accBiasDecay));
    Eigen::MatrixXd expected = P0;
    // Only the diagonals of the gyroscope bias (10 to 12) and accelerometer bias (13 to 15) may
    // change, so the cross-covariance of 3 set above has to survive.
    for (int k = 10; k < 13; ++k) expected(k, k) += gyroQ;
    for (int k = 13; k < 16; ++k) expected(k, k) += accQ;
    const Eigen::MatrixXd difference = p.P - expected;
    // maxCoeff fills these in, so a failure names the entry that deviates most.
    Eigen::Index row, column;
    EXPECT_EQ(difference.cwiseAbs().maxCoeff(&row, &column), 0.0) << row << ", " << column;
    // 157 is the inertial block of 17 plus 20 trail poses of 7 entries each.
    Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(157, 157);
    EXPECT_EQ(p.strategy.getTransitionMatrix(), identity);

    // Without freezing, the same flag gives an ordinary step.
    p.parameters.odometry.stationaryNoMotion = false;
    // The frozen step left x equal to x0, so any difference from x0 now comes from this second
    // step, which moves the position with the velocity (1, 2, 3).
    p.step(dt, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6), true);
    EXPECT_NE(p.x.segment<3>(0), x0.segment<3>(0));
    EXPECT_NE(p.strategy.getTransitionMatrix(), identity);
}

// Pins how noise and decay settings combine. With positive noise and decay the mean shrinks by
// exp(-decay dt); without positive decay the mean stays; without positive noise neither the mean
// nor the variance changes, even if a decay is set.
TEST(EkfInertialTest, BiasRandomWalkAndDecay) {
    struct Case {
        double sigma, decay, dt;
        double meanFactor, varianceGrowth;
    };
    // With a noise of 1e-4 this is 1e-8 * 250000 = 0.0025.
    const double s2 = 1e-4 * 1e-4 * kVarianceScale;
    // In the first row the variance grows by 0.0025 * 0.001998 / 0.2, about 2.5e-5. Rows two to
    // four have no positive decay and grow by s2 per step, the same for dt 0.01 and dt 0.5.
    const Case cases[] = {
        {1e-4, 0.1, 0.01, std::exp(-0.001), s2 * (1 - std::exp(-0.002)) / 0.2},
        {1e-4, 0.0, 0.01, 1.0, s2},
        {1e-4, 0.0, 0.5, 1.0, s2},
        {1e-4, -0.1, 0.01, 1.0, s2},
        {0.0, 0.1, 0.01, 1.0, 0.0},
        {-1.0, 0.1, 0.01, 1.0, 0.0},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.accBiasNoise = c.sigma;
        parameters.odometry.accBiasDecay = c.decay;
        parameters.odometry.gyroBiasNoise = c.sigma;
        parameters.odometry.gyroBiasDecay = c.decay;
        // Built after the settings are in place, so each case starts from its own filter.
        Propagation<17> p(parameters);
        p.x.segment<3>(10) = Eigen::Vector3d(0.1, -0.2, 0.3);
        p.x.segment<3>(13) = Eigen::Vector3d(1, -2, 3);
        const Eigen::VectorXd x0 = p.x;
        const Eigen::MatrixXd P0 = p.P;
        // Stationary but not frozen, so only the biases differ from a plain step's stillness.
        p.step(c.dt, x0.segment<3>(10), Eigen::Vector3d(0, 0, 9.819) + x0.segment<3>(13));
        // Mean and variance are sampled at different axes of each bias: 13 and 14 for the
        // accelerometer, 11 and 12 for the gyroscope.
        EXPECT_DOUBLE_EQ(p.x(13), c.meanFactor * x0(13)) << c.sigma << " " << c.decay;
        EXPECT_DOUBLE_EQ(p.x(11), c.meanFactor * x0(11)) << c.sigma << " " << c.decay;
        // The tolerance scales with the variance itself, because subtracting two nearly equal
        // values leaves a rounding error of that size.
        EXPECT_NEAR(p.P(14, 14) - P0(14, 14), c.varianceGrowth, 1e-12 * p.P(14, 14)) << c.sigma << " " << c.decay;
        EXPECT_NEAR(p.P(12, 12) - P0(12, 12), c.varianceGrowth, 1e-12 * p.P(12, 12)) << c.sigma << " " << c.decay;
    }
}

// The scale entries multiply the raw reading before the bias and gravity are removed, and velocity
// depends on them through F.
TEST(EkfInertialTest, AccelerometerScaleBlock) {
    Propagation<20> p{withScaleBlock(true)};
    p.x.segment<3>(16) = Eigen::Vector3d(2, 1, 0.5);
    const Eigen::Vector3d acc(0.5, 0, 2 * 9.819);
    const double dt = 0.01;
    const double sftVariance = p.P(19, 19);
    p.step(dt, Eigen::Vector3d::Zero(), acc);
    // Scaled, then bias-corrected: (1, 0, 9.819) balances gravity apart from x.
    EXPECT_NEAR(p.x(3), dt * 1.0, 1e-15);
    EXPECT_NEAR(p.x(5), 0.0, 1e-14);
    // At identity orientation the velocity changes by dt times the raw reading per unit of scale,
    // so the diagonal is 0.005, 0 and about 0.196.
    Eigen::Matrix3d expected = dt * Eigen::Matrix3d(acc.asDiagonal());
    EXPECT_TRUE((p.strategy.F.block<3, 3>(3, 16).isApprox(expected, 1e-15)));
    // The time offset never moves: identity transition, no process noise.
    EXPECT_EQ(p.P(19, 19), sftVariance);

    // Here the scales keep their initial value of one, so the raw 0.5 passes through and the
    // velocity is 0.01 * 0.5 = 0.005.
    Propagation<19> withoutOffset{withScaleBlock(false)};
    withoutOffset.step(dt, Eigen::Vector3d::Zero(), acc);
    EXPECT_NEAR(withoutOffset.x(3), dt * 0.5, 1e-15);
}

// With no trail, points or time offset the whole state is the inertial block of 16, so the
// cross-covariance blocks are empty and the full transition matrix is F itself.
TEST(EkfInertialTest, StateWithoutTrailOrPoints) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 0;
    parameters.odometry.estimateTimeShift = false;
    Propagation<16> p(parameters);
    ASSERT_EQ(p.P.rows(), 16);
    p.step(0.01, Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0, 0, 9.819));
    EXPECT_TRUE(p.P.allFinite());
    EXPECT_EQ(p.strategy.getTransitionMatrix(), Eigen::MatrixXd(p.strategy.F));
}

TEST(EkfInertialTest, RotationKeepsTheQuaternionNorm) {
    Propagation<17> p{odometry::Parameters()};
    // A norm other than one tells a norm-preserving rotation from a step that renormalises, which
    // would end at 1.
    p.x.segment<4>(6) = Eigen::Vector4d(1, 1, 1, 1); // norm 2
    for (int i = 0; i < 50; ++i) p.step(0.01, Eigen::Vector3d(3, -2, 1), Eigen::Vector3d(0, 0, 9.819));
    EXPECT_NEAR(p.x.segment<4>(6).norm(), 2.0, 1e-13);
}

TEST(EkfInertialTest, QuaternionExponentialIsTheMatrixExponential) {
    // Zero and tiny rates cover the region where dividing by |omega| would break down; 100 rad/s
    // over 0.1 s gives a half angle of 5 rad, well past a full half turn.
    const Eigen::Vector3d rates[] = {Eigen::Vector3d::Zero(), Eigen::Vector3d(1e-9, 0, -2e-9),
        Eigen::Vector3d(0.3, -0.2, 0.1), Eigen::Vector3d(5, 8, -7), Eigen::Vector3d(100, 0, 0)};
    for (const Eigen::Vector3d &omega : rates) {
        for (double dt : {0.001, 0.01, 0.1}) {
            Eigen::Matrix4d A;
            // A is left multiplication by the pure quaternion (0, omega), scalar first. It is
            // skew-symmetric, so its exponential is orthogonal, and the minus sign below fixes the
            // direction of rotation the step has to use.
            A << 0, -omega.x(), -omega.y(), -omega.z(), omega.x(), 0, -omega.z(), omega.y(), omega.y(), omega.z(), 0,
                -omega.x(), omega.z(), -omega.y(), omega.x(), 0;
            const Eigen::Matrix4d expected = (-(dt / 2) * A).exp();
            const Eigen::Matrix4d actual = odometry::quaternionRateExponential(omega, dt);
            EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), 1e-14) << omega.transpose() << " dt " << dt;
        }
    }
}

// The inertial block after one step from the inertial block `inertial`.
template <int N>
Eigen::VectorXd stepInertial(Propagation<N> p, const Eigen::VectorXd &inertial, double dt,
    const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) {
    // p came by value, so each evaluation restarts from the caller's unstepped state and
    // covariance.
    p.x.head(N) = inertial;
    p.step(dt, gyro, acc);
    return p.x.head(N);
}

// F and G against central differences. The bias columns of F and the gyroscope
// columns of G are first order in dt |omega|, so the point has zero corrected rate;
// the bias decay is not part of F, so it is off.
template <int N>
void checkStepJacobians(const odometry::Parameters &record) {
    odometry::Parameters parameters = record;
    parameters.odometry.accBiasDecay = 0;
    parameters.odometry.gyroBiasDecay = 0;
    Propagation<N> p(parameters);
    // A reference into p: edits through x reach p and the copies made from it later.
    Eigen::VectorXd &x = p.x;
    x.segment<3>(3) = Eigen::Vector3d(0.5, -1, 0.2);
    x.segment<4>(6) = Eigen::Vector4d(0.8, -0.2, 0.4, 0.3).normalized();
    x.segment<3>(10) = Eigen::Vector3d(0.02, -0.01, 0.03);
    x.segment<3>(13) = Eigen::Vector3d(0.1, -0.05, 0.2);
    // The index is negative when the layout has no scale block, so it must be tested before use.
    const int BAT = p.layout.index(odometry::EkfVariable::BAT);
    if (BAT >= 0) x.segment<3>(BAT) = Eigen::Vector3d(1.02, 0.97, 1.01);
    const double dt = 0.01;
    // Reading equal to bias gives the zero corrected rate that the comparison needs.
    const Eigen::Vector3d gyro = x.segment<3>(10);
    const Eigen::Vector3d acc(0.3, -0.4, 9.9);
    const Eigen::VectorXd x0 = p.x.head(N);

    // Stepping a copy keeps p at the linearisation point for the numerical differences.
    Propagation<N> analytic = p;
    analytic.step(dt, gyro, acc);
    const auto byState = [&](const Eigen::VectorXd &inertial) { return stepInertial(p, inertial, dt, gyro, acc); };
    EXPECT_TRUE(test_support::jacobianMatches(Eigen::MatrixXd(analytic.strategy.F), byState, x0)) << "N " << N;

    // Accelerometer noise is modelled after the scale, so the input check runs at unit scale.
    if (BAT >= 0) x.segment<3>(BAT).setOnes();
    const Eigen::VectorXd unitScale = p.x.head(N);
    Propagation<N> atUnitScale = p;
    atUnitScale.step(dt, gyro, acc);
    Eigen::VectorXd inputs(6);
    // Accelerometer first, then gyroscope, to match the first six columns of G; byInputs unpacks
    // them in the same order.
    inputs << acc, gyro;
    const auto byInputs = [&](const Eigen::VectorXd &u) {
        return stepInertial(p, unitScale, dt, u.tail<3>(), u.head<3>());
    };
    const Eigen::MatrixXd G = atUnitScale.strategy.G.leftCols(6);
    EXPECT_TRUE(test_support::jacobianMatches(G, byInputs, inputs)) << "N " << N;
    // The bias driving noise enters its own block directly.
    EXPECT_EQ(Eigen::MatrixXd(atUnitScale.strategy.G.template block<3, 3>(10, 6)), Eigen::MatrixXd::Identity(3, 3));
    EXPECT_EQ(Eigen::MatrixXd(atUnitScale.strategy.G.template block<3, 3>(13, 9)), Eigen::MatrixXd::Identity(3, 3));
}

TEST(EkfInertialTest, StepJacobians) {
    checkStepJacobians<17>(odometry::Parameters());
    checkStepJacobians<20>(withScaleBlock(true));
}

// One step over a covariance correlated everywhere against Phi P Phi^T + G Q G^T
// with the whole transition matrix.
template <int N>
void checkCovarianceFollowsTheTransition(const odometry::Parameters &parameters) {
    Propagation<N> p{parameters};
    // Both layouts tested leave 140 entries outside the inertial block: 157 - 17 and 160 - 20.
    const Eigen::Index n = p.P.rows(), rest = n - N;
    // Fill the covariance with correlations everywhere, kept positive definite.
    Eigen::MatrixXd B = Eigen::MatrixXd::Random(n, n);
    p.P = B * B.transpose() + Eigen::MatrixXd::Identity(n, n);
    const Eigen::MatrixXd P0 = p.P;
    p.x.template segment<3>(3) = Eigen::Vector3d(1, 0, 0);
    p.step(0.01, Eigen::Vector3d(0.3, -0.1, 0.2), Eigen::Vector3d(0.5, 0.1, 9.7));
    const Eigen::MatrixXd Phi = p.strategy.getTransitionMatrix();
    // Process noise enters the inertial rows only, so G is padded with zeros for the rest of the
    // state.
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(n, 12);
    G.topRows(N) = p.strategy.G;
    const Eigen::MatrixXd expected = Phi * P0 * Phi.transpose() + G * p.strategy.Q * G.transpose();
    EXPECT_LT((p.P - expected).cwiseAbs().maxCoeff(), 1e-10 * expected.cwiseAbs().maxCoeff()) << N;
    // The cross blocks are the transition's rows applied to the old ones, every row of them.
    const Eigen::MatrixXd F = p.strategy.F;
    // Each cross block is compared on its own and more tightly than the whole, so an update that
    // handles only one triangle or skips trailing rows is caught.
    const Eigen::MatrixXd below = P0.bottomLeftCorner(rest, N) * F.transpose();
    const Eigen::MatrixXd right = F * P0.topRightCorner(N, rest);
    EXPECT_LT((p.P.bottomLeftCorner(rest, N) - below).cwiseAbs().maxCoeff(), 1e-14 * below.cwiseAbs().maxCoeff()) << N;
    EXPECT_LT((p.P.topRightCorner(N, rest) - right).cwiseAbs().maxCoeff(), 1e-14 * right.cwiseAbs().maxCoeff()) << N;
    // The trail among itself is untouched.
    EXPECT_EQ(p.P.bottomRightCorner(rest, rest), P0.bottomRightCorner(rest, rest)) << N;
}

TEST(EkfInertialTest, CovarianceFollowsTheTransition) {
    checkCovarianceFollowsTheTransition<17>(odometry::Parameters());
    checkCovarianceFollowsTheTransition<20>(withScaleBlock(true));
}

} // namespace
