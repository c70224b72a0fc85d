#ifndef VEXOLAN_ODOMETRY_EKF_LDLT_HPP
#define VEXOLAN_ODOMETRY_EKF_LDLT_HPP

#include <Eigen/Core>

namespace odometry {

// Diagonally pivoted LDL^T factorisation of a symmetric matrix (its lower triangle),
// computed as Eigen's LDLT computes it, but in storage that only grows, so that
// the filter's updates allocate nothing once every measurement size has been seen.
// Solves use the pseudo-inverse of D, so a singular positive semi-definite matrix
// gives the minimum-norm correction in the zero directions instead of infinities.
class PivotedLdlt {
public:
    // Reserves storage for matrices up to size x size.
    void reserve(Eigen::Index size);

    // The size x size matrix to factorise, for the caller to fill; its upper
    // triangle is not read.
    Eigen::Block<Eigen::MatrixXd> matrix(Eigen::Index size);

    // Factorises the matrix filled through matrix(), in place.
    void factorize();

    // False when the factorisation met a zero pivot followed by a non-zero one, or
    // a zero pivot above a non-zero column: the matrix is not semi-definite.
    bool success() const { return succeeded; }

    // No pivot was negative (the matrix is positive semi-definite if success() holds).
    bool isPositive() const { return sign == Sign::PositiveSemiDefinite || sign == Sign::Zero; }

    // rhs <- A^+ rhs for the factorised A; rhs has size() rows.
    void solveInPlace(Eigen::Ref<Eigen::MatrixXd> rhs) const;

    // rhs <- (D^+)^(1/2) L^-1 Pi rhs, the half of the solve whose Gram matrix rhs^T rhs
    // is the original rhs^T A^+ rhs. Meaningful only when isPositive() holds.
    void halfSolveInPlace(Eigen::Ref<Eigen::MatrixXd> rhs) const;
    // The same half solve for the transposed right-hand side: rhsT <- (halfSolve(rhsT^T))^T,
    // with size() columns. Works on whole columns, which column-major storage keeps contiguous.
    void halfSolveTransposedInPlace(Eigen::Ref<Eigen::MatrixXd> rhsT) const;

    Eigen::Index size() const { return currentSize; }

private:
    enum class Sign { PositiveSemiDefinite, NegativeSemiDefinite, Zero, Indefinite };

    // rhs <- D^+ L^-1 Pi rhs, or (D^+)^(1/2) L^-1 Pi rhs with halfOfD.
    void forwardSolveInPlace(Eigen::Ref<Eigen::MatrixXd> rhs, bool halfOfD) const;

    Eigen::MatrixXd storage;
    Eigen::VectorXi transpositions;
    Eigen::VectorXd temp;
    Eigen::Index currentSize = 0;
    Sign sign = Sign::Zero;
    bool succeeded = true;
};

} // namespace odometry

#endif
