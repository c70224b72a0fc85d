#include "theia/dls_pnp.hpp"

#include "theia/dls_macaulay.hpp"
#include "theia/dls_optimality_conditions.hpp"

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include <cmath>
#include <complex>

namespace theia {
namespace {

using Matrix39 = Eigen::Matrix<double, 3, 9>;
using Vector9 = Eigen::Matrix<double, 9, 1>;

constexpr int kEliminated = kMacaulaySize - kStandardMonomialCount;
using EliminatedBlock = Eigen::Matrix<double, kEliminated, kEliminated>;
using EliminatedColumns = Eigen::Matrix<double, kEliminated, kStandardMonomialCount>;

// Eigenvector components of the monomials 1, s3, s2 and s1 (column 9a + 3b + c).
constexpr int kConstantComponent = 0;
constexpr int kS3Component = 1;
constexpr int kS2Component = 3;
constexpr int kS1Component = 9;
constexpr double kMaxImaginaryPart = 1e-6;

// Rows (p, 0, 0), (0, p, 0), (0, 0, p): A * r = R * p for r the rows of R concatenated.
Matrix39 rowStackedPointMatrix(const Eigen::Vector3d &p) {
    Matrix39 a = Matrix39::Zero();
    for (int row = 0; row < 3; ++row) a.block<1, 3>(row, 3 * row) = p.transpose();
    return a;
}

// The translation that minimises the cost for a rotation r is translationMap * r, and the
// cost of r with that translation is r^T * cost * r.
void computeCostMatrix(
    const std::vector<Eigen::Vector2d> &imagePoints,
    const std::vector<Eigen::Vector3d> &worldPoints,
    Matrix39 *translationMap,
    DlsCostMatrix *cost) {
    const std::size_t n = imagePoints.size();
    std::vector<Eigen::Matrix3d> projectors;
    projectors.reserve(n);
    Eigen::Matrix3d h = static_cast<double>(n) * Eigen::Matrix3d::Identity();
    for (const Eigen::Vector2d &point : imagePoints) {
        const Eigen::Vector3d bearing = point.homogeneous().normalized();
        projectors.push_back(bearing * bearing.transpose());
        h -= projectors.back();
    }
    // Eigen's fixed 3 x 3 inverse is the adjugate over the determinant; all rays
    // parallel would make it singular, which the caller avoids.
    const Eigen::Matrix3d hInverse = h.inverse();

    Matrix39 sum = Matrix39::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        sum += (projectors[i] - Eigen::Matrix3d::Identity()) * rowStackedPointMatrix(worldPoints[i]);
    }
    *translationMap = hInverse * sum;

    cost->setZero();
    for (std::size_t i = 0; i < n; ++i) {
        const Matrix39 residualMap = rowStackedPointMatrix(worldPoints[i]) + *translationMap;
        *cost += residualMap.transpose() * (Eigen::Matrix3d::Identity() - projectors[i]) * residualMap;
    }
}

// Schur complement of the 93 eliminated monomials: the action of multiplication by
// u on the 27 standard monomials modulo the three cubics.
Eigen::MatrixXd actionMatrix(const Eigen::MatrixXd &macaulay) {
    const Eigen::PartialPivLU<EliminatedBlock> lu(
        macaulay.bottomRightCorner<kEliminated, kEliminated>());
    const EliminatedColumns reduced =
        lu.solve(macaulay.bottomLeftCorner<kEliminated, kStandardMonomialCount>());
    return macaulay.topLeftCorner<kStandardMonomialCount, kStandardMonomialCount>() -
           macaulay.topRightCorner<kStandardMonomialCount, kEliminated>() * reduced;
}

} // namespace

void DirectLeastSquaresPnp(
    const std::vector<Eigen::Vector2d> &imagePoints,
    const std::vector<Eigen::Vector3d> &worldPoints,
    const Eigen::Vector4d &randomVector,
    std::vector<Eigen::Quaterniond> *rotations,
    std::vector<Eigen::Vector3d> *translations) {
    Matrix39 translationMap;
    DlsCostMatrix cost;
    computeCostMatrix(imagePoints, worldPoints, &translationMap, &cost);

    CubicCoefficients f1, f2, f3;
    DlsOptimalityConditions(cost, &f1, &f2, &f3);
    // Scaled so that the random coefficients are comparable to the cubics' entries.
    const Eigen::Vector4d u = 100.0 * randomVector;

    Eigen::MatrixXd macaulay;
    BuildMacaulayMatrix(&macaulay, f1, f2, f3, u);
    const Eigen::EigenSolver<Eigen::MatrixXd> eigenSolver(actionMatrix(macaulay));
    const Eigen::MatrixXcd &eigenvectors = eigenSolver.eigenvectors();

    for (int k = 0; k < kStandardMonomialCount; ++k) {
        const std::complex<double> constant = eigenvectors(kConstantComponent, k);
        const std::complex<double> s1 = eigenvectors(kS1Component, k) / constant;
        const std::complex<double> s2 = eigenvectors(kS2Component, k) / constant;
        const std::complex<double> s3 = eigenvectors(kS3Component, k) / constant;
        // Written so that a not-a-number ratio (component 0 zero) is rejected too.
        const bool real = std::abs(s1.imag()) < kMaxImaginaryPart && std::abs(s2.imag()) < kMaxImaginaryPart &&
                          std::abs(s3.imag()) < kMaxImaginaryPart;
        if (!real) continue;

        // (-s, 1) normalised has exactly the rotation ((1 - s^T s) I - 2 [s]x + 2 s s^T) / (1 + s^T s).
        const Eigen::Quaterniond rotation =
            Eigen::Quaterniond(1.0, -s1.real(), -s2.real(), -s3.real()).normalized();
        const Eigen::Matrix3d r = rotation.toRotationMatrix();
        const Eigen::Matrix3d rTransposed = r.transpose();
        const Vector9 rowMajor = Eigen::Map<const Vector9>(rTransposed.data());
        const Eigen::Vector3d translation = translationMap * rowMajor;

        bool inFront = true;
        for (const Eigen::Vector3d &p : worldPoints) {
            if ((r * p + translation).z() < 0.0) {
                inFront = false;
                break;
            }
        }
        if (!inFront) continue;
        rotations->push_back(rotation);
        translations->push_back(translation);
    }
}

} // namespace theia
