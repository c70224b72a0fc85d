/*
 * Checks a hand-derived Jacobian against one measured by finite differences. The measured matrix
 * is built column by column from calls of the function, then compared in size and after that entry
 * by entry. The result is a gtest assertion result, so it belongs inside EXPECT_TRUE or
 * ASSERT_TRUE, and on failure it names the first differing entry and prints both matrices.
 */
#ifndef VEXOLAN_TEST_SUPPORT_JACOBIAN_CHECK_HPP
#define VEXOLAN_TEST_SUPPORT_JACOBIAN_CHECK_HPP

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <functional>

namespace test_support {

// Central finite-difference Jacobian of f at x.
inline Eigen::MatrixXd numericJacobian(
    const std::function<Eigen::VectorXd(const Eigen::VectorXd &)> &f,
    const Eigen::VectorXd &x,
    double step = 1e-6) {
    // Needed for its size alone, which sets the number of rows.
    const Eigen::VectorXd f0 = f(x);
    Eigen::MatrixXd jacobian(f0.size(), x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        Eigen::VectorXd plus = x, minus = x;
        plus(i) += step;
        minus(i) -= step;
        jacobian.col(i) = (f(plus) - f(minus)) / (2 * step);
    }
    return jacobian;
}

// Fails the calling test when the analytic Jacobian differs from the numeric one
// by more than the tolerance, relative to the larger of 1 and the numeric entry.
inline ::testing::AssertionResult jacobianMatches(
    const Eigen::MatrixXd &analytic,
    const std::function<Eigen::VectorXd(const Eigen::VectorXd &)> &f,
    const Eigen::VectorXd &x,
    double tolerance = 1e-5,
    double step = 1e-6) {
    const Eigen::MatrixXd numeric = numericJacobian(f, x, step);
    // Sizes come first, because the loops below index the analytic matrix with the numeric one's
    // bounds.
    if (analytic.rows() != numeric.rows() || analytic.cols() != numeric.cols()) {
        return ::testing::AssertionFailure()
               << "Jacobian size " << analytic.rows() << "x" << analytic.cols()
               << ", expected " << numeric.rows() << "x" << numeric.cols();
    }
    for (Eigen::Index r = 0; r < numeric.rows(); ++r) {
        for (Eigen::Index c = 0; c < numeric.cols(); ++c) {
            const double scale = std::max(1.0, std::abs(numeric(r, c)));
            // Written as a negated <= so that a NaN in either matrix fails too. With tolerance
            // 1e-5, a numeric entry of 200 allows a difference of 2e-3 and one of 0.01 allows
            // 1e-5.
            if (!(std::abs(analytic(r, c) - numeric(r, c)) <= tolerance * scale)) {
                return ::testing::AssertionFailure()
                       << "entry (" << r << ", " << c << "): analytic " << analytic(r, c)
                       << ", numeric " << numeric(r, c) << "\nanalytic:\n"
                       << analytic << "\nnumeric:\n"
                       << numeric;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace test_support

#endif
