/*
 * Checks the 120 by 120 Macaulay matrix that is built from three cubics in three unknowns and one
 * linear form. The layout tests give every coefficient its own number and rebuild the expected
 * non-zeros of each row from products of monomials. The root test uses random cubics instead and
 * checks the algebra: the matrix times the vector of monomials, taken at a common root, must leave
 * only the linear form.
 */
#include "theia/dls_macaulay.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

namespace {

using theia::CubicCoefficients;
using theia::MonomialExponents;

// std::pow(0, 0) is 1, so the constant monomial is also right for the case whose root is the
// origin.
double evaluateMonomial(const MonomialExponents &m, const Eigen::Vector3d &s) {
    return std::pow(s(0), m[0]) * std::pow(s(1), m[1]) * std::pow(s(2), m[2]);
}

double evaluateCubic(const CubicCoefficients &f, const Eigen::Vector3d &s) {
    double value = 0.0;
    for (int k = 0; k < 20; ++k) value += f(k) * evaluateMonomial(theia::kCubicMonomials[k], s);
    return value;
}

MonomialExponents times(const MonomialExponents &a, const MonomialExponents &b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

std::map<MonomialExponents, int> columnsByMonomial() {
    std::map<MonomialExponents, int> columns;
    // A monomial that occurs twice overwrites its earlier entry, so the map has 120 entries only
    // if every column has a monomial of its own.
    for (int c = 0; c < theia::kMacaulaySize; ++c) columns[theia::MacaulayColumnMonomial(c)] = c;
    return columns;
}

TEST(DlsMacaulay, ColumnsAreAllMonomialsUpToDegreeSevenWithStandardOnesFirst) {
    const std::map<MonomialExponents, int> columns = columnsByMonomial();
    // Three variables up to degree 7 allow C(10, 3) = 120 monomials, so 120 distinct keys within
    // the bounds below must be all of them.
    ASSERT_EQ(columns.size(), 120u);
    for (const auto &entry : columns) {
        const MonomialExponents &m = entry.first;
        EXPECT_GE(std::min({m[0], m[1], m[2]}), 0);
        EXPECT_LE(m[0] + m[1] + m[2], 7);
        const bool standard = m[0] <= 2 && m[1] <= 2 && m[2] <= 2;
        if (standard) {
            // The exponents are the digits of a base-3 number: (1, 0, 2) belongs in column 9 + 0 +
            // 2 = 11.
            EXPECT_EQ(entry.second, 9 * m[0] + 3 * m[1] + m[2]);
        } else {
            EXPECT_GE(entry.second, theia::kStandardMonomialCount);
        }
    }
    EXPECT_EQ(theia::MacaulayColumnMonomial(9), (MonomialExponents{1, 0, 0}));
    EXPECT_EQ(theia::MacaulayColumnMonomial(3), (MonomialExponents{0, 1, 0}));
    EXPECT_EQ(theia::MacaulayColumnMonomial(1), (MonomialExponents{0, 0, 1}));
}

// Distinct coefficient values identify the source of every entry of the matrix.
class DlsMacaulayLayout : public ::testing::Test {
protected:
    void SetUp() override {
        for (int k = 0; k < 20; ++k) {
            // None of the values is zero, so an entry that compares unequal to zero is a placed
            // coefficient and the non-zero count is exact.
            f[0](k) = 1 + k;
            f[1](k) = 101 + k;
            f[2](k) = 201 + k;
        }
        u << 1001, 1002, 1003, 1004;
        theia::BuildMacaulayMatrix(&macaulay, f[0], f[1], f[2], u);
    }

    // (row, value) of the non-zeros of a row, keyed by column.
    std::map<int, double> nonZeros(int row) const {
        std::map<int, double> entries;
        for (int c = 0; c < macaulay.cols(); ++c) {
            if (macaulay(row, c) != 0.0) entries[c] = macaulay(row, c);
        }
        return entries;
    }

    CubicCoefficients f[3];
    Eigen::Vector4d u;
    Eigen::MatrixXd macaulay;
};

TEST_F(DlsMacaulayLayout, HasTheFixedSizeAndNonZeroCount) {
    ASSERT_EQ(macaulay.rows(), 120);
    ASSERT_EQ(macaulay.cols(), 120);
    EXPECT_EQ((macaulay.array() != 0.0).count(), theia::kMacaulayNonZeroCount);
    // 27 linear-form rows of 4 entries and 93 cubic rows of 20 entries give 108 + 1860 = 1968.
    EXPECT_EQ(theia::kMacaulayNonZeroCount, 1968);
}

TEST_F(DlsMacaulayLayout, LinearFormRowsMultiplyTheStandardMonomialOfTheirColumn) {
    EXPECT_EQ(macaulay(0, 0), u(0));
    EXPECT_EQ(macaulay(0, 9), u(1));
    EXPECT_EQ(macaulay(0, 3), u(2));
    EXPECT_EQ(macaulay(0, 1), u(3));

    const std::map<MonomialExponents, int> columns = columnsByMonomial();
    const MonomialExponents linear[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int row = 0; row < theia::kStandardMonomialCount; ++row) {
        SCOPED_TRACE(row);
        const MonomialExponents m = theia::MacaulayColumnMonomial(row);
        std::map<int, double> expected;
        // Row 4 stands for (0, 1, 1), so u(0) is expected in column 4, u(1) in 13 for (1, 1, 1),
        // u(2) in 7 for (0, 2, 1) and u(3) in 5 for (0, 1, 2).
        for (int k = 0; k < 4; ++k) expected[columns.at(times(m, linear[k]))] = u(k);
        EXPECT_EQ(nonZeros(row), expected);
    }
}

TEST_F(DlsMacaulayLayout, CubicRowsFollowMacaulaysConstruction) {
    const std::map<MonomialExponents, int> columns = columnsByMonomial();
    struct Block {
        int firstRow, rowCount;
    };
    // There are C(7, 3) = 35 multipliers of degree at most 4. Four of them have a third exponent
    // above 2, which leaves 31; four others have a second exponent above 2, which leaves 27.
    const Block blocks[3] = {{27, 27}, {54, 31}, {85, 35}};
    for (int p = 0; p < 3; ++p) {
        std::set<MonomialExponents> multipliers;
        for (int row = blocks[p].firstRow; row < blocks[p].firstRow + blocks[p].rowCount; ++row) {
            SCOPED_TRACE(row);
            const std::map<int, double> entries = nonZeros(row);
            ASSERT_EQ(entries.size(), 20u);
            // The constant coefficient stands in the column of the multiplier itself.
            int multiplierColumn = -1;
            for (const auto &entry : entries) {
                if (entry.second == f[p](0)) multiplierColumn = entry.first;
            }
            ASSERT_GE(multiplierColumn, 0);
            const MonomialExponents m = theia::MacaulayColumnMonomial(multiplierColumn);
            EXPECT_LE(m[0] + m[1] + m[2], 4);
            if (p == 0) {
                EXPECT_TRUE(m[1] <= 2 && m[2] <= 2);
            } else if (p == 1) {
                EXPECT_LE(m[2], 2);
            }
            multipliers.insert(m);

            std::map<int, double> expected;
            for (int k = 0; k < 20; ++k) expected[columns.at(times(m, theia::kCubicMonomials[k]))] = f[p](k);
            EXPECT_EQ(entries, expected);
        }
        // The set drops duplicates, so a multiplier used by two rows makes it smaller than the
        // block. Together with the exponent bounds above, equality means that each admissible
        // multiplier is used exactly once.
        EXPECT_EQ(static_cast<int>(multipliers.size()), blocks[p].rowCount);
    }
}

// Three cubics with a prescribed common root: random coefficients, constant terms
// chosen so that each vanishes at the root.
struct RootCase {
    unsigned seed;
    Eigen::Vector3d root;
};

class DlsMacaulayRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(DlsMacaulayRoot, MatrixTimesMonomialsIsTheLinearFormOnTheStandardRows) {
    const RootCase &c = GetParam();
    std::mt19937 engine(c.seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    CubicCoefficients f[3];
    for (CubicCoefficients &cubic : f) {
        for (int k = 0; k < 20; ++k) cubic(k) = unit(engine);
        cubic(0) -= evaluateCubic(cubic, c.root);
    }
    const Eigen::Vector4d u(unit(engine), unit(engine), unit(engine), unit(engine));
    Eigen::MatrixXd macaulay;
    theia::BuildMacaulayMatrix(&macaulay, f[0], f[1], f[2], u);

    Eigen::VectorXd monomials(120);
    for (int column = 0; column < 120; ++column) {
        monomials(column) = evaluateMonomial(theia::MacaulayColumnMonomial(column), c.root);
    }
    const double uAtRoot = u(0) + u.tail<3>().dot(c.root);
    Eigen::VectorXd expected = Eigen::VectorXd::Zero(120);
    // Each entry of the product is the polynomial of one row at the root. A cubic row is a
    // monomial times a cubic that vanishes there, hence 0; a linear-form row is its standard
    // monomial times u at the root.
    expected.head(27) = uAtRoot * monomials.head(27);

    const Eigen::VectorXd product = macaulay * monomials;
    // Rounding grows with the largest monomial: for the root with a coordinate of 3.0 that is 3^7
    // = 2187, which allows about 2.2e-9. The constant monomial keeps the scale at 1 or more.
    const double scale = monomials.cwiseAbs().maxCoeff();
    for (int row = 0; row < 120; ++row) {
        EXPECT_NEAR(product(row), expected(row), 1e-12 * scale) << "row " << row;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roots,
    DlsMacaulayRoot,
    ::testing::Values(
        RootCase{1, Eigen::Vector3d(0.3, -0.7, 0.5)},
        RootCase{2, Eigen::Vector3d(1.5, 2.0, -1.2)},
        RootCase{3, Eigen::Vector3d(0.0, 0.0, 0.0)},
        RootCase{4, Eigen::Vector3d(-0.05, 0.9, 3.0)}));

} // namespace
