/*
 * Finds polynomial roots by dropping leading zero coefficients and picking a route by the degree
 * that remains: closed forms for one and two, eigenvalues of a balanced companion matrix above
 * that. The general finder works in per-thread buffers, so concurrent calls share no state, and it
 * copies its results into the caller's vectors before returning. The quadratic entry points bypass
 * those buffers but use the same real-root formulas.
 */
#include "theia/polynomial.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>

#include "util/error.hpp"

namespace theia {
namespace {

// Working storage per thread, reused so that repeated degrees allocate nothing.
struct RootFinderStorage {
    Eigen::VectorXd polynomial;
    Eigen::MatrixXd companion;
    Eigen::MatrixXd offDiagonal;
    Eigen::EigenSolver<Eigen::MatrixXd> solver;
};

RootFinderStorage &threadStorage() {
    thread_local RootFinderStorage storage;
    return storage;
}

// Greedy scaling of row/column pairs by powers of two, which makes the eigenvalues
// of the companion matrix better conditioned without adding rounding error.
// offDiagonal is working storage.
void balanceCompanionMatrix(Eigen::MatrixXd *companion, Eigen::MatrixXd &offDiagonal) {
    const Eigen::Index n = companion->rows();
    offDiagonal = *companion;
    // Scaling row i by 2^-k and column i by 2^k cancels on the diagonal, so diagonal entries stay
    // out of the norms and are put back unchanged at the end.
    offDiagonal.diagonal().setZero();
    bool changed;
    do {
        changed = false;
        for (Eigen::Index i = 0; i < n; ++i) {
            const double rowNorm = offDiagonal.row(i).cwiseAbs().sum();
            const double columnNorm = offDiagonal.col(i).cwiseAbs().sum();
            const double ratio = rowNorm / columnNorm;
            // An infinite or undefined ratio (a zero row or column) stays unscaled.
            if (!std::isfinite(ratio)) continue;
            int exponent = 0;
            std::frexp(ratio, &exponent);
            const int half = exponent / 2;
            // Exponents -1 to 1 halve to 0, so ratios from 0.25 up to just below 2 count as
            // balanced. A zero row with a non-zero column also stops here, because frexp gives
            // exponent 0 for 0.
            if (half == 0) continue;
            // Row norm 16 and column norm 1 give exponent 5 and half 2, hence 4 + 4 = 8 against
            // 0.9 * 17 = 15.3, so the step is taken. Demanding a cut of more than a tenth keeps
            // the outer loop from cycling on negligible gains.
            if (std::ldexp(columnNorm, half) + std::ldexp(rowNorm, -half) < 0.9 * (columnNorm + rowNorm)) {
                offDiagonal.row(i) *= std::ldexp(1.0, -half);
                offDiagonal.col(i) *= std::ldexp(1.0, half);
                changed = true;
            }
        }
    } while (changed);
    offDiagonal.diagonal() = companion->diagonal();
    *companion = offDiagonal;
}

// The two real roots of a x² + b x + c (a non-zero) from s = √|b² - 4ac|, each from
// the formula that does not subtract nearly equal numbers. When b and s are both
// zero (then c is zero too) the second formula would divide zero by zero: the
// double root is 0.
void realQuadraticRoots(double a, double b, double c, double s, double *r1, double *r2) {
    // Both branches below give r1 the root (-b - s) / (2a), so the order does not flip with the
    // sign of b. For x² - 3x + 2, s is 1, r1 = 4 / 4 = 1 and r2 = 4 / 2 = 2.
    if (b == 0.0 && s == 0.0) {
        *r1 = *r2 = 0.0;
    } else if (b >= 0.0) {
        *r1 = (-b - s) / (2.0 * a);
        *r2 = 2.0 * c / (-b - s);
    } else {
        *r1 = 2.0 * c / (s - b);
        *r2 = (s - b) / (2.0 * a);
    }
}

} // namespace

bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real, Eigen::VectorXd *imaginary) {
    return FindPolynomialRootsCompanionMatrix(polynomial, real, imaginary);
}

bool FindPolynomialRootsCompanionMatrix(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                                        Eigen::VectorXd *imaginary) {
    if (polynomial.size() == 0) {
        util::warn("Invalid polynomial of size 0 passed to FindPolynomialRoots");
        return false;
    }
    RootFinderStorage &storage = threadStorage();
    Eigen::Index first = 0;
    // The scan stops at the last coefficient, so an all-zero polynomial ends up as a constant
    // instead of an empty vector. Afterwards p(0) is non-zero for every degree above 0, which the
    // divisions below rely on.
    if (polynomial(0) == 0.0) {
        while (first < polynomial.size() - 1 && polynomial(first) == 0.0) ++first;
    }
    storage.polynomial = polynomial.tail(polynomial.size() - first);
    Eigen::VectorXd &p = storage.polynomial;
    const Eigen::Index degree = p.size() - 1;

    if (degree == 0) {
        util::warn("Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix");
        return true;
    }
    if (degree == 1) {
        if (real) {
            real->resize(1);
            (*real)(0) = -p(1) / p(0);
        }
        if (imaginary) imaginary->setZero(1);
        return true;
    }
    if (degree == 2) {
        const double a = p(0), b = p(1), c = p(2);
        const double discriminant = b * b - 4.0 * a * c;
        const double s = std::sqrt(std::abs(discriminant));
        if (real) real->setZero(2);
        if (imaginary) imaginary->setZero(2);
        if (discriminant >= 0.0) {
            if (real) realQuadraticRoots(a, b, c, s, &(*real)(0), &(*real)(1));
        } else {
            if (real) (*real)(0) = (*real)(1) = -b / (2.0 * a);
            if (imaginary) {
                (*imaginary)(0) = s / (2.0 * a);
                (*imaginary)(1) = -s / (2.0 * a);
            }
        }
        return true;
    }

    p /= p(0);
    Eigen::MatrixXd &companion = storage.companion;
    companion.setZero(degree, degree);
    companion.diagonal(-1).setOnes();
    // With the ones below the diagonal, this last column makes the monic polynomial the
    // characteristic polynomial. For x³ - 6x² + 11x - 6 it reads 6, -11, 6 from the top.
    for (Eigen::Index i = 0; i < degree; ++i) companion(i, degree - 1) = -p(degree - i);
    balanceCompanionMatrix(&companion, storage.offDiagonal);

    // False skips the eigenvectors, since the roots need the eigenvalues alone.
    storage.solver.compute(companion, false);
    if (storage.solver.info() != Eigen::Success) return false;
    const auto &eigenvalues = storage.solver.eigenvalues();
    if (real) {
        *real = eigenvalues.real();
    } else {
        util::warn("NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots will "
                   "not be returned.");
    }
    if (imaginary) *imaginary = eigenvalues.imag();
    return true;
}

int QuadraticRoots(double a, double b, double c, std::complex<double> roots[2]) {
    if (a == 0.0) {
        // Only roots[0] is written in the linear case, so callers must go by the returned count.
        roots[0] = std::complex<double>(-c / b, 0.0);
        return 1;
    }
    const double discriminant = b * b - 4.0 * a * c;
    const double s = std::sqrt(std::abs(discriminant));
    double r1, r2;
    realQuadraticRoots(a, b, c, s, &r1, &r2);
    // For a negative discriminant r1 and r2 are ignored: x² + 2x + 5 has discriminant -16 and s =
    // 4, giving -1 + 2i and -1 - 2i.
    if (discriminant >= 0.0) {
        roots[0] = std::complex<double>(r1, 0.0);
        roots[1] = std::complex<double>(r2, 0.0);
    } else {
        roots[0] = std::complex<double>(-b / (2.0 * a), s / (2.0 * a));
        roots[1] = std::complex<double>(-b / (2.0 * a), -s / (2.0 * a));
    }
    return 2;
}

int QuadraticRootsRealParts(double a, double b, double c, double roots[2]) {
    std::complex<double> complexRoots[2] = {};
    const int count = QuadraticRoots(a, b, c, complexRoots);
    for (int i = 0; i < count; ++i) roots[i] = complexRoots[i].real();
    return count;
}

} // namespace theia
