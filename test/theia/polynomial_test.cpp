/*
 * Checks the polynomial root finder against polynomials with known roots, from empty and constant
 * input through the closed forms for degrees one and two to companion matrices above that.
 * Coefficients go in as one vector, and the real and imaginary parts come back in two optional
 * outputs. Closed-form results are compared by index, while higher-degree roots are sorted or
 * matched by distance first. Warnings are tested by capturing stderr around a call. The last tests
 * run the solver on four threads at once and call the quadratic helpers directly with fixed-size
 * arrays.
 */
#include "theia/polynomial.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <thread>
#include <vector>

namespace {

using theia::FindPolynomialRoots;

// Coefficients run from the highest power down to the constant term, so poly({1.0, -3.0, 2.0}) is
// x^2 - 3x + 2.
Eigen::VectorXd poly(std::initializer_list<double> coefficients) {
    Eigen::VectorXd result(coefficients.size());
    int i = 0;
    for (double c : coefficients) result(i++) = c;
    return result;
}

// Works on a copy, so checks above degree two need not depend on the order in which the solver
// reports its roots.
std::vector<double> sorted(const Eigen::VectorXd &v) {
    std::vector<double> values(v.data(), v.data() + v.size());
    std::sort(values.begin(), values.end());
    return values;
}

TEST(FindPolynomialRoots, MessagesAndUntouchedOutputs) {
    // The outputs start with different sizes and nonzero values, so a resize as well as a write
    // would show in the comparisons below.
    Eigen::VectorXd real = poly({7.0}), imaginary = poly({8.0, 9.0});

    testing::internal::CaptureStderr();
    EXPECT_FALSE(FindPolynomialRoots(Eigen::VectorXd(), &real, &imaginary));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexolan WARN: Invalid polynomial of size 0 passed to FindPolynomialRoots\n");

    testing::internal::CaptureStderr();
    // Dropping the leading zeros leaves the constant 5. The call still returns true, so true does
    // not promise that the outputs were filled.
    EXPECT_TRUE(FindPolynomialRoots(poly({0.0, 0.0, 5.0}), &real, &imaginary));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexolan WARN: Trying to extract roots from a constant polynomial in "
              "FindPolynomialRootsCompanionMatrix\n");
    EXPECT_EQ(real, poly({7.0}));
    EXPECT_EQ(imaginary, poly({8.0, 9.0}));

    // All-zero polynomials keep their last coefficient and are constant.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(FindPolynomialRoots(poly({0.0, 0.0}), &real, nullptr));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("constant polynomial"), std::string::npos);
}

TEST(FindPolynomialRoots, ClosedFormDegreesOneAndTwo) {
    struct Case {
        Eigen::VectorXd polynomial;
        std::vector<double> real, imaginary;
    };
    // Expected roots stand in the order the solver must return them. For 2x^2 - 4x + 10 the
    // discriminant is 16 - 80 = -64, so the roots are (4 +- 8i) / 4 = 1 +- 2i, positive imaginary
    // part first.
    const Case cases[] = {
        {poly({0.0, 2.0, -4.0}), {2.0}, {0.0}},          // leading zeros dropped first
        {poly({1.0, -3.0, 2.0}), {1.0, 2.0}, {0.0, 0.0}}, // b < 0 branch, small root first
        {poly({1.0, 3.0, 2.0}), {-2.0, -1.0}, {0.0, 0.0}},
        {poly({1.0, 0.0, 1.0}), {-0.0, -0.0}, {1.0, -1.0}},
        {poly({1.0, 0.0, 0.0}), {0.0, 0.0}, {0.0, 0.0}}, // double root 0: no 0 / 0
        {poly({-3.0, 0.0, 0.0}), {0.0, 0.0}, {0.0, 0.0}},
        {poly({2.0, -4.0, 10.0}), {1.0, 1.0}, {2.0, -2.0}},
    };
    for (const Case &c : cases) {
        Eigen::VectorXd real, imaginary;
        ASSERT_TRUE(FindPolynomialRoots(c.polynomial, &real, &imaginary));
        ASSERT_EQ(real.size(), static_cast<Eigen::Index>(c.real.size()));
        ASSERT_EQ(imaginary.size(), static_cast<Eigen::Index>(c.imaginary.size()));
        for (std::size_t i = 0; i < c.real.size(); ++i) {
            // This comparison treats -0.0 and 0.0 as equal, so the signed zeros in the table do
            // not pin down a sign.
            EXPECT_DOUBLE_EQ(real(i), c.real[i]) << c.polynomial.transpose();
            EXPECT_DOUBLE_EQ(imaginary(i), c.imaginary[i]) << c.polynomial.transpose();
        }
    }
    // Null outputs are fine for the closed forms.
    EXPECT_TRUE(FindPolynomialRoots(poly({1.0, -3.0, 2.0}), nullptr, nullptr));
}

TEST(FindPolynomialRoots, CompanionMatrixRoots) {
    // The second cubic is twice the first and has the same roots 1, 2 and 3, so a leading
    // coefficient other than 1 must cancel out.
    for (const Eigen::VectorXd &p : {poly({1.0, -6.0, 11.0, -6.0}), poly({2.0, -12.0, 22.0, -12.0})}) {
        Eigen::VectorXd real, imaginary;
        ASSERT_TRUE(FindPolynomialRoots(p, &real, &imaginary));
        const std::vector<double> roots = sorted(real);
        ASSERT_EQ(roots.size(), 3u);
        EXPECT_NEAR(roots[0], 1.0, 1e-10);
        EXPECT_NEAR(roots[1], 2.0, 1e-10);
        EXPECT_NEAR(roots[2], 3.0, 1e-10);
        EXPECT_NEAR(imaginary.cwiseAbs().maxCoeff(), 0.0, 1e-10);
    }
    // (x^2 + 1)(x - 2)(x + 3) with badly scaled coefficients after expansion, x^4 + x^3 - 5x^2 + x - 6.
    Eigen::VectorXd real, imaginary;
    ASSERT_TRUE(FindPolynomialRoots(poly({1.0, 1.0, -5.0, 1.0, -6.0}), &real, &imaginary));
    ASSERT_EQ(real.size(), 4);
    std::vector<std::complex<double>> roots;
    for (int i = 0; i < 4; ++i) roots.emplace_back(real(i), imaginary(i));
    // The expected roots lie more than 1 apart, so one computed root cannot satisfy two of them
    // within 1e-9. Passing therefore means a one-to-one match in whatever order they came.
    for (std::complex<double> expected : {std::complex<double>(2, 0), std::complex<double>(-3, 0),
                                          std::complex<double>(0, 1), std::complex<double>(0, -1)}) {
        double best = 1e9;
        for (auto root : roots) best = std::min(best, std::abs(root - expected));
        EXPECT_LT(best, 1e-9) << expected;
    }
    // A pure power has a zero column in the companion matrix; balancing must leave it finite.
    ASSERT_TRUE(FindPolynomialRoots(poly({1.0, 0.0, 0.0, 0.0}), &real, &imaginary));
    EXPECT_NEAR(real.cwiseAbs().maxCoeff(), 0.0, 1e-12);
    // Widely spread roots 1e-3, 1, 1e3 survive thanks to the balancing.
    ASSERT_TRUE(FindPolynomialRoots(poly({1.0, -1001.001, 1001.001, -1.0}), &real, nullptr));
    const std::vector<double> spread = sorted(real);
    // The tolerances grow with the roots, which keeps the relative accuracy asked for between 1e-9
    // and 1e-10.
    EXPECT_NEAR(spread[0], 1e-3, 1e-12);
    EXPECT_NEAR(spread[1], 1.0, 1e-9);
    EXPECT_NEAR(spread[2], 1e3, 1e-7);
}

TEST(FindPolynomialRoots, NullRealOutputAboveDegreeTwo) {
    Eigen::VectorXd imaginary;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(FindPolynomialRoots(poly({1.0, 0.0, 1.0, 0.0}), nullptr, &imaginary));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexolan WARN: NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots "
              "will not be returned.\n");
    // The polynomial is x^3 + x = x(x^2 + 1) with roots 0, i and -i, hence the sorted imaginary
    // parts -1, 0, 1.
    ASSERT_EQ(imaginary.size(), 3);
    const std::vector<double> parts = sorted(imaginary);
    EXPECT_NEAR(parts[0], -1.0, 1e-12);
    EXPECT_NEAR(parts[1], 0.0, 1e-12);
    EXPECT_NEAR(parts[2], 1.0, 1e-12);
}

TEST(FindPolynomialRoots, ThreadsDoNotShareWorkingStorage) {
    std::vector<std::thread> threads;
    // One slot per thread lets the workers count without a lock; the slots are read after the
    // joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            // Roots t + 1, t + 2, t + 3, t + 4.
            Eigen::VectorXd p = poly({1.0});
            for (int r = 1; r <= 4; ++r) {
                Eigen::VectorXd next = Eigen::VectorXd::Zero(p.size() + 1);
                // Multiplies p by (x - (t + r)): the head copy is p times x, the tail subtracts
                // the scaled p. With t = 0, {1, -1} becomes {1, -1, 0} and then {1, -3, 2}.
                next.head(p.size()) += p;
                next.tail(p.size()) -= (t + r) * p;
                p = next;
            }
            for (int run = 0; run < 500; ++run) {
                Eigen::VectorXd real;
                if (!FindPolynomialRoots(p, &real, nullptr) || std::abs(sorted(real)[0] - (t + 1)) > 1e-8) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(QuadraticRoots, RealPartsAndDegenerateLeadingCoefficient) {
    std::complex<double> complexRoots[2];
    ASSERT_EQ(theia::QuadraticRoots(0.0, 2.0, -4.0, complexRoots), 1);
    EXPECT_EQ(complexRoots[0], std::complex<double>(2.0, 0.0));
    ASSERT_EQ(theia::QuadraticRoots(1.0, -3.0, 2.0, complexRoots), 2);
    EXPECT_EQ(complexRoots[0], std::complex<double>(1.0, 0.0));
    EXPECT_EQ(complexRoots[1], std::complex<double>(2.0, 0.0));
    ASSERT_EQ(theia::QuadraticRoots(1.0, 2.0, 5.0, complexRoots), 2);
    EXPECT_EQ(complexRoots[0], std::complex<double>(-1.0, 2.0));
    EXPECT_EQ(complexRoots[1], std::complex<double>(-1.0, -2.0));

    // x^2 has the double root 0, which must come back twice rather than 0 / 0.
    ASSERT_EQ(theia::QuadraticRoots(2.0, 0.0, 0.0, complexRoots), 2);
    EXPECT_EQ(complexRoots[0], std::complex<double>(0.0, 0.0));
    EXPECT_EQ(complexRoots[1], std::complex<double>(0.0, 0.0));

    // The nonzero start values prove that the zeros checked next were written by the call.
    double roots[2] = {9.0, 9.0};
    ASSERT_EQ(theia::QuadraticRootsRealParts(1.0, 0.0, 0.0, roots), 2);
    EXPECT_EQ(roots[0], 0.0);
    EXPECT_EQ(roots[1], 0.0);
    ASSERT_EQ(theia::QuadraticRootsRealParts(1.0, 0.0, 1.0, roots), 2);
    EXPECT_EQ(roots[0], 0.0);
    EXPECT_EQ(roots[1], 0.0);
    ASSERT_EQ(theia::QuadraticRootsRealParts(1.0, 2.0, 5.0, roots), 2);
    EXPECT_EQ(roots[0], -1.0);
    EXPECT_EQ(roots[1], -1.0);
    // Large b: the stable forms keep the small root accurate.
    ASSERT_EQ(theia::QuadraticRootsRealParts(1.0, 1e8, 1.0, roots), 2);
    // The textbook -b + sqrt(b^2 - 4ac) would subtract two nearly equal numbers around 1e8 and
    // lose almost all digits of the root near -1e-8.
    EXPECT_DOUBLE_EQ(roots[0], -1e8);
    EXPECT_NEAR(roots[1], -1e-8, 1e-22);
}

} // namespace
