/*
 * Exercises the filter's measurement step in its two halves: `outlierTest`, the gate, answers 0
 * for a residual it accepts, 2 for too large an RMS and 3 for a failed chi-square test or input it
 * cannot judge; `update` corrects state and covariance. Expected results come from known
 * quantiles, from dense textbook algebra or from a second filter with the same random covariance.
 * Jacobians go in as a plain matrix or in structured form, and both must agree. Where a test runs
 * the gate before the update, products left by the gate may be used only while covariance and
 * Jacobian stay unchanged.
 */
#include "odometry/structured_jacobian.hpp"
#include "test/odometry/ekf_fixture.hpp"
#include "util/chi_square.hpp"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using ekf_test::Filter;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// With a zero Jacobian and this sigma each residual entry is a distance in standard deviations.
constexpr double kUnitSigma = 1.0;

// Filter whose covariance correlates every pair of entries.
Filter correlatedFilter(const odometry::Parameters &parameters = odometry::Parameters()) {
    Filter f(parameters);
    const int n = f.ekf->getStateSize();
    // Eigen's Random draws from std::rand, so this fixed seed gives each filter built here the
    // same covariance bit for bit, which the exact comparisons between two filters rely on. It
    // also restarts the global sequence for whatever the caller draws next.
    std::srand(7);
    MatrixXd B = MatrixXd::Random(n, n);
    // B B^T is symmetric without negative eigenvalues, and the identity lifts them all by 1, so
    // the result is a valid, invertible covariance.
    f.impl.writableCovariance() = B * B.transpose() + MatrixXd::Identity(n, n);
    return f;
}

// A negative sigma switches the chi-square test off, a negative threshold the RMS test; a
// non-finite residual is refused with 3 even then. The RMS test decides first, so a residual that
// fails both reports 2.
TEST(EkfGateTest, Outcomes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        VectorXd residual;
        double sigma, rmsThreshold;
        int expected;
    };
    const auto v = [](std::initializer_list<double> values) {
        VectorXd r(values.size());
        int i = 0;
        for (double value : values) r(i++) = value;
        return r;
    };
    // The RMS of (3, 4) is sqrt(25 / 2) = 3.536, between the thresholds 3.5 and 3.6, and its
    // chi-square statistic is 25, far above the 5.99 allowed for two entries. For one entry the
    // bound is 3.8415: 1.96 squared is 3.8416 and fails, 1.95 squared is 3.8025 and passes.
    const Case cases[] = {
        {"both tests off", v({1e9, -1e9}), -1, -1, 0},
        {"rms above", v({3, 4}), -1, 3.5, 2},
        {"rms above skips chi-square", v({3, 4}), kUnitSigma, 3.5, 2},
        {"rms below, chi-square off", v({3, 4}), -1, 3.6, 0},
        {"rms below, chi-square fails", v({3, 4}), kUnitSigma, 3.6, 3},
        {"1.96 sigma", v({1.96}), kUnitSigma, -1, 3},
        {"1.95 sigma", v({1.95}), kUnitSigma, -1, 0},
        {"empty", VectorXd(0), kUnitSigma, 0.0, 0},
        {"NaN with both tests off", v({nan, 0}), -1, -1, 3},
        {"infinity with only rms", v({std::numeric_limits<double>::infinity()}), -1, 1e300, 3},
    };
    Filter f;
    for (const Case &c : cases) {
        const Eigen::Index m = c.residual.size();
        // A zero Jacobian keeps the state covariance out of the innovation covariance, which
        // leaves the measurement noise alone.
        const MatrixXd H = MatrixXd::Zero(m, 17);
        const VectorXd h = VectorXd::Zero(m);
        EXPECT_EQ(f.ekf->outlierTest(H, h, c.residual, c.sigma, c.rmsThreshold), c.expected) << c.name;
    }
    // Judging a measurement must not alter the filter, so it still equals a newly built one.
    EXPECT_EQ(f.impl.P, Filter().impl.P);
    EXPECT_EQ(f.impl.x, Filter().impl.x);
}

TEST(EkfGateTest, DecisionDoesNotDependOnTheNoiseScale) {
    // One row seeing the first position entry with true variance 1 and measurement sigma 1:
    // the innovation variance is 2 in true units, whatever factor the filter stores it with.
    const double bound = std::sqrt(2 * 3.8414588206941245);
    // The bound is sqrt(2 * 3.8415) = 2.772, and residuals a millionth of it below and above must
    // be told apart at each scale. If only one of covariance and noise carried the factor, the
    // decision would shift with it.
    for (const double noiseScale : {1.0, 500.0, 1e4}) {
        odometry::Parameters parameters;
        parameters.odometry.noiseScale = noiseScale;
        Filter f(parameters);
        // Variances are stored multiplied by noiseScale squared: at 500, a true variance of 1
        // becomes 250000. The other entries do not matter, since the Jacobian reads only this one.
        f.impl.writableCovariance()(0, 0) = noiseScale * noiseScale;
        MatrixXd H = MatrixXd::Zero(1, 3);
        H(0, 0) = 1;
        const VectorXd h = VectorXd::Zero(1);
        EXPECT_EQ(f.ekf->outlierTest(H, h, VectorXd::Constant(1, bound * (1 - 1e-6)), 1.0, -1), 0) << noiseScale;
        EXPECT_EQ(f.ekf->outlierTest(H, h, VectorXd::Constant(1, bound * (1 + 1e-6)), 1.0, -1), 3) << noiseScale;
    }
}

// The residual is zero throughout, so its statistic cannot exceed a bound. A result of 3 can
// therefore come only from the innovation covariance, spoilt first by a negative variance and then
// by a NaN in the Jacobian.
TEST(EkfGateTest, RefusedInnovationCovarianceFails) {
    Filter f;
    MatrixXd H = MatrixXd::Zero(1, 3);
    H(0, 0) = 1;
    const VectorXd zero = VectorXd::Zero(1);
    EXPECT_EQ(f.ekf->outlierTest(H, zero, zero, kUnitSigma, -1), 0);
    f.impl.writableCovariance()(0, 0) = -1e6;
    EXPECT_EQ(f.ekf->outlierTest(H, zero, zero, kUnitSigma, -1), 3);
    // The variance is made valid again so that the NaN alone causes the next refusal.
    f.impl.writableCovariance()(0, 0) = 1;
    H(0, 1) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(f.ekf->outlierTest(H, zero, zero, kUnitSigma, -1), 3);
}

TEST(EkfGateTest, MeasurementsLongerThanTheTable) {
    Filter f;
    const double quantile201 = 235.0765096435535;
    const int m = 201;
    const MatrixXd H = MatrixXd::Zero(m, 1);
    const VectorXd h = VectorXd::Zero(m);
    // The second round asks for the same length again, so a quantile remembered from the first
    // call would have to decide just as a new one does.
    for (int repeat = 0; repeat < 2; ++repeat) {
        // Each squared entry is quantile201 / 201, so the 201 of them add up to the quantile
        // itself. The factor 1 - 1e-9 or 1 + 1e-9 moves the sum by about 2e-9 of its value, and
        // the quantile the gate uses must be at least that accurate.
        const VectorXd inside = VectorXd::Constant(m, std::sqrt(quantile201 / m) * (1 - 1e-9));
        const VectorXd outside = VectorXd::Constant(m, std::sqrt(quantile201 / m) * (1 + 1e-9));
        EXPECT_EQ(f.ekf->outlierTest(H, h, inside, kUnitSigma, -1), 0);
        EXPECT_EQ(f.ekf->outlierTest(H, h, outside, kUnitSigma, -1), 3);
    }
    // With 400 entries the statistic is 400 for ones and 1600 for twos, on either side of a 0.95
    // quantile near 448.
    const VectorXd large = VectorXd::Constant(400, 1.0);
    EXPECT_EQ(f.ekf->outlierTest(MatrixXd::Zero(400, 1), VectorXd::Zero(400), large, kUnitSigma, -1), 0);
    EXPECT_EQ(f.ekf->outlierTest(MatrixXd::Zero(400, 1), VectorXd::Zero(400), 2 * large, kUnitSigma, -1), 3);
}

TEST(EkfUpdateTest, UpdateNormalisesEveryQuaternion) {
    Filter f;
    f.impl.x.segment<4>(6) = Eigen::Vector4d(2, 0, 0, 0);
    f.impl.x.segment<4>(17 + 3) = Eigen::Vector4d(0, 0, 3, 0);
    // The measurement sees only the first position entry, so the quaternions can reach unit length
    // only through the normalisation that ends the update. With a single nonzero component,
    // lengths 2 and 3 divide out exactly, which is why exact comparison works.
    MatrixXd H = MatrixXd::Zero(1, 1);
    H(0, 0) = 1;
    f.ekf->update(H, VectorXd::Zero(1), VectorXd::Constant(1, 1e-6), 0.01);
    EXPECT_EQ(f.ekf->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(f.ekf->getTrailOrientation(0), Eigen::Vector4d(0, 0, 1, 0));
}

// P - K H P and the Joseph form (I - K H) P (I - K H)^T + K R K^T are algebraically equal when K
// is the optimal gain, so the covariances may differ only by rounding. The choice of form does not
// enter the state correction, so the states must be identical.
TEST(EkfUpdateTest, JosephFormMatchesTheShortFormForTheOptimalGain) {
    odometry::Parameters joseph;
    joseph.odometry.josephFormUpdate = true;
    Filter a = correlatedFilter(), b = correlatedFilter(joseph);
    ASSERT_EQ(a.impl.P, b.impl.P);
    std::srand(11);
    // The rows are dense over the whole state: 17 inertial entries and 20 trail poses of 7 make
    // 157.
    const MatrixXd H = MatrixXd::Random(40, 157);
    const VectorXd h = VectorXd::Random(40), z = VectorXd::Random(40);
    a.ekf->update(H, h, z, 0.01);
    b.ekf->update(H, h, z, 0.01);
    const double scale = a.impl.P.cwiseAbs().maxCoeff();
    EXPECT_LT((a.impl.P - b.impl.P).cwiseAbs().maxCoeff(), 1e-9 * scale);
    EXPECT_LT((b.impl.P - b.impl.P.transpose()).cwiseAbs().maxCoeff(), 1e-12 * scale);
    EXPECT_EQ(a.impl.x, b.impl.x);
    EXPECT_TRUE(a.ekf->isPositiveSemiDefinite());
}

// The Jacobian's 24 columns end with trail pose 0, entries 17 to 23. Entries beyond its width,
// such as pose 1 from 24 on, must still be corrected through their covariance with the measured
// ones.
TEST(EkfUpdateTest, NarrowJacobianCorrectsTheWholeState) {
    Filter f;
    // Pose 0 correlated with the gyroscope bias and with trail pose 1.
    f.impl.writableCovariance()(17, 10) = f.impl.writableCovariance()(10, 17) = 0.5 * std::sqrt(f.impl.P(17, 17) * f.impl.P(10, 10));
    // Entry 25 is the second position entry of pose 1. Its gain from entry 18 is covariance over
    // variance, 0.5, so a correction of 2 there moves it by 1.
    f.impl.writableCovariance()(18, 25) = f.impl.writableCovariance()(25, 18) = 0.5 * f.impl.P(18, 18);
    MatrixXd H = MatrixXd::Zero(2, 17 + 7);
    H(0, 17) = 1;
    H(1, 18) = 1;
    f.ekf->update(H, VectorXd::Zero(2), Eigen::Vector2d(1, 2), 0.01);
    EXPECT_NEAR(f.impl.x(17), 1, 1e-6);
    EXPECT_NEAR(f.impl.x(18), 2, 1e-6);
    EXPECT_GT(std::abs(f.impl.x(10)), 0);
    EXPECT_NEAR(f.impl.x(25), 1, 1e-6); // half the correlation of an equal variance
    // No covariance ties entry 26 to a measured entry, so its gain is exactly zero.
    EXPECT_EQ(f.impl.x(26), 0);
}

int occurrences(const std::string &text, const std::string &part) {
    int count = 0;
    // The search resumes one character after the last match, so overlapping occurrences count too.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Three updates are refused in turn, for a NaN measurement, an infinite Jacobian entry and an
// indefinite innovation covariance. Each must leave state and covariance bit for bit as they were,
// down to the quaternion of length 2.
TEST(EkfUpdateTest, UnusableMeasurementsChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Filter f = correlatedFilter();
    f.impl.x.segment<4>(20) = Eigen::Vector4d(0, 2, 0, 0); // would be normalised by an update
    const VectorXd x0 = f.impl.x;
    const MatrixXd P0 = f.impl.P;
    MatrixXd H = MatrixXd::Zero(2, 5);
    H(0, 0) = H(1, 4) = 1;
    // The capture spans all the refused updates, so the message count below covers them together.
    // GetCapturedStderr has to end it before another capture can start.
    testing::internal::CaptureStderr();
    f.ekf->update(H, VectorXd::Zero(2), Eigen::Vector2d(nan, 1), 0.1);
    MatrixXd infiniteH = H;
    infiniteH(1, 2) = std::numeric_limits<double>::infinity();
    f.ekf->update(infiniteH, VectorXd::Zero(2), Eigen::Vector2d(1, 1), 0.1);
    EXPECT_EQ(f.impl.x, x0);
    EXPECT_EQ(f.impl.P, P0);
    // sigma^2 is small against the negative variance: S is indefinite.
    f.impl.writableCovariance()(0, 0) = -1e3;
    // The covariance has just been altered on purpose, so the copy to compare with is taken anew;
    // P0 no longer applies.
    const MatrixXd indefinite = f.impl.P;
    f.ekf->update(H, VectorXd::Zero(2), Eigen::Vector2d(1, 1), 0.01);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.impl.x, x0);
    EXPECT_EQ(f.impl.P, indefinite);
    // At most one message may appear for all the refusals together, and none at all passes as
    // well. The next check then requires that no other warning was printed.
    EXPECT_LE(occurrences(messages, "skipping a filter update"), 1);
    EXPECT_EQ(occurrences(messages, "Vexolan WARN:"), occurrences(messages, "skipping a filter update"));
}

TEST(EkfUpdateTest, SingularInnovationCovarianceActsAsItsRank) {
    // The same exact measurement twice: S is singular, and the pseudo-inverse makes
    // it one exact measurement instead of infinities.
    Filter twice, once;
    MatrixXd H2 = MatrixXd::Zero(2, 1), H1 = MatrixXd::Zero(1, 1);
    H2.setOnes();
    H1.setOnes();
    // With prior variance p, S is p in all four places and its pseudo-inverse is 1 / (4p) in all
    // four. The gain for entry 0 is then (1/2, 1/2), and the correction 0.25 / 2 + 0.25 / 2 =
    // 0.25, the same as from one measurement.
    twice.ekf->update(H2, VectorXd::Zero(2), Eigen::Vector2d(0.25, 0.25), 0);
    once.ekf->update(H1, VectorXd::Zero(1), VectorXd::Constant(1, 0.25), 0);
    EXPECT_TRUE(twice.impl.P.allFinite());
    EXPECT_DOUBLE_EQ(twice.impl.x(0), 0.25);
    EXPECT_LT((twice.impl.x - once.impl.x).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT((twice.impl.P - once.impl.P).cwiseAbs().maxCoeff(), 1e-12);

    // Locked biases measured without noise: S = 0 gives no correction at all.
    Filter locked;
    locked.ekf->lockBiases();
    const MatrixXd P0 = locked.impl.P;
    // The pseudo-inverse of a zero matrix is zero, so the gain vanishes and the residual (1, 2, 3)
    // has no effect.
    locked.ekf->gyroBiasUpdate(Eigen::Vector3d(1, 2, 3), 0);
    EXPECT_EQ(locked.ekf->getGyroBias(), Eigen::Vector3d::Zero());
    EXPECT_EQ(locked.impl.P, P0);
}

// The textbook update on a dense copy: K = P H^T S^-1 with H padded to the state
// width, x + K y and P - K H P.
struct ReferenceUpdate {
    VectorXd x;
    MatrixXd P;

    // Reads the filter's state and covariance as they are now, so it must be built before the
    // update it is compared with. y is the residual z - h, not the measurement.
    ReferenceUpdate(const Filter &f, const MatrixXd &H, const VectorXd &y, double sigma) {
        const Eigen::Index n = f.impl.P.rows();
        MatrixXd padded = MatrixXd::Zero(H.rows(), n);
        padded.leftCols(H.cols()) = H;
        // P is stored multiplied by kVarianceScale, so the noise needs the same factor; the scale
        // then cancels in K.
        const MatrixXd R =
            sigma * sigma * ekf_test::kVarianceScale * MatrixXd::Identity(H.rows(), H.rows());
        const MatrixXd S = padded * f.impl.P * padded.transpose() + R;
        const MatrixXd K = f.impl.P * padded.transpose() * S.ldlt().solve(MatrixXd::Identity(S.rows(), S.rows()));
        x = f.impl.x + K * y;
        P = f.impl.P - K * padded * f.impl.P;
    }
};

double relativeError(const MatrixXd &actual, const MatrixXd &expected) {
    // The error is measured against the largest expected entry, so small entries are held only to
    // an absolute tolerance. The expected matrix must not be all zero, or this divides by zero.
    return (actual - expected).cwiseAbs().maxCoeff() / expected.cwiseAbs().maxCoeff();
}

// Rows of a visual track: two per observation of the listed trail poses (-1 the
// current pose), each touching the observing pose's position and orientation, and
// every row the time offset; columns up to the last touched one, or the whole state.
MatrixXd trackJacobian(const Filter &f, const std::vector<int> &poses, int repeats, bool fullWidth) {
    const odometry::EkfStateLayout &layout = f.impl.layout;
    int width = layout.index(odometry::EkfVariable::SFT) + 1;
    // Taking the maximum makes the order of the poses irrelevant. For {-1, 0, 4} the width is the
    // end of pose 4's orientation, 17 + 4 * 7 + 3 + 4 = 52.
    for (int pose : poses) width = std::max(width, layout.orientationIndex(pose) + 4);
    if (fullWidth) width = f.ekf->getStateSize();
    MatrixXd H = MatrixXd::Zero(2 * static_cast<Eigen::Index>(poses.size()) * repeats, width);
    Eigen::Index row = 0;
    for (int r = 0; r < repeats; ++r) {
        for (int pose : poses) {
            H.block<2, 3>(row, layout.positionIndex(pose)).setRandom();
            H.block<2, 4>(row, layout.orientationIndex(pose)).setRandom();
            H.block<2, 1>(row, layout.index(odometry::EkfVariable::SFT)).setRandom();
            row += 2;
        }
    }
    return H;
}

// The update ends by normalising every quaternion of the state; the reference does the same.
void normalizeLikeTheFilter(const Filter &f, VectorXd &x) {
    const odometry::EkfStateLayout &layout = f.impl.layout;
    // Starts at -1, the current pose, and covers the trail poses whether measured or not. Only the
    // state is normalised; the covariance has no matching step.
    for (int pose = -1; pose < f.ekf->getCamPoseCount(); ++pose) {
        const int i = layout.orientationIndex(pose);
        x.segment<4>(i).normalize();
    }
}

TEST(EkfUpdateTest, StructuredUpdateMatchesTheGainForm) {
    struct Case {
        const char *name;
        std::vector<int> poses;
        int repeats;
        bool fullWidth, joseph, gateFirst;
    };
    // The shapes cover few rows and many: {-1, 1, 5} repeated six times gives 36 rows on only 3 *
    // 7 + 1 = 22 nonzero columns, while the three-pose track has 6 rows.
    const Case cases[] = {
        {"compact track over three poses", {-1, 0, 4}, 1, false, false, false},
        {"compact track gated first", {-1, 2, 3, 9}, 1, false, false, true},
        {"stereo track over the whole trail", {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                   19},
            2, false, false, true},
        {"stacked rows outnumbering their columns", {-1, 1, 5}, 6, true, false, false},
        {"stacked rows, Joseph form", {-1, 1, 5}, 6, true, true, false},
        {"track, Joseph form, gated first", {-1, 0, 4}, 1, false, true, true},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.josephFormUpdate = c.joseph;
        Filter f = correlatedFilter(parameters);
        // Seeding has to follow the construction of the filter, which reseeds the generator
        // itself.
        std::srand(13);
        const MatrixXd H = trackJacobian(f, c.poses, c.repeats, c.fullWidth);
        const VectorXd h = VectorXd::Random(H.rows()), z = VectorXd::Random(H.rows());
        const double sigma = 0.05;
        ReferenceUpdate reference(f, H, z - h, sigma);
        normalizeLikeTheFilter(f, reference.x);
        // The gate uses sigma 2.5 and the update 0.05, so only products free of the noise can
        // carry over; reusing the gate's innovation covariance whole would give a wrong gain. Its
        // decision does not matter here.
        if (c.gateFirst) f.ekf->outlierTest(H, h, z, 2.5, -1);
        f.ekf->update(H, h, z, sigma);
        EXPECT_LT(relativeError(f.impl.x, reference.x), 1e-9) << c.name;
        EXPECT_LT(relativeError(f.impl.P, reference.P), 1e-9) << c.name;
    }
}

TEST(EkfUpdateTest, GateProductsAreNotReusedAfterTheCovarianceChanged) {
    Filter gated = correlatedFilter(), fresh = correlatedFilter();
    std::srand(17);
    const MatrixXd H = trackJacobian(gated, {-1, 3, 6}, 1, false);
    const VectorXd h = VectorXd::Zero(H.rows()), z = VectorXd::Random(H.rows());
    gated.ekf->outlierTest(H, h, z, 2.5, -1);
    // A covariance row the track reads changes between the gate and the update.
    const int row = gated.impl.layout.positionIndex(3) + 1;
    // Doubling the row and then the column keeps the covariance symmetric and multiplies the
    // diagonal entry by 4. Both filters get the same change but only one ran the gate, so a stale
    // product would show as a difference.
    for (Filter *f : {&gated, &fresh}) {
        f->impl.writableCovariance().row(row) *= 2.0;
        f->impl.writableCovariance().col(row) *= 2.0;
    }
    gated.ekf->update(H, h, z, 0.05);
    fresh.ekf->update(H, h, z, 0.05);
    EXPECT_EQ(gated.impl.x, fresh.impl.x);
    EXPECT_EQ(gated.impl.P, fresh.impl.P);
}

// Residuals along a random direction scaled to just below and above the 0.95 quantile
// of the dense statistic z^T S^-1 z (in true units) pass and fail the gate; returns
// the direction. gate(z, sigma) runs the filter's test on H's rows.
template <class Gate>
VectorXd expectDecisionsOfTheDenseStatistic(const Filter &f, const MatrixXd &H, Gate gate) {
    // H must be as wide as the state, because it multiplies P directly, and its row count must be
    // a valid index into the quantile table.
    const Eigen::Index m = H.rows();
    const double sigma = 2.5;
    const MatrixXd S = H * f.impl.P * H.transpose() +
                       sigma * sigma * ekf_test::kVarianceScale * MatrixXd::Identity(m, m);
    const VectorXd direction = VectorXd::Random(m);
    // The factor kVarianceScale undoes the stored scale of S, which gives the statistic of the
    // unscaled direction in true units.
    const double unit = ekf_test::kVarianceScale * direction.dot(S.ldlt().solve(direction));
    const double quantile = util::chiSquareQuantiles95[m];
    for (const double fraction : {0.5, 0.999, 1.001, 2.0}) {
        // The statistic grows with the square of the residual's length, so this factor sets it to
        // fraction * quantile. The fractions 0.999 and 1.001 lie 0.1 percent either side of the
        // bound.
        const VectorXd z = std::sqrt(fraction * quantile / unit) * direction;
        EXPECT_EQ(gate(z, sigma), fraction < 1 ? 0 : 3) << fraction;
    }
    return direction;
}

TEST(EkfGateTest, DecisionsMatchTheDenseStatistic) {
    Filter f = correlatedFilter();
    std::srand(19);
    const MatrixXd H = trackJacobian(f, {-1, 0, 2, 7}, 1, true);
    expectDecisionsOfTheDenseStatistic(f, H, [&](const VectorXd &z, double sigma) {
        return f.ekf->outlierTest(H, VectorXd::Zero(H.rows()), z, sigma, -1);
    });
}

// A visual track's Jacobian in its structure: per observation of the listed trail
// poses two rows on that pose's position and orientation and on the time offset,
// and, with a point that moves with the poses, the rank-3 chain to every listed pose.
odometry::StructuredJacobian structuredTrack(const Filter &f, const std::vector<int> &poses, int repeats,
    bool chain) {
    const odometry::EkfStateLayout &layout = f.impl.layout;
    const int sft = layout.index(odometry::EkfVariable::SFT);
    int width = sft + 1;
    for (int pose : poses) width = std::max(width, layout.orientationIndex(pose) + 4);
    const Eigen::Index rows = 2 * static_cast<Eigen::Index>(poses.size()) * repeats;
    odometry::StructuredJacobian J;
    // The last argument is the rank of the chain, 0 for a point that does not move with the poses.
    // The size must be set before blocks and factors are filled.
    J.reset(rows, width, chain ? 3 : 0);
    Eigen::Index row = 0;
    for (int r = 0; r < repeats; ++r) {
        for (int pose : poses) {
            J.addBlock(row, layout.positionIndex(pose), 2, 3).setRandom();
            J.addBlock(row, layout.orientationIndex(pose), 2, 4).setRandom();
            J.addBlock(row, sft, 2, 1).setRandom();
            row += 2;
        }
    }
    // The chain is the product of a left factor with three columns and a right factor with three
    // rows. Through it each row depends on each listed pose, whereas the blocks tie a row only to
    // the pose that observed.
    if (chain) {
        J.left().setRandom();
        for (int pose : poses) {
            J.right().middleCols<3>(layout.positionIndex(pose)).setRandom();
            J.right().middleCols<4>(layout.orientationIndex(pose)).setRandom();
        }
    }
    return J;
}

MatrixXd dense(const odometry::StructuredJacobian &J) {
    // addTo adds to what the target holds, so it has to start from zero.
    MatrixXd H = MatrixXd::Zero(J.rows(), J.cols());
    J.addTo(H);
    return H;
}

TEST(EkfUpdateTest, StructuredJacobianGivesTheDenseUpdate) {
    struct Case {
        const char *name;
        std::vector<int> poses;
        int repeats;
        bool chain, joseph, gateFirst;
    };
    std::vector<int> wholeTrail;
    // Poses -1 to 19 are 21 in number, so two repeats give 84 rows.
    for (int pose = -1; pose < 20; ++pose) wholeTrail.push_back(pose);
    const Case cases[] = {
        {"fixed point over three poses", {-1, 0, 4}, 1, false, false, false},
        {"triangulated point, gated first", {-1, 2, 3, 9}, 1, true, false, true},
        {"stereo track over the whole trail, gated first", wholeTrail, 2, true, false, true},
        {"rows outnumbering their columns", {-1, 1}, 6, true, false, false},
        {"Joseph form, gated first", {-1, 0, 4}, 1, true, true, true},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.josephFormUpdate = c.joseph;
        Filter structured = correlatedFilter(parameters), plain = correlatedFilter(parameters);
        std::srand(23);
        const odometry::StructuredJacobian J = structuredTrack(structured, c.poses, c.repeats, c.chain);
        const MatrixXd H = dense(J);
        const VectorXd h = VectorXd::Random(H.rows()), z = VectorXd::Random(H.rows());
        const double sigma = 0.05;
        ReferenceUpdate reference(structured, H, z - h, sigma);
        normalizeLikeTheFilter(structured, reference.x);
        // Both filters run the gate, so the two forms of the Jacobian must also agree on the
        // decision, and each update may then draw on its own gate's products.
        if (c.gateFirst) {
            EXPECT_EQ(structured.ekf->outlierTest(J, h, z, 2.5, -1), plain.ekf->outlierTest(H, h, z, 2.5, -1))
                << c.name;
        }
        structured.ekf->update(J, h, z, sigma);
        plain.ekf->update(H, h, z, sigma);
        EXPECT_LT(relativeError(structured.impl.x, reference.x), 1e-9) << c.name;
        EXPECT_LT(relativeError(structured.impl.P, reference.P), 1e-9) << c.name;
        // The two forms must agree with each other a thousand times more closely than with the
        // textbook algebra.
        EXPECT_LT(relativeError(structured.impl.x, plain.impl.x), 1e-12) << c.name;
        EXPECT_LT(relativeError(structured.impl.P, plain.impl.P), 1e-12) << c.name;
        // Exact symmetry is demanded of the short form only; the Joseph form is not held to it.
        if (!c.joseph) {
            EXPECT_TRUE(structured.impl.P == structured.impl.P.transpose()) << c.name;
        }
    }
}

TEST(EkfGateTest, StructuredDecisionsMatchTheDenseStatistic) {
    Filter f = correlatedFilter();
    std::srand(29);
    const odometry::StructuredJacobian J = structuredTrack(f, {-1, 0, 2, 7}, 1, true);
    const Eigen::Index m = J.rows();
    MatrixXd H = MatrixXd::Zero(m, f.ekf->getStateSize());
    // leftCols is a view, so this writes into H itself. The columns beyond J stay zero, which
    // gives the helper its full-width matrix.
    J.addTo(H.leftCols(J.cols()));
    const VectorXd direction = expectDecisionsOfTheDenseStatistic(f, H, [&](const VectorXd &z, double sigma) {
        return f.ekf->outlierTest(J, VectorXd::Zero(m), z, sigma, -1);
    });
    // A broken chain cannot be judged, and the update it would make changes nothing.
    const double sigma = 2.5;
    odometry::StructuredJacobian broken = J;
    broken.left()(3, 1) = std::numeric_limits<double>::quiet_NaN();
    // Entries of at most 1e-3 against a sigma of 2.5 would pass easily with a finite Jacobian, so
    // the refusal is due to the NaN alone.
    const VectorXd z = 1e-3 * direction;
    EXPECT_EQ(f.ekf->outlierTest(broken, VectorXd::Zero(m), z, sigma, -1), 3);
    const VectorXd x = f.impl.x;
    const MatrixXd P = f.impl.P;
    f.ekf->update(broken, VectorXd::Zero(m), z, sigma);
    EXPECT_EQ(f.impl.x, x);
    EXPECT_EQ(f.impl.P, P);
}

TEST(EkfUpdateTest, StructuredGateProductsAreNotReusedAfterAChange) {
    std::srand(31);
    Filter probe = correlatedFilter();
    const odometry::StructuredJacobian J = structuredTrack(probe, {-1, 3, 6}, 1, true);
    const VectorXd h = VectorXd::Zero(J.rows()), z = VectorXd::Random(J.rows());
    // A component of pose 6's orientation, a column the Jacobian touches, so changing it affects
    // both the covariance products and the chain.
    const int row = probe.impl.layout.orientationIndex(6) + 2;
    odometry::StructuredJacobian changed = J;
    changed.right()(1, row) *= 2.0;
    const MatrixXd replacement = 0.5 * probe.impl.P;
    // Between the gate and the update: a coefficient of the Jacobian, or one of the
    // filter's own operations that rewrites covariance rows the products read.
    struct Case {
        const char *name;
        bool changeJacobian;
        std::function<void(Filter &)> change;
    };
    const Case cases[] = {
        {"a coefficient of the Jacobian", true, [](Filter &) {}},
        {"a direct write",
            false,
            [&](Filter &f) {
                f.impl.writableCovariance().row(row) *= 2.0;
                f.impl.writableCovariance().col(row) *= 2.0;
            }},
        {"a prediction",
            false,
            [](Filter &f) {
                // The clock is set first so that the prediction covers 0.01 s, from 1.0 to 1.01.
                f.ekf->setTime(1.0);
                f.ekf->predict(1.01, Eigen::Vector3d(0.1, -0.2, 0.3), Eigen::Vector3d(0.2, 0.1, 9.9));
            }},
        {"a velocity update", false, [](Filter &f) { f.ekf->velocityUpdate(Eigen::Vector3d(0.1, 0, 0), 1e-2); }},
        {"a trail augmentation", false,
            [](Filter &f) {
                f.ekf->setTime(1.0);
                f.ekf->augmentPoseTrail(-1);
            }},
        {"a new covariance", false, [&](Filter &f) { f.ekf->setCovariance(replacement); }},
    };
    for (const Case &c : cases) {
        // New filters for each case keep one change from leaking into the next. Both start out
        // equal to probe, which itself is never changed.
        Filter gated = correlatedFilter(), fresh = correlatedFilter();
        gated.ekf->outlierTest(J, h, z, 2.5, -1);
        for (Filter *f : {&gated, &fresh}) c.change(*f);
        // A change that left the covariance as it was would prove nothing, so each case must
        // differ from the untouched probe. The Jacobian case is exempt because its function does
        // nothing.
        ASSERT_TRUE(c.changeJacobian || gated.impl.P != probe.impl.P) << c.name;
        const odometry::StructuredJacobian &applied = c.changeJacobian ? changed : J;
        gated.ekf->update(applied, h, z, 0.05);
        fresh.ekf->update(applied, h, z, 0.05);
        EXPECT_EQ(gated.impl.x, fresh.impl.x) << c.name;
        EXPECT_EQ(gated.impl.P, fresh.impl.P) << c.name;
    }
}

} // namespace
