/*
 * Times how long the optimiser's cost functions take to compute residuals and Jacobians at random
 * inputs. Each benchmark seeds its own generator with 1, draws parameter blocks and a record,
 * builds the cost function and passes it to one shared timing loop. Setup stays outside that loop,
 * so only the evaluation is measured, at inputs that repeat from run to run.
 */
#include <benchmark/benchmark.h>

#include <ceres/ceres.h>

#include <random>
#include <vector>

#include "slam/cost_functions.hpp"
#include "test/slam/reprojection_autodiff.hpp"
#include "test/slam/residual_fixtures.hpp"

namespace {

using residual_fixtures::ParameterBlocks;

// Evaluate with every Jacobian asked, the way the solver calls a cost function
// at each linearisation.
void evaluateWithAllJacobians(benchmark::State &state, const ceres::CostFunction &cost, const ParameterBlocks &blocks) {
    // One buffer per parameter block, residual count times block size: 2 residuals by a 4-value
    // quaternion take 8 doubles. Allocating here keeps the allocator out of the timing.
    std::vector<std::vector<double>> jacobians;
    std::vector<double *> pointers;
    for (const auto &block : blocks.blocks) jacobians.emplace_back(cost.num_residuals() * block.size());
    for (auto &jacobian : jacobians) pointers.push_back(jacobian.data());
    std::vector<double> residuals(cost.num_residuals());
    const std::vector<const double *> parameters = blocks.pointers();
    for (auto _ : state) {
        // Together with the clobber below, this stops the compiler from dropping results that
        // nothing reads.
        benchmark::DoNotOptimize(cost.Evaluate(parameters.data(), residuals.data(), pointers.data()));
        benchmark::ClobberMemory();
    }
}

void BM_ReprojectionErrorAnalytic(benchmark::State &state) {
    std::mt19937 rng(1);
    const ParameterBlocks blocks = residual_fixtures::randomReprojectionBlocks(rng, false);
    const auto cost = slam::optimization::makeCostFunction(residual_fixtures::randomReprojectionRecord(rng));
    evaluateWithAllJacobians(state, *cost, blocks);
}
BENCHMARK(BM_ReprojectionErrorAnalytic);

// The same residual by automatic differentiation, for the ratio.
void BM_ReprojectionErrorAutoDiff(benchmark::State &state) {
    // Same seed and same order of draws as the analytic benchmark, blocks before record, so both
    // time identical inputs.
    std::mt19937 rng(1);
    const ParameterBlocks blocks = residual_fixtures::randomReprojectionBlocks(rng, false);
    const auto record = residual_fixtures::randomReprojectionRecord(rng);
    const residual_fixtures::AutoDiffReprojection::CostFunction cost(
        new residual_fixtures::AutoDiffReprojection{record.observation.cast<double>(), record.weight.cast<double>()});
    evaluateWithAllJacobians(state, cost, blocks);
}
BENCHMARK(BM_ReprojectionErrorAutoDiff);

void BM_ReprojectionErrorVariableCamera4(benchmark::State &state) {
    std::mt19937 rng(1);
    ParameterBlocks blocks;
    // The call also fills blocks, so it must precede the evaluation. A count of 4 selects the
    // radial projection.
    const auto cost =
        slam::optimization::makeCostFunction(residual_fixtures::randomVariableCameraRecord(rng, 4, blocks, false));
    evaluateWithAllJacobians(state, *cost, blocks);
}
BENCHMARK(BM_ReprojectionErrorVariableCamera4);

void BM_VioFactor(benchmark::State &state) {
    std::mt19937 rng(1);
    const ParameterBlocks blocks = residual_fixtures::randomStatePair(rng, false);
    const auto cost = slam::optimization::makeCostFunction(residual_fixtures::randomVioFactor(rng));
    evaluateWithAllJacobians(state, *cost, blocks);
}
BENCHMARK(BM_VioFactor);

void BM_RecoveredImuFactor(benchmark::State &state) {
    std::mt19937 rng(1);
    const ParameterBlocks blocks = residual_fixtures::randomStatePair(rng, false);
    const auto cost = slam::optimization::makeCostFunction(residual_fixtures::randomImuBlock(rng));
    evaluateWithAllJacobians(state, *cost, blocks);
}
BENCHMARK(BM_RecoveredImuFactor);

} // namespace
