#include "test/odometry/ekf_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace {

using ekf_test::Filter;
using Eigen::Vector3d;

const Vector3d kGyro(0.02, -0.01, 0.03);
const Vector3d kAcc(1.0, 0.2, 9.9);

// A covariance correlated everywhere, so that the order of updates shows in the result.
void correlate(Filter &f, unsigned seed) {
    std::srand(seed);
    const int n = f.ekf->getStateSize();
    const Eigen::MatrixXd B = 0.3 * Eigen::MatrixXd::Random(n, n);
    f.impl.writableCovariance() += 1e-3 * ekf_test::kVarianceScale * B * B.transpose();
}

::testing::AssertionResult sameFilter(const Filter &a, const Filter &b, double relative) {
    const double dx = (a.impl.x - b.impl.x).cwiseAbs().maxCoeff();
    const double dP = (a.impl.P - b.impl.P).cwiseAbs().maxCoeff();
    if (dx <= relative * a.impl.x.cwiseAbs().maxCoeff() && dP <= relative * a.impl.P.cwiseAbs().maxCoeff())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state differs by " << dx << ", covariance by " << dP;
}

TEST(EkfPredictionTest, FirstSampleOnlyStartsTheClock) {
    Filter f;
    const Eigen::VectorXd x0 = f.impl.x;
    const Eigen::MatrixXd P0 = f.impl.P;
    f.ekf->predict(10.0, kGyro, kAcc);
    EXPECT_EQ(f.impl.x, x0);
    EXPECT_EQ(f.impl.P, P0);
    double t;
    EXPECT_TRUE(f.ekf->getTime(t));
    EXPECT_EQ(t, 10.0);
    EXPECT_EQ(f.impl.elapsedTime, 0.0);
}

TEST(EkfPredictionTest, StampsThatDoNotAdvanceChangeNothing) {
    // Each sequence must end in the same state as a single 2 ms step from 10 s.
    Filter reference;
    reference.ekf->predict(10.0, kGyro, kAcc);
    reference.ekf->predict(10.002, kGyro, kAcc);

    const std::vector<std::vector<double>> sequences = {
        {10.0, 10.0, 10.002},          // an equal stamp
        {10.0, 9.999, 10.002},         // 1 ms back, then 2 ms after the first stamp
        {10.0, 9.0, 9.999, 10.002},    // further back twice
    };
    for (const auto &stamps : sequences) {
        Filter f;
        for (std::size_t k = 0; k + 1 < stamps.size(); ++k) f.ekf->predict(stamps[k], kGyro, kAcc);
        double t;
        f.ekf->getTime(t);
        EXPECT_EQ(t, 10.0) << "the filter time ran backwards";
        f.ekf->predict(stamps.back(), kGyro, kAcc);
        EXPECT_EQ(f.impl.x, reference.impl.x) << stamps[1];
        EXPECT_EQ(f.impl.P, reference.impl.P) << stamps[1];
        f.ekf->getTime(t);
        EXPECT_EQ(t, 10.002);
    }

    // The step length matters to the result: a 3 ms step does not match.
    Filter longer;
    longer.ekf->predict(9.999, kGyro, kAcc);
    longer.ekf->predict(10.002, kGyro, kAcc);
    EXPECT_NE(longer.impl.x, reference.impl.x);
}

TEST(EkfPredictionTest, NonFiniteSamplesAreIgnored) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double t;
        Vector3d gyro, acc;
    };
    const Case cases[] = {
        {nan, kGyro, kAcc},
        {inf, kGyro, kAcc},
        {10.01, Vector3d(nan, 0, 0), kAcc},
        {10.01, kGyro, Vector3d(0, -inf, 0)},
    };
    for (const Case &c : cases) {
        // Before the clock runs, a bad sample must not start it.
        Filter fresh;
        fresh.ekf->predict(c.t, c.gyro, c.acc);
        double t;
        EXPECT_FALSE(fresh.ekf->getTime(t)) << c.t;

        Filter f;
        f.ekf->predict(10.0, kGyro, kAcc);
        f.ekf->predict(c.t, c.gyro, c.acc);
        f.ekf->predict(10.01, kGyro, kAcc);
        Filter clean;
        clean.ekf->predict(10.0, kGyro, kAcc);
        clean.ekf->predict(10.01, kGyro, kAcc);
        EXPECT_EQ(f.impl.x, clean.impl.x) << c.t << " " << c.gyro.transpose() << " " << c.acc.transpose();
        EXPECT_EQ(f.impl.P, clean.impl.P);
        EXPECT_TRUE(f.impl.x.allFinite());
    }
}

TEST(EkfPredictionDeathTest, AveragingWithoutFreezingIsFatalAtTheFirstStationarySample) {
    odometry::Parameters parameters;
    parameters.odometry.stationaryNoMotion = false;
    Filter f(parameters);
    f.ekf->predict(1.0, kGyro, kAcc);
    f.ekf->predict(1.01, kGyro, kAcc); // moving: fine
    f.ekf->setStationary(true);
    EXPECT_DEATH(f.ekf->predict(1.02, kGyro, kAcc), "^Vexolan ERROR: x:732\n");

    // Without averaging the same setting is valid.
    parameters.odometry.stationaryGravityUpdate = false;
    Filter g(parameters);
    g.ekf->predict(1.0, kGyro, kAcc);
    g.ekf->setStationary(true);
    g.ekf->predict(1.01, kGyro, kAcc);
    EXPECT_TRUE(g.impl.x.allFinite());
}

// Runs a stationary period on a filter and on a replica that applies by hand what the
// prediction step must apply, with averages computed in closed form.
struct StationaryCase {
    const char *name;
    double gyroBiasVariance;
    bool averaging;
};

class EkfStationaryTest : public ::testing::TestWithParam<StationaryCase> {};

TEST_P(EkfStationaryTest, EntryAndExitUpdates) {
    const StationaryCase c = GetParam();
    odometry::Parameters parameters;
    parameters.odometry.stationaryGyroBiasVariance = c.gyroBiasVariance;
    parameters.odometry.stationaryGravityUpdate = c.averaging;
    // A fast decay, so that averages without the discount would not match.
    parameters.odometry.gyroBiasDecay = 5.0;
    const double velocityVariance = parameters.odometry.stationaryVelocityVariance;

    // Stamps 1/64 s apart are exact; the flag is set before each sample.
    const std::vector<bool> flags = {true, true, true, true, false, false};
    std::vector<Vector3d> gyros, accs;
    for (std::size_t k = 0; k < flags.size(); ++k) {
        gyros.push_back(kGyro + 0.01 * Vector3d(double(k), -double(k * k), 1.0));
        accs.push_back(kAcc + 0.05 * Vector3d(-double(k), 1.0, double(k % 2)));
    }
    const auto stamp = [](std::size_t k) { return 3.0 + double(k) / 64; };

    Filter f(parameters), replica(parameters);
    correlate(f, 7);
    correlate(replica, 7);
    auto &r = replica.impl;
    const auto propagate = [&](std::size_t k, bool stationary) {
        r.inertial->propagate(1.0 / 64, gyros[k], accs[k], stationary, r.x, r.writableCovariance(), r.layout);
    };
    for (std::size_t k = 0; k < flags.size(); ++k) {
        f.ekf->setStationary(flags[k]);
        f.ekf->predict(stamp(k), gyros[k], accs[k]);
    }

    // The replica: sample 1 enters (the flag was already set at sample 0, which only
    // started the clock), samples 2 and 3 accumulate, sample 4 exits.
    r.velocityUpdate(Vector3d::Zero(), velocityVariance);
    if (c.gyroBiasVariance > 0) r.gyroBiasUpdate(gyros[1], c.gyroBiasVariance);
    r.normalizeQuaternions(false);
    for (std::size_t k = 1; k <= 3; ++k) propagate(k, true);
    if (c.averaging) {
        // Sample k of the period weighs dt e^(-decay (time from k to the period's last sample)).
        Vector3d gyroSum = Vector3d::Zero(), accSum = Vector3d::Zero();
        double weight = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
            const double w = std::exp(-5.0 * double(4 - k) / 64) / 64;
            weight += w;
            gyroSum += w * gyros[k];
            accSum += w * accs[k];
        }
        r.gravityUpdate(accSum / weight, velocityVariance);
        if (c.gyroBiasVariance > 0) r.gyroBiasUpdate(gyroSum / weight, c.gyroBiasVariance);
        r.velocityUpdate(Vector3d::Zero(), velocityVariance);
        r.normalizeQuaternions(false);
    }
    propagate(4, false);
    propagate(5, false);

    EXPECT_TRUE(sameFilter(f, replica, 1e-10)) << c.name;
    // Entering a stationary period ends the start-up prior for good.
    const Eigen::MatrixXd P = f.impl.P;
    f.ekf->initialZeroVelocityUpdate();
    EXPECT_EQ(f.impl.P, P);
}

INSTANTIATE_TEST_SUITE_P(Settings, EkfStationaryTest,
    ::testing::Values(StationaryCase{"default", 1e-6, true}, StationaryCase{"no gyroscope-bias update", 0.0, true},
        StationaryCase{"no averaging", 1e-6, false}),
    [](const ::testing::TestParamInfo<StationaryCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            if (ch == ' ' || ch == '-') ch = '_';
        return name;
    });

TEST(EkfPredictionTest, ExitUpdatesComeInTheirOrderWithTheMeansOfAOneSamplePeriod) {
    using Step = std::function<void(odometry::EKFImplementation &)>;
    const Vector3d gyro1(0.01, 0.02, -0.01), acc1(0.3, -0.2, 9.7);
    const Vector3d gyro2(-0.02, 0.01, 0.03), acc2(0.5, 0.1, 9.9);
    Filter f;
    correlate(f, 11);
    f.ekf->setStationary(true);
    f.ekf->predict(0.0, gyro1, acc1);
    f.ekf->predict(0.01, gyro1, acc1); // enters and averages this one sample
    f.ekf->setStationary(false);
    // A velocity far from zero makes the zero-velocity update move the orientation.
    f.impl.x.segment<3>(3) = Vector3d(0.5, -0.3, 0.2);
    const Eigen::VectorXd x0 = f.impl.x;
    const Eigen::MatrixXd P0 = f.impl.P;
    f.ekf->predict(0.02, gyro2, acc2); // leaves

    const auto exitWith = [&](const std::vector<Step> &steps) {
        auto replica = std::make_unique<Filter>();
        replica->impl.x = x0;
        replica->impl.writableCovariance() = P0;
        for (const Step &step : steps) step(replica->impl);
        replica->impl.normalizeQuaternions(false);
        replica->impl.inertial->propagate(0.01, gyro2, acc2, false, replica->impl.x, replica->impl.writableCovariance(),
            replica->impl.layout);
        return replica;
    };
    const Step gravity = [&](odometry::EKFImplementation &e) { e.gravityUpdate(acc1, 1e-7); };
    const Step bias = [&](odometry::EKFImplementation &e) { e.gyroBiasUpdate(gyro1, 1e-6); };
    const Step velocity = [&](odometry::EKFImplementation &e) { e.velocityUpdate(Vector3d::Zero(), 1e-7); };
    const auto inOrder = exitWith({gravity, bias, velocity});
    EXPECT_TRUE(sameFilter(f, *inOrder, 1e-12));
    // The gravity measurement is linearised where the earlier updates leave the
    // state, so another order gives a visibly different result.
    EXPECT_FALSE(sameFilter(*inOrder, *exitWith({velocity, bias, gravity}), 1e-9));
}

TEST(EkfPredictionTest, StartUpPriorEveryTenthOfASecondForTwoSeconds) {
    Filter f;
    std::vector<double> applied;
    // Stamps 1/64 s apart, so elapsed times are exact.
    for (int k = 0; k <= 200; ++k) {
        f.ekf->predict(50.0 + k / 64.0, Vector3d::Zero(), Vector3d(0, 0, 9.819));
        const double before = f.impl.P(3, 3);
        f.ekf->initialZeroVelocityUpdate();
        if (f.impl.P(3, 3) < before) applied.push_back(k / 64.0);
    }
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.front(), 0.0);
    EXPECT_LE(applied.back(), 2.0);
    EXPECT_GT(applied.back(), 2.0 - 0.1 - 1.0 / 64);
    for (std::size_t i = 1; i < applied.size(); ++i) {
        const double gap = applied[i] - applied[i - 1];
        EXPECT_GE(gap, 0.1);
        EXPECT_LT(gap, 0.1 + 1.0 / 64);
    }
}

} // namespace
