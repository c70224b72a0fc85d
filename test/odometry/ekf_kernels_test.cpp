/*
 * Compares the covariance kernels with plain Eigen expressions, on the portable path and, where
 * supported, on the wide one. Each case places its matrices in the corner of a larger buffer
 * filled with a marker value, runs the kernel on that view, and then checks the result and that
 * the margin is untouched. Parts of an input that a kernel must not read are set to 1e300, so a
 * stray read ruins the result visibly.
 */
#include "odometry/ekf_kernels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using odometry::KernelPath;

// The wide path is listed only where wideKernelsSupported() allows it, so elsewhere the tests
// cover the portable path alone.
std::vector<KernelPath> paths() {
    std::vector<KernelPath> result = {KernelPath::Portable};
    if (odometry::wideKernelsSupported()) result.push_back(KernelPath::Wide);
    return result;
}

std::string name(KernelPath path) { return path == KernelPath::Wide ? "wide" : "portable"; }

// Sizes around the kernels' tiles of 8 rows and 4 columns, the filter's own size,
// and more columns than rows.
struct Size {
    Index n, m;
};
// 7, 8, 9 and 17 rows fall just below, on and just past a multiple of 8; {40, 0} is an update with
// no columns, which must change nothing but the upper triangle.
const Size SIZES[] = {{1, 1}, {3, 2}, {4, 4}, {7, 5}, {8, 8}, {9, 3}, {13, 11}, {17, 1}, {5, 12}, {157, 84}, {40, 0}};

// Buffers larger than the matrices, so that the kernels see leading dimensions other
// than their row counts; everything outside the matrices must stay as it was.
constexpr Index MARGIN = 3;
// Random() stays within [-1, 1], so this value cannot be mistaken for matrix data, and it is
// exactly representable for the exact comparisons.
constexpr double OUTSIDE = 7.25;

// maxCoeff() may not be called on an empty matrix, which the size with no columns would do.
double maxAbs(const MatrixXd &M) { return M.size() == 0 ? 0.0 : M.cwiseAbs().maxCoeff(); }

TEST(EkfKernelsTest, SymmetricRankDowndate) {
    for (const KernelPath path : paths()) {
        for (const Size size : SIZES) {
            // Eigen's Random() draws from std::rand, so seeding by size gives both paths the same
            // data.
            std::srand(static_cast<unsigned>(size.n * 100 + size.m));
            const MatrixXd B = MatrixXd::Random(size.n, size.n);
            const MatrixXd A = MatrixXd::Random(size.n, size.m);
            // The lower triangle holds the matrix; the upper one is only written.
            MatrixXd start = B * B.transpose() + MatrixXd::Identity(size.n, size.n) * static_cast<double>(size.m);
            const MatrixXd expected = start - A * A.transpose();
            start.triangularView<Eigen::StrictlyUpper>().setConstant(1e300);

            MatrixXd buffer = MatrixXd::Constant(size.n + MARGIN, size.n + MARGIN, OUTSIDE);
            MatrixXd aBuffer = MatrixXd::Constant(size.n + MARGIN, size.m + MARGIN, OUTSIDE);
            buffer.topLeftCorner(size.n, size.n) = start;
            aBuffer.topLeftCorner(size.n, size.m) = A;
            odometry::symmetricRankDowndate(
                buffer.topLeftCorner(size.n, size.n), aBuffer.topLeftCorner(size.n, size.m), path);

            const std::string label = name(path) + " " + std::to_string(size.n) + "x" + std::to_string(size.m);
            const MatrixXd P = buffer.topLeftCorner(size.n, size.n);
            EXPECT_LE(maxAbs(P - expected), 1e-13 * (1 + maxAbs(expected))) << label;
            // Exact, so the upper triangle has to be a copy of the lower one rather than a
            // separately rounded result.
            EXPECT_TRUE(P == P.transpose()) << label;
            EXPECT_EQ((buffer.bottomRows(MARGIN).array() != OUTSIDE).count(), 0) << label;
            EXPECT_EQ((buffer.rightCols(MARGIN).array() != OUTSIDE).count(), 0) << label;
            EXPECT_TRUE(aBuffer.topLeftCorner(size.n, size.m) == A) << label;
        }
    }
}

TEST(EkfKernelsTest, SolveUnitLowerTransposedOnTheRight) {
    for (const KernelPath path : paths()) {
        for (const Size size : SIZES) {
            // X is n x m and L is m x m.
            std::srand(static_cast<unsigned>(size.n * 100 + size.m + 1));
            const Index n = size.n, m = size.m;
            // Halving keeps the off-diagonal entries small, which limits how far the solve
            // amplifies rounding errors.
            MatrixXd L = MatrixXd::Random(m, m) * 0.5;
            // Taken before the diagonal and upper triangle are overwritten, with ones filled in on
            // the diagonal.
            MatrixXd unitL = L.triangularView<Eigen::UnitLower>();
            // Neither the diagonal nor the upper triangle may be read.
            L.triangularView<Eigen::Upper>().setConstant(1e300);
            const MatrixXd X = MatrixXd::Random(n, m);

            MatrixXd lBuffer = MatrixXd::Constant(m + MARGIN, m + MARGIN, OUTSIDE);
            MatrixXd buffer = MatrixXd::Constant(n + MARGIN, m + MARGIN, OUTSIDE);
            lBuffer.topLeftCorner(m, m) = L;
            buffer.topLeftCorner(n, m) = X;
            odometry::solveUnitLowerTransposedOnTheRight(
                lBuffer.topLeftCorner(m, m), buffer.topLeftCorner(n, m), path);

            const std::string label = name(path) + " " + std::to_string(n) + "x" + std::to_string(m);
            const MatrixXd solved = buffer.topLeftCorner(n, m);
            // X L^-T is the transpose of L^-1 X^T, which Eigen can solve from the left.
            const MatrixXd expected = unitL.triangularView<Eigen::UnitLower>().solve(X.transpose()).transpose();
            EXPECT_LE(maxAbs(solved - expected), 1e-12 * (1 + maxAbs(expected))) << label;
            // Multiplying back checks the result without relying on Eigen's solver.
            EXPECT_LE(maxAbs(solved * unitL.transpose() - X), 1e-12 * (1 + maxAbs(solved))) << label;
            EXPECT_EQ((buffer.bottomRows(MARGIN).array() != OUTSIDE).count(), 0) << label;
            EXPECT_EQ((buffer.rightCols(MARGIN).array() != OUTSIDE).count(), 0) << label;
        }
    }
}

} // namespace
