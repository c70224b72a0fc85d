/*
 * Builds a nonlinear least-squares problem in Ceres from the caller's parameter arrays and
 * residual records, solves it in place and can expand it into dense matrices. The block methods
 * register an array with its manifold and constancy and note it in the adapter's lists; the
 * residual methods wrap a record in a cost function attached to the same arrays. solve() picks its
 * options from flags the block methods set, and linearize() takes its columns from the block list.
 * After reset() the problem is empty, so blocks and residuals are added again before the next
 * solve.
 */
#include "slam/ceres_problem_adapter.hpp"

#include <cmath>

#include <Eigen/Dense>
#include <ceres/normal_prior.h>

#include "slam/cost_functions.hpp"
#include "slam/residual_blocks.hpp"
#include "util/error.hpp"
#include "util/parameters.hpp"

namespace slam {
namespace optimization {

// The weights are reciprocals of noise levels scaled by k, while the bias walks are k times the
// noise itself. With k = 2, accNoise = 0.1 and gyroNoise = 0.01, the velocity weight is 1 / 0.2 =
// 5 and the rotation weight 1 / 0.02 = 50. visualUpdateSigma, accNoise, gyroNoise and
// initialOrientationStd are divisors and must not be zero.
NoiseParameters makeNoiseParameters(const odometry::Parameters &parameters) {
    const auto &o = parameters.odometry;
    // The visual update's pixel noise relates the filter's weights to the SLAM
    // observation noise; the constant is a single-precision value.
    const float k = float(double(parameters.slam.reprojectionNoise) / (o.visualUpdateSigma * double(0.00218353f)));
    const double kd = double(k);
    NoiseParameters noise;
    noise.huberScale = parameters.slam.reprojectionHuberThreshold;
    noise.gravity = float(o.gravity);
    // Taking the smaller noise makes this, up to rounding, 10000 times the larger of the velocity
    // and rotation weights: 500000 for the values above.
    noise.positionWeight = float(10000.0 / double(float(kd * std::min(o.accNoise, o.gyroNoise))));
    noise.velocityWeight = float(1.0 / (kd * o.accNoise));
    noise.rotationWeight = float(1.0 / (kd * o.gyroNoise));
    noise.accelerometerBiasWalk = float(kd * o.accBiasNoise);
    noise.gyroscopeBiasWalk = float(kd * o.gyroBiasNoise);
    noise.gaugeWeight = float(0.5 / (kd * o.initialOrientationStd));
    return noise;
}

} // namespace optimization

std::unique_ptr<ProblemAdapter> ProblemAdapter::buildCeres(const odometry::Parameters &parameters) {
    return std::make_unique<CeresProblemAdapter>(optimization::makeNoiseParameters(parameters), parameters.slam.planarMap);
}

// The Huber loss is quadratic up to huberScale and linear beyond it. With a scale of 2, a residual
// of length 5 costs (2 * 2 * 5 - 4) / 2 = 8 instead of 12.5. The height manifold freezes index 2
// of a 3-vector.
CeresProblemAdapter::CeresProblemAdapter(const optimization::NoiseParameters &noise, bool fixHeight)
    : noise_(noise), heightManifold_(3, {2}), loss_(double(noise.huberScale)),
      problem_(std::make_unique<ceres::Problem>()), fixHeight_(fixHeight) {
    // The problem owns the cost functions; the loss and manifolds are shared members.
    problemOptions_.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    problemOptions_.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions_.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions_.enable_fast_removal = false;
    problemOptions_.disable_all_safety_checks = false;
}

CeresProblemAdapter::~CeresProblemAdapter() {
    // The problem goes before the loss and manifolds it points at.
    problem_.reset();
}

// Replacing the problem deletes its cost functions, so residual ids handed out earlier become
// invalid. The flags and lists describe the old problem's blocks and have to go with it; the noise
// record and the height setting stay.
void CeresProblemAdapter::reset() {
    problem_ = std::make_unique<ceres::Problem>(problemOptions_);
    variablePoints_ = false;
    variableVelocity_ = false;
    orientationBlocks_.clear();
    allBlocks_.clear();
}

// Ceres keeps the pointer, not a copy, so the array must stay in place while the problem uses it.
// Constant blocks are listed too; linearize() filters them out. The list does not look for
// duplicates.
void CeresProblemAdapter::addPlainBlock(double *values, int size, bool constant) {
    problem_->AddParameterBlock(values, size);
    allBlocks_.push_back(values);
    if (constant) problem_->SetParameterBlockConstant(values);
}

// The quaternion is stored x, y, z, w, as Eigen does. The manifold lets the solver move its four
// numbers in only three directions, and the extra list lets solve() normalize it afterwards.
void CeresProblemAdapter::addOrientationBlock(double *orientation, bool constant) {
    problem_->AddParameterBlock(orientation, 4, &quaternionManifold_);
    allBlocks_.push_back(orientation);
    orientationBlocks_.push_back(orientation);
    if (constant) problem_->SetParameterBlockConstant(orientation);
}

// One free velocity and bias block is enough to keep solve() from choosing the Schur solver.
void CeresProblemAdapter::addVelocityBiasBlock(const VectorBlock &block) {
    addPlainBlock(block.values, 9, block.constant);
    if (!block.constant) variableVelocity_ = true;
}

void CeresProblemAdapter::addPointBlock(const VectorBlock &block) {
    addPlainBlock(block.values, 3, block.constant);
    if (!block.constant) variablePoints_ = true;
}

// With fixHeight_ only x and y of the position can move, so a free pose has 2 + 3 = 5 unknowns
// instead of 3 + 3 = 6.
void CeresProblemAdapter::addPoseBlock(const PoseBlock &block) {
    addPlainBlock(block.position, 3, block.positionConstant);
    addOrientationBlock(block.orientation, block.orientationConstant);
    // Key frames of a planar map keep their height; a constant position stays constant.
    if (fixHeight_) problem_->SetManifold(block.position, &heightManifold_);
}

// Unlike a key frame's position, a camera's position gets no height manifold. Intrinsics, when
// present, are free even if the camera's pose is constant.
void CeresProblemAdapter::addCameraPoseBlock(const CameraPoseBlock &block) {
    addPlainBlock(block.position, 3, block.positionConstant);
    addOrientationBlock(block.orientation, block.orientationConstant);
    if (!block.noIntrinsics) addPlainBlock(block.intrinsics, block.intrinsicsCount, false);
}

void CeresProblemAdapter::addUnsupportedBlock(const void *) { util::checkFailed(323); }

void CeresProblemAdapter::unsupportedOperation(std::vector<double>) { util::checkFailed(383); }

// release() hands the cost function to the problem. The pointers must follow the order of the cost
// function's block sizes. Ceres would register an unknown pointer by itself as a free block
// without manifold, and neither list here would hold it, so each array also needs its block
// method.
ProblemAdapter::ResidualBlockId CeresProblemAdapter::add(
    std::unique_ptr<ceres::CostFunction> cost, ceres::LossFunction *loss, std::vector<double *> blocks) {
    return problem_->AddResidualBlock(cost.release(), loss, blocks);
}

// A NormalPrior's residual is matrix * (values - mean). With a zero matrix the nine residuals and
// their derivatives are zero, so this adds no cost and no pull, but still nine rows in
// linearize().
ProblemAdapter::ResidualBlockId CeresProblemAdapter::addVelocityBiasPrior(const VelocityBiasPrior &prior) {
    return add(std::make_unique<ceres::NormalPrior>(ceres::Matrix(ceres::Matrix::Zero(9, 9)), ceres::Vector(ceres::Vector::Zero(9))), nullptr,
        {prior.values});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addVioFactor(const ResidualBlock::VioFactor &b) {
    return add(optimization::makeCostFunction(b), nullptr,
        {b.position1, b.orientation1, b.velocityBiases1, b.position2, b.orientation2, b.velocityBiases2});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addRecoveredImuFactor(
    const optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor> &b) {
    return add(optimization::makeCostFunction(b), nullptr,
        {b.position1, b.orientation1, b.velocityBiases1, b.position2, b.orientation2, b.velocityBiases2});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addImuFactor(const ResidualBlock::ImuFactor &b) {
    return add(optimization::makeCostFunction(b, &noise_), nullptr,
        {b.positionA, b.orientationA, b.velocityBiasesA, b.positionB, b.orientationB, b.velocityBiasesB});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &b) {
    return add(optimization::makeCostFunction(b, &noise_), nullptr, {b.orientation});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addGravityPrior(const ResidualBlock::GravityPrior &b) {
    return add(optimization::makeCostFunction(b), nullptr, {b.orientation});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addAbsolutePositionPrior(
    const ResidualBlock::AbsolutePositionPrior &b) {
    return add(optimization::makeCostFunction(b), nullptr, {b.position, b.orientation});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addPosePrior(const ResidualBlock::PosePrior &b) {
    return add(optimization::makeCostFunction(b), nullptr, {b.position, b.orientation});
}

// The difference to the mean is taken on the four quaternion numbers, not as an angle. q and -q
// are the same rotation but give different residuals, so the mean's sign matters.
ProblemAdapter::ResidualBlockId CeresProblemAdapter::addOrientationPrior(const OrientationPrior &prior) {
    return add(std::make_unique<ceres::NormalPrior>(ceres::Matrix(prior.matrix.cast<double>()), ceres::Vector(prior.mean)), nullptr,
        {prior.orientation});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addPositionPrior(const PositionPrior &prior) {
    return add(std::make_unique<ceres::NormalPrior>(ceres::Matrix(prior.matrix.cast<double>()), ceres::Vector(prior.mean)), nullptr,
        {prior.position});
}

// The switch value has no block method of its own; it is registered here as a free block and kept
// within 0 and 1 by the solver's bounds.
ProblemAdapter::ResidualBlockId CeresProblemAdapter::addRobustPoseGraphConstraint(
    const ResidualBlock::RobustPoseGraphConstraint &b) {
    problem_->AddParameterBlock(b.switchValue, 1);
    allBlocks_.push_back(b.switchValue);
    problem_->SetParameterLowerBound(b.switchValue, 0, 0.0);
    problem_->SetParameterUpperBound(b.switchValue, 0, 1.0);
    return add(optimization::makeCostFunction(b), nullptr,
        {b.positionA, b.orientationA, b.positionB, b.orientationB, b.switchValue});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint &b) {
    return add(optimization::makeCostFunction(b), nullptr, {b.positionA, b.orientationA, b.positionB, b.orientationB});
}

// Only the three reprojection kinds use the Huber loss, which limits the pull of wrong matches;
// the other residuals keep their plain squared cost.
ProblemAdapter::ResidualBlockId CeresProblemAdapter::addReprojectionErrorWithVariableCamera(
    const ResidualBlock::ReprojectionErrorWithVariableCamera &b) {
    return add(optimization::makeCostFunction(b), &loss_,
        {b.keyFramePosition, b.keyFrameOrientation, b.mapPoint, b.cameraPosition, b.cameraOrientation, b.intrinsics});
}

// No camera pose block is attached, so this residual cannot move the camera relative to its key
// frame.
ProblemAdapter::ResidualBlockId CeresProblemAdapter::addReprojectionErrorWithDepth(
    const ResidualBlock::ReprojectionErrorWithDepth &b) {
    return add(optimization::makeCostFunction(b), &loss_, {b.keyFramePosition, b.keyFrameOrientation, b.mapPoint});
}

ProblemAdapter::ResidualBlockId CeresProblemAdapter::addReprojectionError(const ResidualBlock::ReprojectionError &b) {
    return add(optimization::makeCostFunction(b), &loss_,
        {b.keyFramePosition, b.keyFrameOrientation, b.mapPoint, b.cameraPosition, b.cameraOrientation});
}

// The false leaves out the loss function, so this is half the squared residual length even for
// reprojections: a residual of (3, 4) gives 12.5. The id must come from the current problem.
double CeresProblemAdapter::residualCost(ResidualBlockId id) {
    double cost = 0;
    problem_->EvaluateResidualBlock(
        const_cast<ceres::ResidualBlockId>(static_cast<const ceres::internal::ResidualBlock *>(id)), false, &cost,
        nullptr, nullptr);
    return cost;
}

ceres::Solver::Options CeresProblemAdapter::solverOptions(
    int maxIterations, double lambda, bool variablePoints, bool variableVelocity) {
    ceres::Solver::Options options;
    // Bundle-adjustment-shaped problems eliminate the points.
    if (variablePoints && !variableVelocity) options.linear_solver_type = ceres::DENSE_SCHUR;
    options.max_num_iterations = maxIterations;
    if (lambda > 0) {
        options.initial_trust_region_radius = 1 / lambda;
    } else if (lambda == 0) {
        options.initial_trust_region_radius = options.max_trust_region_radius;
    }
    return options;
}

// Returns 0 when the cost dropped, 1 when it did not, and 2 on failure. The arrays are the
// caller's own and may already have changed when 1 or 2 is returned, so undoing a step is up to
// the caller.
int CeresProblemAdapter::solve(int maxIterations, double lambda) {
    const ceres::Solver::Options options = solverOptions(maxIterations, lambda, variablePoints_, variableVelocity_);
    ceres::Solve(options, problem_.get(), &summary_);
    for (double *q : orientationBlocks_) {
        // The limits on the squared norm admit lengths from 0.001 to 1000. The first quaternion
        // outside them ends the call, leaving it and those after it unscaled.
        const double squaredNorm = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
        // Also false for NaN.
        if (!(squaredNorm >= 1e-6 && squaredNorm <= 1e6)) return 2;
        const double norm = std::sqrt(squaredNorm);
        for (int i = 0; i < 4; ++i) q[i] /= norm;
    }
    // NO_CONVERGENCE means the iteration limit was reached, which is a usable result for a solve
    // with few iterations.
    if (summary_.termination_type != ceres::CONVERGENCE && summary_.termination_type != ceres::NO_CONVERGENCE) return 2;
    // A non-finite cost fails too.
    if (!(summary_.final_cost <= 1e10)) return 2;
    return summary_.initial_cost <= summary_.final_cost ? 1 : 0;
}

// Linearizes at the current values without changing them. Each output pointer may be null. Columns
// follow the order in which free blocks were added and count manifold directions: a free pose
// takes 3 + 3 = 6 columns, or 5 with fixed height.
double CeresProblemAdapter::linearize(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
    Eigen::MatrixXd *normalMatrix, Eigen::VectorXd *negatedGradient) {
    ceres::Problem::EvaluateOptions options;
    for (double *block : allBlocks_) {
        if (!problem_->IsParameterBlockConstant(block)) options.parameter_blocks.push_back(block);
    }
    problem_->GetResidualBlocks(&options.residual_blocks);
    // Residuals and Jacobian rows are scaled by the loss, so the matrices match the robust cost
    // that solve() minimizes.
    options.apply_loss_function = true;
    options.num_threads = 1;
    double cost = 0;
    std::vector<double> residualValues, gradient;
    ceres::CRSMatrix crs;
    problem_->Evaluate(options, &cost, &residualValues, &gradient, &crs);
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(crs.num_rows, crs.num_cols);
    for (int row = 0; row < crs.num_rows; ++row) {
        // The entries of a row lie between rows[row] and rows[row + 1]; columns not listed there
        // stay zero.
        for (int k = crs.rows[row]; k < crs.rows[row + 1]; ++k) dense(row, crs.cols[k]) = crs.values[k];
    }
    if (residuals) *residuals = Eigen::Map<const Eigen::VectorXd>(residualValues.data(), Eigen::Index(residualValues.size()));
    if (negatedGradient) *negatedGradient = -Eigen::Map<const Eigen::VectorXd>(gradient.data(), Eigen::Index(gradient.size()));
    if (normalMatrix) {
        Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(dense.cols(), dense.cols());
        // Only the lower triangle of J^T J is computed; the next assignment mirrors it into a full
        // matrix.
        normal.selfadjointView<Eigen::Lower>().rankUpdate(dense.transpose());
        *normalMatrix = normal.selfadjointView<Eigen::Lower>();
    }
    // Moved out last, because the normal matrix is computed from it.
    if (jacobian) *jacobian = std::move(dense);
    return cost;
}

} // namespace slam
