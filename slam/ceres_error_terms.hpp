#ifndef VEXOLAN_SLAM_CERES_ERROR_TERMS_HPP
#define VEXOLAN_SLAM_CERES_ERROR_TERMS_HPP

// The Ceres cost functions that wrap the residual records. Only the sources that
// build or test cost functions include this header, so that Ceres stays out of the
// rest of the build; the factories are declared in slam/cost_functions.hpp.

#include <ceres/sized_cost_function.h>

#include "slam/problem_adapter.hpp"

namespace slam {
namespace optimization {

// A residual record's copy (its parameter pointers are never read: Ceres passes
// the values) with the residual count and parameter-block sizes fixed at compile
// time; Evaluate forwards to Block::evaluate.
template <class Block, int Residuals, int... BlockSizes>
class GenericCeresErrorTerm final : public ceres::SizedCostFunction<Residuals, BlockSizes...> {
public:
    explicit GenericCeresErrorTerm(const Block &block) : block_(block) {}

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return Block::evaluate(block_, parameters, residuals, jacobians);
    }

private:
    Block block_;
};

// The same, for residuals that also read the adapter's noise record, which
// outlives every cost function it is given to.
template <class Block, int Residuals, int... BlockSizes>
class GenericCeresErrorTermWithNoiseParameters final : public ceres::SizedCostFunction<Residuals, BlockSizes...> {
public:
    GenericCeresErrorTermWithNoiseParameters(const Block &block, const NoiseParameters *noise)
        : block_(block), noise_(noise) {}

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return Block::evaluate(block_, noise_, parameters, residuals, jacobians);
    }

private:
    Block block_;
    const NoiseParameters *noise_;
};

// Reprojection through a camera with N optimised intrinsics (N = 3 or 4).
template <int N>
class ReprojectionErrorWithVariableCamera final : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, N> {
public:
    using Block = ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera;

    explicit ReprojectionErrorWithVariableCamera(const Block &block) : block_(block) {}

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return Block::evaluate<N>(block_, parameters, residuals, jacobians);
    }

private:
    Block block_;
};

using ReprojectionErrorTerm = GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::ReprojectionError, 2, 3, 4, 3, 3, 4>;
using GaugeFixConstraintTerm =
    GenericCeresErrorTermWithNoiseParameters<ProblemAdapter::ResidualBlock::GaugeFixConstraint, 1, 4>;
using VioFactorTerm = GenericCeresErrorTerm<ProblemAdapter::ResidualBlock::VioFactor, 26, 3, 4, 9, 3, 4, 9>;
using RecoveredImuFactorTerm =
    GenericCeresErrorTerm<ImuBlock<nextGen::NonLinearRecoveredImuFactor>, 15, 3, 4, 9, 3, 4, 9>;

} // namespace optimization
} // namespace slam

#endif
