#ifndef VEXOLAN_SLAM_COST_FUNCTIONS_HPP
#define VEXOLAN_SLAM_COST_FUNCTIONS_HPP

#include <memory>

#include "slam/problem_adapter.hpp"

namespace ceres {
class CostFunction;
}

// Factories of the Ceres cost functions of the residual records: each copies the
// record's data into a new cost function with the kind's residual count and
// parameter-block sizes. The caller hands it to ceres::Problem::AddResidualBlock
// with the record's parameter pointers in record order; the problem then owns it.
namespace slam {
namespace optimization {

// 2 residuals on (3, 4, 3, 3, 4).
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ProblemAdapter::ResidualBlock::ReprojectionError &block);

// 2 residuals on (3, 4, 3, 3, 4, intrinsicsCount). An intrinsics count other than
// 3 or 4 is fatal, before anything is allocated.
std::unique_ptr<ceres::CostFunction> makeCostFunction(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera &block);

// 1 residual on (4). The noise record must outlive the cost function.
std::unique_ptr<ceres::CostFunction> makeCostFunction(
    const ProblemAdapter::ResidualBlock::GaugeFixConstraint &block, const NoiseParameters *noise);

// 26 residuals on (3, 4, 9, 3, 4, 9).
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ProblemAdapter::ResidualBlock::VioFactor &block);

// 15 residuals on (3, 4, 9, 3, 4, 9).
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ImuBlock<nextGen::NonLinearRecoveredImuFactor> &block);

} // namespace optimization
} // namespace slam

#endif
