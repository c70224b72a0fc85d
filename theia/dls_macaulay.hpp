#ifndef VEXOLAN_THEIA_DLS_MACAULAY_HPP
#define VEXOLAN_THEIA_DLS_MACAULAY_HPP

#include <Eigen/Core>

#include <array>

namespace theia {

// Exponents (a, b, c) of the monomial s1^a * s2^b * s3^c.
using MonomialExponents = std::array<int, 3>;

// The 20 coefficients of a cubic in (s1, s2, s3), ordered as kCubicMonomials.
using CubicCoefficients = Eigen::Matrix<double, 20, 1>;

// Coefficient order of the three DLS optimality cubics, shared by the solver that
// produces the coefficients and the matrix that consumes them.
constexpr std::array<MonomialExponents, 20> kCubicMonomials = {{
    {0, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1},
    {0, 2, 1}, {0, 3, 0}, {1, 0, 2}, {1, 0, 0}, {0, 0, 1},
    {0, 1, 0}, {0, 1, 2}, {2, 0, 0}, {0, 0, 2}, {0, 2, 0},
    {0, 0, 3}, {1, 1, 1}, {1, 2, 0}, {2, 0, 1}, {3, 0, 0},
}};

// Side of the square Macaulay matrix: the monomials of degree at most 7 in three unknowns.
constexpr int kMacaulaySize = 120;
// Monomials with every exponent at most 2; they span the quotient ring of the three cubics.
constexpr int kStandardMonomialCount = 27;
// Non-zero positions: 27 rows of the linear form with 4 terms, 93 cubic rows with 20.
constexpr int kMacaulayNonZeroCount = 1968;

// Monomial of a column. Columns 0 to 26 hold the standard monomial (a, b, c) at
// 9a + 3b + c, so the solver reads s1, s2, s3 from columns 9, 3 and 1.
MonomialExponents MacaulayColumnMonomial(int column);

// Fills the 120 x 120 Macaulay resultant matrix of the linear form u (constant, then
// the s1, s2, s3 coefficients) and the cubics f1, f2, f3. Rows 0 to 26 are u times
// the standard monomial of the same column; rows 27 to 119 are f1, f2, f3 times the
// multipliers of Macaulay's construction for degrees (1, 3, 3, 3).
Eigen::MatrixXd &BuildMacaulayMatrix(
    Eigen::MatrixXd *macaulay,
    const CubicCoefficients &f1,
    const CubicCoefficients &f2,
    const CubicCoefficients &f3,
    const Eigen::Vector4d &u);

} // namespace theia

#endif
