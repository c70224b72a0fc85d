#ifndef VEXOLAN_THEIA_POLYNOMIAL_HPP
#define VEXOLAN_THEIA_POLYNOMIAL_HPP

#include <Eigen/Core>

#include <complex>

namespace theia {

// All complex roots of the polynomial (coefficients highest power first), as real
// and imaginary parts in the same order; either output may be null. Degrees 1 and 2
// are solved in closed form, higher ones through the eigenvalues of the balanced
// companion matrix. False for an empty polynomial or when the eigenvalue solver
// fails; a constant polynomial returns true. In those three cases the outputs keep
// their previous content.
bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real, Eigen::VectorXd *imaginary);
bool FindPolynomialRootsCompanionMatrix(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                                        Eigen::VectorXd *imaginary);

// Roots of a x^2 + b x + c; one root -c / b when a is zero. Returns the number written.
// A double root comes back twice (a x^2 gives 0 and 0).
int QuadraticRoots(double a, double b, double c, std::complex<double> roots[2]);
// The real parts of QuadraticRoots (a complex pair gives its common real part twice).
int QuadraticRootsRealParts(double a, double b, double c, double roots[2]);

} // namespace theia

#endif
