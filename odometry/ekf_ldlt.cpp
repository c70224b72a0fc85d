/*
 * Factorises a symmetric matrix in place as Pi^T L D L^T Pi and solves with the factors. A caller
 * fills the block from matrix(), runs factorize(), checks the outcome and then solves. The unit
 * lower L sits below the diagonal, D on it, and the swaps that make up Pi in transpositions; the
 * solves only read them. Calling matrix() again gives up the previous factors.
 */
#include "odometry/ekf_ldlt.hpp"

#include "odometry/ekf_kernels.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace odometry {

// Growing discards the contents, so a block obtained earlier from matrix() must not be used
// afterwards.
void PivotedLdlt::reserve(Eigen::Index size) {
    if (size <= storage.rows()) return;
    storage.resize(size, size);
    transpositions.resize(size);
    temp.resize(size);
}

Eigen::Block<Eigen::MatrixXd> PivotedLdlt::matrix(Eigen::Index size) {
    reserve(size);
    currentSize = size;
    return storage.topLeftCorner(size, size);
}

void PivotedLdlt::factorize() {
    const Eigen::Index n = currentSize;
    auto A = storage.topLeftCorner(n, n);
    succeeded = true;
    // A 1 x 1 matrix is its own D. A NaN there counts as negative, so isPositive() is false.
    if (n <= 1) {
        for (Eigen::Index k = 0; k < n; ++k) transpositions(k) = static_cast<int>(k);
        if (n == 0 || A(0, 0) == 0) sign = Sign::Zero;
        else sign = A(0, 0) > 0 ? Sign::PositiveSemiDefinite : Sign::NegativeSemiDefinite;
        return;
    }
    bool foundZeroPivot = false;
    sign = Sign::Zero;
    for (Eigen::Index k = 0; k < n; ++k) {
        // Largest remaining diagonal entry as the pivot, swapped within the lower triangle.
        Eigen::Index pivot;
        // Only column k is updated per step, so the entries compared here are still unreduced. For
        // [1 2; 2 5] the pivot is 5, then L(1, 0) = 2 / 5 = 0.4 and the second pivot is 1 - 0.4 *
        // 2 = 0.2.
        A.diagonal().tail(n - k).cwiseAbs().maxCoeff(&pivot);
        pivot += k;
        transpositions(k) = static_cast<int>(pivot);
        if (pivot != k) {
            const Eigen::Index trailing = n - pivot - 1;
            A.row(k).head(k).swap(A.row(pivot).head(k));
            A.col(k).tail(trailing).swap(A.col(pivot).tail(trailing));
            std::swap(A(k, k), A(pivot, pivot));
            // Between k and pivot, column k trades with row pivot, as the upper triangle holds no
            // valid data; A(pivot, k) maps to itself.
            for (Eigen::Index i = k + 1; i < pivot; ++i) std::swap(A(i, k), A(pivot, i));
        }

        // Vector-shaped views at compile time, so that the products need no temporaries.
        const Eigen::Index rest = n - k - 1;
        auto A21 = A.col(k).tail(rest);
        if (k > 0) {
            const auto A10 = A.row(k).head(k);
            const auto A20 = A.block(k + 1, 0, rest, k);
            temp.head(k) = A.diagonal().head(k).asDiagonal() * A10.transpose();
            A(k, k) -= (A10 * temp.head(k)).value();
            if (rest > 0) A21.noalias() -= A20 * temp.head(k);
        }

        const double akk = A(k, k);
        const bool pivotIsValid = std::abs(akk) > 0;
        if (k == 0 && !pivotIsValid) {
            // The whole diagonal is zero: only the zero matrix is semi-definite.
            sign = Sign::Zero;
            // The solves read every transposition, so the early return must leave them all set.
            for (Eigen::Index j = 0; j < n; ++j) {
                transpositions(j) = static_cast<int>(j);
                succeeded = succeeded && (A.col(j).tail(n - j - 1).array() == 0).all();
            }
            return;
        }
        if (rest > 0 && pivotIsValid) A21 /= akk;
        else if (rest > 0) succeeded = succeeded && (A21.array() == 0).all();

        if (foundZeroPivot && pivotIsValid) succeeded = false;
        else if (!pivotIsValid) foundZeroPivot = true;

        // The first non-zero pivot sets the sign, zeros leave it, and an opposite one makes it
        // Indefinite for good.
        if (sign == Sign::PositiveSemiDefinite) {
            if (akk < 0) sign = Sign::Indefinite;
        } else if (sign == Sign::NegativeSemiDefinite) {
            if (akk > 0) sign = Sign::Indefinite;
        } else if (sign == Sign::Zero) {
            if (akk > 0) sign = Sign::PositiveSemiDefinite;
            else if (akk < 0) sign = Sign::NegativeSemiDefinite;
        }
    }
}

void PivotedLdlt::forwardSolveInPlace(Eigen::Ref<Eigen::MatrixXd> rhs, bool halfOfD) const {
    const Eigen::Index n = currentSize;
    const auto L = storage.topLeftCorner(n, n);
    for (Eigen::Index k = 0; k < n; ++k)
        if (transpositions(k) != k) rhs.row(k).swap(rhs.row(transpositions(k)));
    L.triangularView<Eigen::UnitLower>().solveInPlace(rhs);
    // Pseudo-inverse of D: pivots at or below the smallest normal number count as zero.
    const double tolerance = std::numeric_limits<double>::min();
    // With the factors above, (1, 0) is swapped to (0, 1) and becomes (0, 1 / 0.2) = (0, 5).
    for (Eigen::Index i = 0; i < n; ++i) {
        const double d = L(i, i);
        if (std::abs(d) > tolerance) rhs.row(i) /= halfOfD ? std::sqrt(d) : d;
        else rhs.row(i).setZero();
    }
}

void PivotedLdlt::solveInPlace(Eigen::Ref<Eigen::MatrixXd> rhs) const {
    const Eigen::Index n = currentSize;
    const auto L = storage.topLeftCorner(n, n);
    forwardSolveInPlace(rhs, false);
    L.triangularView<Eigen::UnitLower>().transpose().solveInPlace(rhs);
    // The swaps are undone last to first, as they do not commute: (0, 5) becomes (-2, 5) through
    // L^-T, then (5, -2).
    for (Eigen::Index k = n - 1; k >= 0; --k)
        if (transpositions(k) != k) rhs.row(k).swap(rhs.row(transpositions(k)));
}

void PivotedLdlt::halfSolveInPlace(Eigen::Ref<Eigen::MatrixXd> rhs) const { forwardSolveInPlace(rhs, true); }

void PivotedLdlt::halfSolveTransposedInPlace(Eigen::Ref<Eigen::MatrixXd> rhsT) const {
    const Eigen::Index n = currentSize;
    const auto L = storage.topLeftCorner(n, n);
    for (Eigen::Index k = 0; k < n; ++k)
        if (transpositions(k) != k) rhsT.col(k).swap(rhsT.col(transpositions(k)));
    // The kernel skips L's diagonal, where D is stored.
    solveUnitLowerTransposedOnTheRight(L, rhsT);
    const double tolerance = std::numeric_limits<double>::min();
    for (Eigen::Index i = 0; i < n; ++i) {
        const double d = L(i, i);
        if (std::abs(d) > tolerance) rhsT.col(i) /= std::sqrt(d);
        else rhsT.col(i).setZero();
    }
}

} // namespace odometry
