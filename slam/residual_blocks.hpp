#ifndef VEXOLAN_SLAM_RESIDUAL_BLOCKS_HPP
#define VEXOLAN_SLAM_RESIDUAL_BLOCKS_HPP

#include <memory>

#include "slam/problem_adapter.hpp"

namespace ceres {
class CostFunction;
}

// Factories of the cost functions of the priors, pose-graph links, depth
// reprojections and one-sample inertial factors; the same contract as those of
// slam/cost_functions.hpp.
namespace slam {
namespace optimization {

// 3 residuals on (3, 4).
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ProblemAdapter::ResidualBlock::AbsolutePositionPrior &block);
// 2 residuals on (4).
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ProblemAdapter::ResidualBlock::GravityPrior &block);
// 6 residuals on (3, 4, 3, 4).
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ProblemAdapter::ResidualBlock::PoseGraphConstraint &block);
// 7 residuals on (3, 4, 3, 4, 1).
std::unique_ptr<ceres::CostFunction> makeCostFunction(
    const ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint &block);
// 6 residuals on (3, 4).
std::unique_ptr<ceres::CostFunction> makeCostFunction(const ProblemAdapter::ResidualBlock::PosePrior &block);
// 3 residuals on (3, 4, 3).
std::unique_ptr<ceres::CostFunction> makeCostFunction(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth &block);
// 15 residuals on (3, 4, 9, 3, 4, 9). The noise record must outlive the cost function.
std::unique_ptr<ceres::CostFunction> makeCostFunction(
    const ProblemAdapter::ResidualBlock::ImuFactor &block, const NoiseParameters *noise);

} // namespace optimization
} // namespace slam

#endif
