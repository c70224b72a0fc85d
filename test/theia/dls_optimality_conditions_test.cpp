/*
 * Checks the three cubics derived from a 9 by 9 cost matrix M against the cost itself. The cost
 * numerator is rbar^T M rbar, where rbar lists the entries of an unnormalised rotation that is
 * quadratic in s; the numerator is therefore quartic and its gradient cubic. One test compares two
 * coefficients with formulas worked out by hand, the other compares all three cubics with the
 * gradient at random points.
 */
#include "theia/dls_optimality_conditions.hpp"

#include "test/support/jacobian_check.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using theia::CubicCoefficients;
using theia::DlsCostMatrix;

using Vector9 = Eigen::Matrix<double, 9, 1>;

// A deliberately non-symmetric cost matrix: the coefficients must use it as given.
DlsCostMatrix randomCost(unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    DlsCostMatrix cost;
    for (int i = 0; i < 81; ++i) cost.data()[i] = unit(engine);
    return cost;
}

// Entries, row by row, of (1 - s^T s) I - 2 [s]x + 2 s s^T.
Vector9 unnormalisedRotation(const Eigen::Vector3d &s) {
    Eigen::Matrix3d cross;
    cross << 0, -s(2), s(1), s(2), 0, -s(0), -s(1), s(0), 0;
    const Eigen::Matrix3d rbar = (1 - s.squaredNorm()) * Eigen::Matrix3d::Identity() - 2 * cross +
                                 2 * s * s.transpose();
    // Eigen stores matrices by column, so the data of the transpose are the entries of rbar row by
    // row. The return copies them before the local matrix goes away.
    const Eigen::Matrix3d transposed = rbar.transpose();
    return Eigen::Map<const Vector9>(transposed.data());
}

double evaluateCubic(const CubicCoefficients &f, const Eigen::Vector3d &s) {
    double value = 0.0;
    for (int k = 0; k < 20; ++k) {
        const auto &m = theia::kCubicMonomials[k];
        value += f(k) * std::pow(s(0), m[0]) * std::pow(s(1), m[1]) * std::pow(s(2), m[2]);
    }
    return value;
}

TEST(DlsOptimalityConditions, MatchesTheTwoReferenceCoefficientsOfF1) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const DlsCostMatrix m = randomCost(seed);
        CubicCoefficients f1, f2, f3;
        theia::DlsOptimalityConditions(m, &f1, &f2, &f3);
        // At s = 0 rbar is the identity, with ones at entries 0, 4 and 8, and its derivative in s1
        // is 2 at entry 5 and -2 at entry 7. The product rule then gives these twelve terms.
        const double constant = 2 * (m(0, 5) + m(5, 0) + m(4, 5) + m(5, 4) + m(8, 5) + m(5, 8) - m(0, 7) -
                                     m(7, 0) - m(4, 7) - m(7, 4) - m(8, 7) - m(7, 8));
        // The s1^2 part of rbar is 1 at entry 0 and -1 at entries 4 and 8. These nine terms are
        // the s1^4 coefficient of the numerator, and differentiating brings the factor 4.
        const double cubeOfS1 =
            4 * (m(0, 0) - m(0, 4) - m(0, 8) - m(4, 0) + m(4, 4) + m(4, 8) - m(8, 0) + m(8, 4) + m(8, 8));
        EXPECT_NEAR(f1(0), constant, 1e-12);
        EXPECT_NEAR(f1(19), cubeOfS1, 1e-12);
    }
}

// F1, F2, F3 evaluated at s form the gradient of the cost numerator rbar^T M rbar.
TEST(DlsOptimalityConditions, AreTheGradientOfTheCostNumerator) {
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> unit(-1.5, 1.5);
    for (unsigned seed : {11u, 12u, 13u, 14u}) {
        const DlsCostMatrix m = randomCost(seed);
        CubicCoefficients f1, f2, f3;
        theia::DlsOptimalityConditions(m, &f1, &f2, &f3);
        const auto numerator = [&m](const Eigen::VectorXd &s) {
            const Vector9 r = unnormalisedRotation(s);
            return Eigen::VectorXd::Constant(1, r.dot(m * r));
        };
        for (int trial = 0; trial < 5; ++trial) {
            const Eigen::Vector3d s(unit(engine), unit(engine), unit(engine));
            Eigen::MatrixXd gradient(1, 3);
            gradient << evaluateCubic(f1, s), evaluateCubic(f2, s), evaluateCubic(f3, s);
            EXPECT_TRUE(test_support::jacobianMatches(gradient, numerator, s, 1e-6));
        }
    }
}

} // namespace
