#include "theia/five_point_relative_pose.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <array>

namespace theia {
namespace {

// Polynomials in x, y, z by coefficients in fixed monomial orders:
// degree 1: x, y, z, 1
// degree 2: x^2, xy, y^2, xz, yz, z^2, x, y, z, 1
// degree 3: x^3, x^2y, xy^2, y^3, x^2z, xyz, y^2z, xz^2, yz^2, z^3, then the degree-2 order.
using Poly1 = Eigen::Matrix<double, 4, 1>;
using Poly2 = Eigen::Matrix<double, 10, 1>;
using Poly3 = Eigen::Matrix<double, 20, 1>;

using Exponent = std::array<int, 3>;
const Exponent kDegree1[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
const Exponent kDegree2[10] = {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1},
                               {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
const Exponent kDegree3[20] = {{3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0}, {2, 0, 1}, {1, 1, 1}, {0, 2, 1},
                               {1, 0, 2}, {0, 1, 2}, {0, 0, 3}, {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1},
                               {0, 1, 1}, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};

template <int N>
int indexOf(const Exponent (&order)[N], const Exponent &exponent) {
    for (int i = 0; i < N; ++i) {
        if (order[i] == exponent) return i;
    }
    return -1;
}

Exponent sum(const Exponent &a, const Exponent &b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// Where the product of two monomials lands, computed once.
struct ProductTables {
    int oneByOne[4][4];
    int twoByOne[10][4];
    ProductTables() {
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) oneByOne[i][j] = indexOf(kDegree2, sum(kDegree1[i], kDegree1[j]));
            for (int i = 0; i < 10; ++i) twoByOne[i][j] = indexOf(kDegree3, sum(kDegree2[i], kDegree1[j]));
        }
    }
};

const ProductTables &productTables() {
    static const ProductTables tables;
    return tables;
}

Poly2 multiply(const Poly1 &a, const Poly1 &b) {
    const ProductTables &tables = productTables();
    Poly2 result = Poly2::Zero();
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) result(tables.oneByOne[i][j]) += a(i) * b(j);
    }
    return result;
}

Poly3 multiply(const Poly2 &a, const Poly1 &b) {
    const ProductTables &tables = productTables();
    Poly3 result = Poly3::Zero();
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 4; ++j) result(tables.twoByOne[i][j]) += a(i) * b(j);
    }
    return result;
}

// Ten cubic constraints on (x, y, z): the trace constraint 2 E E^T E - tr(E E^T) E = 0
// (rows 0 to 8) and det E = 0 (row 9), for E = x X + y Y + z Z + W.
Eigen::Matrix<double, 10, 20> cubicConstraints(const Eigen::Matrix<double, 9, 4> &basis) {
    Poly1 e[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) e[i][j] = basis.row(3 * j + i).transpose();
    }
    Poly2 p[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            p[i][j] = 2.0 * (multiply(e[i][0], e[j][0]) + multiply(e[i][1], e[j][1]) + multiply(e[i][2], e[j][2]));
        }
    }
    const Poly2 trace = p[0][0] + p[1][1] + p[2][2];

    Eigen::Matrix<double, 10, 20> constraints;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const Poly3 entry = multiply(p[i][0], e[0][j]) + multiply(p[i][1], e[1][j]) +
                                multiply(p[i][2], e[2][j]) - 0.5 * multiply(trace, e[i][j]);
            constraints.row(3 * i + j) = entry.transpose();
        }
    }
    const Poly2 minor0 = multiply(e[0][1], e[1][2]) - multiply(e[0][2], e[1][1]);
    const Poly2 minor1 = multiply(e[0][2], e[1][0]) - multiply(e[0][0], e[1][2]);
    const Poly2 minor2 = multiply(e[0][0], e[1][1]) - multiply(e[0][1], e[1][0]);
    const Poly3 determinant = multiply(minor0, e[2][0]) + multiply(minor1, e[2][1]) + multiply(minor2, e[2][2]);
    constraints.row(9) = determinant.transpose();
    return constraints;
}

// Row k is (x1 x2, x1 y2, x1, y1 x2, y1 y2, y1, x2, y2, 1): its product with E read
// column by column is p2^T E p1.
template <class Matrix>
void fillEpipolarConstraints(const std::vector<Eigen::Vector2d> &points1, const std::vector<Eigen::Vector2d> &points2,
                             Matrix *epipolar) {
    for (Eigen::Index k = 0; k < epipolar->rows(); ++k) {
        const double x1 = points1[k].x(), y1 = points1[k].y();
        const double x2 = points2[k].x(), y2 = points2[k].y();
        epipolar->row(k) << x1 * x2, x1 * y2, x1, y1 * x2, y1 * y2, y1, x2, y2, 1.0;
    }
}

} // namespace

// Null space of the epipolar constraints, then the action matrix of multiplication
// by x on the monomials (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1).
bool FivePointRelativePose(const std::vector<Eigen::Vector2d> &points1, const std::vector<Eigen::Vector2d> &points2,
                           std::vector<Eigen::Matrix3d> *essentialMatrices) {
    const Eigen::Index count = static_cast<Eigen::Index>(points1.size());
    Eigen::Matrix<double, 9, 4> basis;
    if (count == 5) {
        // Fixed size: the minimal case runs once per RANSAC sample and needs no heap memory.
        Eigen::Matrix<double, 5, 9> epipolar;
        fillEpipolarConstraints(points1, points2, &epipolar);
        const Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>> lu(epipolar);
        if (9 - lu.rank() != 4) return false;
        basis = lu.kernel();
    } else {
        Eigen::Matrix<double, Eigen::Dynamic, 9> epipolar(count, 9);
        fillEpipolarConstraints(points1, points2, &epipolar);
        const Eigen::Matrix<double, 9, 9> normal = epipolar.transpose() * epipolar;
        const Eigen::JacobiSVD<Eigen::Matrix<double, 9, 9>> svd(normal, Eigen::ComputeFullV);
        basis = svd.matrixV().rightCols<4>();
    }

    const Eigen::Matrix<double, 10, 20> constraints = cubicConstraints(basis);
    const Eigen::FullPivLU<Eigen::Matrix<double, 10, 10>> lu(constraints.leftCols<10>());
    const Eigen::Matrix<double, 10, 10> reduced = lu.solve(constraints.rightCols<10>());

    Eigen::Matrix<double, 10, 10> action = Eigen::Matrix<double, 10, 10>::Zero();
    action.row(0) = reduced.row(0);
    action.row(1) = reduced.row(1);
    action.row(2) = reduced.row(2);
    action.row(3) = reduced.row(4);
    action.row(4) = reduced.row(5);
    action.row(5) = reduced.row(7);
    action(6, 0) = -1.0;
    action(7, 1) = -1.0;
    action(8, 3) = -1.0;
    action(9, 6) = -1.0;

    const Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>> eigen(action, true);
    const auto &eigenvalues = eigen.eigenvalues();
    const auto &eigenvectors = eigen.eigenvectors();
    for (int i = 0; i < 10; ++i) {
        if (eigenvalues(i).imag() != 0.0) continue;
        const Eigen::Vector4d coefficients = eigenvectors.col(i).tail<4>().real();
        const Eigen::Matrix<double, 9, 1> e = basis * coefficients;
        essentialMatrices->push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
    }
    return !essentialMatrices->empty();
}

} // namespace theia
