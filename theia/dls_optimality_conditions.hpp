#ifndef VEXOLAN_THEIA_DLS_OPTIMALITY_CONDITIONS_HPP
#define VEXOLAN_THEIA_DLS_OPTIMALITY_CONDITIONS_HPP

#include "theia/dls_macaulay.hpp"

#include <Eigen/Core>

namespace theia {

// Cost matrix of the DLS solver over the nine entries of a rotation taken row by row.
using DlsCostMatrix = Eigen::Matrix<double, 9, 9>;

// Coefficients of F_k(s) = d/ds_k of rbar(s)^T * cost * rbar(s), k = 1, 2, 3, where
// rbar(s) holds, row by row, the unnormalised Cayley rotation
// (1 - s^T s) I - 2 [s]x + 2 s s^T. The cost matrix is used as given (no symmetry
// is assumed). The coefficients are in the order of kCubicMonomials.
void DlsOptimalityConditions(
    const DlsCostMatrix &cost,
    CubicCoefficients *f1,
    CubicCoefficients *f2,
    CubicCoefficients *f3);

} // namespace theia

#endif
