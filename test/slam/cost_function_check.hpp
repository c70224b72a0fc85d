/*
 * Evaluates one Ceres cost function repeatedly at the same point and compares the answers with
 * each other and with finite differences. The first evaluation, with all Jacobians, is the
 * reference; the blocks are then perturbed and queried one at a time. The first disagreement ends
 * the check and is returned as a gtest result, so a caller's EXPECT_TRUE prints which block
 * failed.
 */
#ifndef VEXOLAN_TEST_SLAM_COST_FUNCTION_CHECK_HPP
#define VEXOLAN_TEST_SLAM_COST_FUNCTION_CHECK_HPP

// The Jacobian check every kind of residual in the optimiser passes.

#include <vector>

#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include "test/slam/residual_fixtures.hpp"
#include "test/support/jacobian_check.hpp"

namespace residual_fixtures {

// Every Jacobian of the cost at the blocks against central differences over the
// stored coordinates (quaternions perturbed without renormalising), the same
// residuals with and without Jacobians, and each Jacobian asked alone equal to
// the one computed with all the others.
inline ::testing::AssertionResult jacobiansMatch(
    const ceres::CostFunction &cost, const ParameterBlocks &blocks, double tolerance = 1e-5, double step = 1e-6) {
    const int residualCount = cost.num_residuals();
    std::vector<std::vector<double>> jacobians;
    std::vector<double *> pointers;
    for (const auto &block : blocks.blocks) jacobians.emplace_back(residualCount * block.size());
    for (auto &jacobian : jacobians) pointers.push_back(jacobian.data());
    Eigen::VectorXd residuals(residualCount);
    if (!cost.Evaluate(blocks.pointers().data(), residuals.data(), pointers.data())) {
        return ::testing::AssertionFailure() << "evaluation with Jacobians failed";
    }
    Eigen::VectorXd plain(residualCount);
    if (!cost.Evaluate(blocks.pointers().data(), plain.data(), nullptr) || !plain.isApprox(residuals)) {
        return ::testing::AssertionFailure() << "the residuals differ when Jacobians are asked";
    }
    // Set by the lambda below, which can return only residuals and so has no other way to report a
    // failed evaluation. Once false it stays false.
    bool evaluated = true;
    for (size_t k = 0; k < blocks.blocks.size(); ++k) {
        const int size = int(blocks.blocks[k].size());
        // Ceres lays Jacobians out row by row, so the buffer must be mapped as row-major before it
        // is copied into Eigen's column-major default.
        const Eigen::MatrixXd analytic = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic,
            Eigen::RowMajor>>(jacobians[k].data(), residualCount, size);
        const auto residualsAt = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            // Perturbs a copy, so the other blocks and later evaluations still see the original
            // point.
            ParameterBlocks moved = blocks;
            moved.blocks[k] = toVector(x);
            Eigen::VectorXd r(residualCount);
            evaluated = cost.Evaluate(moved.pointers().data(), r.data(), nullptr) && evaluated;
            return r;
        };
        const Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(blocks.blocks[k].data(), size);
        ::testing::AssertionResult matches = test_support::jacobianMatches(analytic, residualsAt, x, tolerance, step);
        if (!matches) return matches << " (block " << k << ")";
        if (!evaluated) return ::testing::AssertionFailure() << "evaluation failed near block " << k;

        std::vector<double> alone(residualCount * size);
        std::vector<double *> onlyThis(blocks.blocks.size(), nullptr);
        onlyThis[k] = alone.data();
        // Exact comparison, without tolerance: leaving out the other Jacobians must not change the
        // arithmetic for this one.
        if (!cost.Evaluate(blocks.pointers().data(), residuals.data(), onlyThis.data()) || alone != jacobians[k]) {
            return ::testing::AssertionFailure() << "block " << k << "'s Jacobian alone differs";
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace residual_fixtures

#endif
