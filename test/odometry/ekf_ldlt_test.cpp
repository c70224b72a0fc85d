/*
 * Checks the pivoted LDLT factorisation against Eigen's own, over definite, semi-definite,
 * indefinite, zero and empty matrices. The use is always the same: matrix(n) gives a view into the
 * object's storage, the caller fills it, factorize() works on it, and then the status and the
 * solves may be used. One object serves all the cases, so state left from an earlier matrix would
 * show up in a later one.
 */
#include "odometry/ekf_ldlt.hpp"

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    std::string name;
    Eigen::MatrixXd matrix;
};

std::vector<Case> cases() {
    Eigen::MatrixXd B = Eigen::MatrixXd::Random(6, 6);
    Eigen::MatrixXd lowRank = Eigen::MatrixXd::Random(6, 3);
    Eigen::MatrixXd indefinite = B + B.transpose();
    // The diagonal is (0, 2, 1), so the factorisation has to pivot away from the first entry.
    Eigen::MatrixXd zeroFirst = Eigen::MatrixXd::Zero(3, 3);
    zeroFirst(1, 1) = 2;
    zeroFirst(2, 2) = 1;
    // [[0, 1], [1, 0]] is not zero but offers no non-zero diagonal pivot at all.
    Eigen::MatrixXd zeroDiagonal = Eigen::MatrixXd::Zero(2, 2);
    zeroDiagonal(1, 0) = zeroDiagonal(0, 1) = 1;
    return {
        {"positive definite", B * B.transpose() + Eigen::MatrixXd::Identity(6, 6)},
        {"semi-definite of rank 3", lowRank * lowRank.transpose()},
        {"indefinite", indefinite},
        {"negative definite", -(B * B.transpose()) - Eigen::MatrixXd::Identity(6, 6)},
        {"zero with a zero pivot first", zeroFirst},
        {"zero diagonal", zeroDiagonal},
        {"zero", Eigen::MatrixXd::Zero(4, 4)},
        {"positive scalar", Eigen::MatrixXd::Constant(1, 1, 2.0)},
        {"zero scalar", Eigen::MatrixXd::Zero(1, 1)},
        {"negative scalar", Eigen::MatrixXd::Constant(1, 1, -3.0)},
        {"empty", Eigen::MatrixXd(0, 0)},
    };
}

TEST(PivotedLdltTest, AgreesWithEigensLdlt) {
    odometry::PivotedLdlt ldlt;
    // Smaller matrices after larger ones reuse the storage with a different leading dimension.
    ldlt.reserve(10);
    for (const Case &c : cases()) {
        const Eigen::Index n = c.matrix.rows();
        const Eigen::LDLT<Eigen::MatrixXd> reference(c.matrix);
        // auto keeps this a view; a plain matrix here would be a copy, and the factorisation would
        // never see the values assigned next.
        auto A = ldlt.matrix(n);
        A = c.matrix;
        A.triangularView<Eigen::StrictlyUpper>().setConstant(1e300); // must not be read
        ldlt.factorize();
        EXPECT_EQ(ldlt.success(), reference.info() == Eigen::Success) << c.name;
        EXPECT_EQ(ldlt.isPositive(), reference.isPositive()) << c.name;
        const Eigen::MatrixXd rhs = Eigen::MatrixXd::Random(n, 3);
        // Solves are compared for the singular and indefinite cases too, so zero pivots have to be
        // treated the way Eigen treats them.
        const Eigen::MatrixXd expected = reference.solve(rhs);
        Eigen::MatrixXd solved = rhs;
        ldlt.solveInPlace(solved);
        // The empty case only has to get through the calls; maxCoeff() below needs at least one
        // entry.
        if (n == 0) continue;
        EXPECT_LE((solved - expected).cwiseAbs().maxCoeff(), 1e-12 * (1 + expected.cwiseAbs().maxCoeff())) << c.name;

        // The half solves of a semi-definite matrix, either way round, give the solve's Gram matrix.
        if (!ldlt.success() || !ldlt.isPositive()) continue;
        // One half solve takes the right-hand sides as columns (n x 3), the other as rows (3 x n),
        // and both must give the same numbers.
        Eigen::MatrixXd half = rhs, halfT = rhs.transpose();
        ldlt.halfSolveInPlace(half);
        ldlt.halfSolveTransposedInPlace(halfT);
        const double scale = 1 + solved.cwiseAbs().maxCoeff();
        EXPECT_LE((Eigen::MatrixXd(halfT.transpose()) - half).cwiseAbs().maxCoeff(), 1e-12 * scale) << c.name;
        // With H the transposed half solve, H H^T must equal B^T A^-1 B, here a 3 x 3 matrix.
        EXPECT_LE((halfT * halfT.transpose() - rhs.transpose() * solved).cwiseAbs().maxCoeff(), 1e-12 * scale)
            << c.name;
    }
}

TEST(PivotedLdltTest, SolvesBlocksAndVectors) {
    odometry::PivotedLdlt ldlt;
    Eigen::Matrix3d S;
    S << 4, 1, 0, 1, 3, 1, 0, 1, 2;
    ldlt.matrix(3) = S;
    ldlt.factorize();
    ASSERT_TRUE(ldlt.success() && ldlt.isPositive());
    // The solve runs on a 3 x 4 corner of a 5 x 8 buffer, so its column stride differs from its
    // row count; the zeros around it must stay zero.
    Eigen::MatrixXd buffer = Eigen::MatrixXd::Zero(5, 8);
    auto block = buffer.topLeftCorner(3, 4);
    block = Eigen::MatrixXd::Random(3, 4);
    const Eigen::MatrixXd rhs = block;
    ldlt.solveInPlace(block);
    EXPECT_TRUE((S * Eigen::MatrixXd(block)).isApprox(rhs, 1e-14));
    EXPECT_EQ(buffer.bottomRows(2).cwiseAbs().sum() + buffer.rightCols(4).cwiseAbs().sum(), 0.0);
    Eigen::VectorXd v(6);
    v << 1, 2, 3, 4, 5, 6;
    auto head = v.head(3);
    ldlt.solveInPlace(head);
    EXPECT_TRUE((S * Eigen::Vector3d(v.head<3>())).isApprox(Eigen::Vector3d(1, 2, 3), 1e-14));
    EXPECT_EQ(v(3), 4);
}

} // namespace
