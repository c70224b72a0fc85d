/*
 * Evaluates the residual that holds the heading near a reference orientation, and creates Ceres
 * cost functions from residual records. Each factory copies its record into a class whose residual
 * count and block sizes are template arguments; Ceres later calls that object's Evaluate, which
 * forwards to the record's static evaluate.
 */
#include "slam/cost_functions.hpp"

#include "slam/ceres_error_terms.hpp"
#include "util/error.hpp"

namespace slam {

// With the identity as reference, p = (0, 0, 0, 1) and the residual is s * q[2]: a quarter turn
// about the vertical gives 0.707 s. Negating q flips the sign but leaves the squared cost
// unchanged.
bool ProblemAdapter::ResidualBlock::GaugeFixConstraint::evaluate(const GaugeFixConstraint &block,
    const optimization::NoiseParameters *noise, double const *const *parameters, double *residuals,
    double **jacobians) {
    const Eigen::Vector4d p = block.referenceOrientation.cast<double>();
    const double *q = parameters[0];
    const double s = static_cast<double>(noise->gaugeWeight);
    // The z of the vector part of q p̄: sin(α/2) for a turn by α about the world
    // vertical, zero for a tilt.
    residuals[0] = s * (p(3) * q[2] - p(2) * q[3] + p(0) * q[1] - p(1) * q[0]);
    // Ceres passes null when it wants no derivatives, or none for a constant block. The residual
    // is linear in q, so the four derivatives do not depend on q.
    if (jacobians && jacobians[0]) {
        jacobians[0][0] = s * -p(1);
        jacobians[0][1] = s * p(0);
        jacobians[0][2] = s * p(3);
        jacobians[0][3] = s * -p(2);
    }
    return true;
}

namespace optimization {

std::unique_ptr<ceres::CostFunction> makeCostFunction(const ProblemAdapter::ResidualBlock::ReprojectionError &block) {
    return std::make_unique<ReprojectionErrorTerm>(block);
}

std::unique_ptr<ceres::CostFunction> makeCostFunction(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera &block) {
    // The count must be a template argument, so the run-time value selects an instance here. No
    // return follows the switch, which relies on util::fatal not coming back.
    switch (block.intrinsicsCount) {
    case 3: return std::make_unique<ReprojectionErrorWithVariableCamera<3>>(block);
    case 4: return std::make_unique<ReprojectionErrorWithVariableCamera<4>>(block);
    default: util::fatal("unsupported number of intrinsics %d", block.intrinsicsCount);
    }
}

std::unique_ptr<ceres::CostFunction> makeCostFunction(
    const ProblemAdapter::ResidualBlock::GaugeFixConstraint &block, const NoiseParameters *noise) {
    return std::make_unique<GaugeFixConstraintTerm>(block, noise);
}

std::unique_ptr<ceres::CostFunction> makeCostFunction(const ProblemAdapter::ResidualBlock::VioFactor &block) {
    return std::make_unique<VioFactorTerm>(block);
}

std::unique_ptr<ceres::CostFunction> makeCostFunction(const ImuBlock<nextGen::NonLinearRecoveredImuFactor> &block) {
    return std::make_unique<RecoveredImuFactorTerm>(block);
}

} // namespace optimization
} // namespace slam
