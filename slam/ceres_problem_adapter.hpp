/*
 * Declares the Ceres-backed implementation of the problem adapter and the function that derives
 * its noise weights. A caller adds parameter blocks, then the residuals that refer to them, and
 * then solves or linearizes; reset() clears the problem for the next round. Results appear
 * directly in the caller's arrays, since the problem works on pointers to them.
 */
#ifndef VEXOLAN_SLAM_CERES_PROBLEM_ADAPTER_HPP
#define VEXOLAN_SLAM_CERES_PROBLEM_ADAPTER_HPP

// The problem adapter over Ceres. Only its source and its tests include this
// header, so that Ceres stays out of the rest of the build; everyone else goes
// through ProblemAdapter::buildCeres.

#include <memory>
#include <vector>

#include <ceres/ceres.h>

#include "slam/problem_adapter.hpp"

namespace slam {
namespace optimization {

// The residuals' noise record from the configuration: weights scaled by
// k = reprojectionNoise / (visualUpdateSigma * 0.00218353).
NoiseParameters makeNoiseParameters(const odometry::Parameters &parameters);

} // namespace optimization

// The Ceres problem points into this object, at the loss, the manifolds and the noise record, so
// the adapter has to stay at one address while the problem exists.
class CeresProblemAdapter final : public ProblemAdapter {
public:
    // fixHeight keeps the z of key-frame positions at its initial value; it applies to blocks
    // added through addPoseBlock.
    CeresProblemAdapter(const optimization::NoiseParameters &noise, bool fixHeight);
    ~CeresProblemAdapter() override;

    void addVelocityBiasBlock(const VectorBlock &block) override;
    void addPointBlock(const VectorBlock &block) override;
    void addPoseBlock(const PoseBlock &block) override;
    void addCameraPoseBlock(const CameraPoseBlock &block) override;
    void addUnsupportedBlock(const void *block) override;
    ResidualBlockId addVelocityBiasPrior(const VelocityBiasPrior &prior) override;
    ResidualBlockId addVioFactor(const ResidualBlock::VioFactor &block) override;
    ResidualBlockId addRecoveredImuFactor(
        const optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor> &block) override;
    ResidualBlockId addImuFactor(const ResidualBlock::ImuFactor &block) override;
    ResidualBlockId addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &block) override;
    ResidualBlockId addGravityPrior(const ResidualBlock::GravityPrior &block) override;
    ResidualBlockId addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior &block) override;
    ResidualBlockId addPosePrior(const ResidualBlock::PosePrior &block) override;
    ResidualBlockId addOrientationPrior(const OrientationPrior &prior) override;
    ResidualBlockId addPositionPrior(const PositionPrior &prior) override;
    ResidualBlockId addRobustPoseGraphConstraint(const ResidualBlock::RobustPoseGraphConstraint &block) override;
    ResidualBlockId addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint &block) override;
    ResidualBlockId addReprojectionErrorWithVariableCamera(
        const ResidualBlock::ReprojectionErrorWithVariableCamera &block) override;
    ResidualBlockId addReprojectionErrorWithDepth(const ResidualBlock::ReprojectionErrorWithDepth &block) override;
    ResidualBlockId addReprojectionError(const ResidualBlock::ReprojectionError &block) override;
    // Nothing is left to do, because blocks and residuals enter the Ceres problem as they are
    // added.
    void finishProblem() override {}
    // Cost of one residual block at the current parameter values, without the loss function.
    double residualCost(ResidualBlockId id) override;
    // 0: the cost dropped, 1: it did not, 2: the solve failed or gave unusable values.
    int solve(int maxIterations, double lambda) override;
    void afterSolve() override {}
    void hook(int, int, const void *) override {}
    void unsupportedOperation(std::vector<double> values) override;
    // Returns the total cost with the loss applied. normalMatrix is J^T J and negatedGradient is
    // -J^T r, the two sides of a Gauss-Newton step's equation.
    double linearize(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *normalMatrix,
        Eigen::VectorXd *negatedGradient) override;
    void reset() override;

    // The solver options of a solve: linear solver by the problem's shape, trust
    // region started by lambda.
    static ceres::Solver::Options solverOptions(int maxIterations, double lambda, bool variablePoints, bool variableVelocity);

    // Describes the last solve; reset() does not clear it.
    const ceres::Solver::Summary &summary() const { return summary_; }
    const optimization::NoiseParameters &noise() const { return noise_; }
    // The reference ends with the next reset(), which replaces the problem.
    ceres::Problem &problem() { return *problem_; }

private:
    ResidualBlockId add(std::unique_ptr<ceres::CostFunction> cost, ceres::LossFunction *loss,
        std::vector<double *> blocks);
    void addPlainBlock(double *values, int size, bool constant);
    void addOrientationBlock(double *orientation, bool constant);

    // Cost functions keep a pointer to this record instead of a copy.
    optimization::NoiseParameters noise_;
    ceres::Problem::Options problemOptions_;
    ceres::EigenQuaternionManifold quaternionManifold_;
    ceres::SubsetManifold heightManifold_;
    ceres::HuberLoss loss_;
    // Declared after the loss and manifolds, so that member order also destroys it before them.
    std::unique_ptr<ceres::Problem> problem_;
    ceres::Solver::Summary summary_;
    // Set once a free block of the kind is added; together they decide the linear solver.
    bool variablePoints_ = false;
    bool variableVelocity_ = false;
    bool fixHeight_ = false;
    // Constant orientations are listed as well, so solve() checks and normalizes them too.
    std::vector<double *> orientationBlocks_;
    // The order of this list is the column order of linearize().
    std::vector<double *> allBlocks_;
};

} // namespace slam

#endif
