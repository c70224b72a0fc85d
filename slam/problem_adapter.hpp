#ifndef VEXOLAN_SLAM_PROBLEM_ADAPTER_HPP
#define VEXOLAN_SLAM_PROBLEM_ADAPTER_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/camera_projection.hpp"
#include "slam/imu_block.hpp"
#include "slam/noise_parameters.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

// The narrow interface through which the map optimiser states and solves its
// least-squares problems.
struct ProblemAdapter {
    // Parameter blocks: the caller owns the doubles, the solver changes them in
    // place; the adapter keeps only the pointers, valid until the next reset.
    struct PoseBlock {
        double *position = nullptr;
        // x, y, z, w.
        double *orientation = nullptr;
        bool positionConstant = false;
        bool orientationConstant = false;
    };

    struct CameraPoseBlock {
        double *position = nullptr;
        double *orientation = nullptr;
        double *intrinsics = nullptr;
        int intrinsicsCount = 0;
        bool positionConstant = false;
        bool orientationConstant = false;
        // No intrinsics block is added.
        bool noIntrinsics = false;
    };

    // A velocity-and-biases block (9 values) or a point (3 values).
    struct VectorBlock {
        double *values = nullptr;
        bool constant = false;
    };

    // A zero prior on a velocity-and-biases block.
    struct VelocityBiasPrior {
        int kind = 0;
        double *values = nullptr;
    };

    // r = matrix (q - mean) on the four stored values.
    struct OrientationPrior {
        Eigen::Vector4d mean;
        Eigen::Matrix4f matrix;
        double *orientation = nullptr;
    };

    // r = matrix (p - mean).
    struct PositionPrior {
        Eigen::Vector3d mean;
        Eigen::Matrix3f matrix;
        double *position = nullptr;
    };

    // The solver's handle of an added residual, valid until the next reset.
    using ResidualBlockId = const void *;

    // Residual records: the measurement data of one residual followed by the
    // pointers of its parameter blocks, in the order the residual takes them.
    // Orientation blocks hold x, y, z, w; positions and points are in world
    // coordinates; weights are square-root information matrices stored column-major
    // in single precision. The evaluations read only the data part: the parameter
    // values come from the solver.
    struct ResidualBlock {
        // Reprojection of a map point into a camera with fixed intrinsics, compared
        // in normalized image coordinates: r = W (n - observation). The key-frame
        // pose is body to world; the camera pose takes body coordinates into the
        // camera, p_c = R(q_c) p_b + t_c. No depth test: a point behind the camera
        // is evaluated through its negative depth.
        struct ReprojectionError {
            Eigen::Vector2f observation;
            Eigen::Matrix2f weight;
            double *keyFramePosition = nullptr;
            double *keyFrameOrientation = nullptr;
            double *mapPoint = nullptr;
            double *cameraPosition = nullptr;
            double *cameraOrientation = nullptr;

            // Writes the 2 residuals and each requested row-major Jacobian; always true.
            static bool evaluate(
                const ReprojectionError &block, double const *const *parameters, double *residuals, double **jacobians);
        };

        // Reprojection through a camera whose intrinsics are a parameter block: the
        // normalized point goes through the projection and is compared in the
        // model's image coordinates. intrinsicsCount (3 or 4) picks the cost
        // function's instantiation.
        struct ReprojectionErrorWithVariableCamera {
            Eigen::Vector2f observation;
            Eigen::Matrix2f weight;
            int intrinsicsCount = 0;
            // Not owned; the map optimiser keeps it while the problem lives.
            const optimization::CameraProjection *projection = nullptr;
            double *keyFramePosition = nullptr;
            double *keyFrameOrientation = nullptr;
            double *mapPoint = nullptr;
            double *cameraPosition = nullptr;
            double *cameraOrientation = nullptr;
            double *intrinsics = nullptr;

            // N is the intrinsics count. Returns false, writing nothing, when the
            // projection fails.
            template <int N>
            static bool evaluate(const ReprojectionErrorWithVariableCamera &block, double const *const *parameters,
                double *residuals, double **jacobians);
        };

        // Ties the heading (rotation about the world z axis) of the gauge key frame
        // to a reference orientation; tilt is free.
        struct GaugeFixConstraint {
            Eigen::Vector4f referenceOrientation;
            double *orientation = nullptr;

            // r = gaugeWeight times the z of the vector part of q p̄; always true.
            static bool evaluate(const GaugeFixConstraint &block, const optimization::NoiseParameters *noise,
                double const *const *parameters, double *residuals, double **jacobians);
        };

        // Linearised visual-inertial factor between two states: 26 residuals A e + c
        // on the 26-row feature vector e (gravity tilt, relative position, velocity
        // change, first velocity, relative rotation, both bias blocks). Parameter
        // blocks as for the recovered inertial factor (slam/imu_block.hpp).
        struct VioFactor {
            Eigen::Vector4d referenceRotation;
            Eigen::Matrix<double, 3, 2> gravityBasis;
            Eigen::Matrix<double, 26, 26> weightMatrix;
            Eigen::Matrix<double, 26, 1> offset;
            double *position1 = nullptr;
            double *orientation1 = nullptr;
            double *velocityBiases1 = nullptr;
            double *position2 = nullptr;
            double *orientation2 = nullptr;
            double *velocityBiases2 = nullptr;

            // Writes the 26 residuals and each requested row-major Jacobian; never fails.
            static bool evaluate(const VioFactor &block, double const *const *parameters, double *residuals, double **jacobians);
        };

        // A measured world position of a point at lever arm o from the body origin:
        // r = W (p + R(q) o - p̄).
        struct AbsolutePositionPrior {
            Eigen::Vector3d measuredPosition;
            Eigen::Vector3f leverArm;
            Eigen::Matrix3f weight;
            double *position = nullptr;
            double *orientation = nullptr;

            static bool evaluate(const AbsolutePositionPrior &block, double const *const *parameters, double *residuals,
                double **jacobians);
        };

        // Tilt of the body: u and v are perpendicular body directions, both
        // perpendicular to the expected up; r = W (u . g, v . g) with g = R(q)^T e the
        // world reference direction seen from the body. Heading is free.
        struct GravityPrior {
            Eigen::Vector3f u;
            Eigen::Vector3f v;
            Eigen::Vector3f referenceDirection;
            Eigen::Matrix2f weight;
            double *orientation = nullptr;

            static bool evaluate(
                const GravityPrior &block, double const *const *parameters, double *residuals, double **jacobians);
        };

        // The pose of a in the frame of b, (p̄, q̄): 6 residuals, position rows first,
        // orientation rows 2 vec(q̄^-1 q_b^-1 q_a).
        struct PoseGraphConstraint {
            Eigen::Vector3d relativePosition;
            Eigen::Vector4d relativeOrientation;
            Eigen::Matrix<float, 6, 6> weight;
            double *positionA = nullptr;
            double *orientationA = nullptr;
            double *positionB = nullptr;
            double *orientationB = nullptr;

            static bool evaluate(const PoseGraphConstraint &block, double const *const *parameters, double *residuals,
                double **jacobians);
        };

        // A pose-graph constraint scaled by a switch s in [0, 1] that the solver may
        // turn off at the cost ((1 - s) w)^2 / 2: 7 residuals (s r, (1 - s) w).
        struct RobustPoseGraphConstraint {
            Eigen::Vector3d relativePosition;
            Eigen::Vector4d relativeOrientation;
            Eigen::Matrix<float, 6, 6> weight;
            float switchWeight = 0;
            double *positionA = nullptr;
            double *orientationA = nullptr;
            double *positionB = nullptr;
            double *orientationB = nullptr;
            // The switch value, kept by the caller so that the solved value stays with the link.
            double *switchValue = nullptr;

            static bool evaluate(const RobustPoseGraphConstraint &block, double const *const *parameters,
                double *residuals, double **jacobians);
        };

        // An absolute pose: r = W (R(q̄)^T (p - p̄), 2 vec(q̄^-1 q)).
        struct PosePrior {
            Eigen::Vector3d measuredPosition;
            Eigen::Vector4d measuredOrientation;
            Eigen::Matrix<float, 6, 6> weight;
            double *position = nullptr;
            double *orientation = nullptr;

            static bool evaluate(
                const PosePrior &block, double const *const *parameters, double *residuals, double **jacobians);
        };

        // Reprojection with a measured inverse depth, in the frame whose z axis is the
        // observed ray: z = R (R(q_c) R(q_k)^T (X - p_k) + t_c), d = max(z_2, 0.001),
        // r = W (z_0 / d, z_1 / d, 1 / d - rho). The camera pose is data, not a block.
        struct ReprojectionErrorWithDepth {
            Eigen::Matrix3f rayRotation;
            float inverseDepth = 0;
            Eigen::Matrix3f weight;
            Eigen::Vector3d cameraPosition;
            Eigen::Vector4d cameraOrientation;
            double *keyFramePosition = nullptr;
            double *keyFrameOrientation = nullptr;
            double *mapPoint = nullptr;

            static bool evaluate(const ReprojectionErrorWithDepth &block, double const *const *parameters,
                double *residuals, double **jacobians);
        };

        // A one-sample inertial constraint between two consecutive states: rate ω
        // and specific force f averaged over dt seconds. 15 residuals: position,
        // velocity, rotation, accelerometer bias, gyroscope bias.
        struct ImuFactor {
            float deltaTime = 0;
            Eigen::Vector3f angularRate;
            Eigen::Vector3f specificForce;
            double *positionA = nullptr;
            double *orientationA = nullptr;
            double *velocityBiasesA = nullptr;
            double *positionB = nullptr;
            double *orientationB = nullptr;
            double *velocityBiasesB = nullptr;

            static bool evaluate(const ImuFactor &block, const optimization::NoiseParameters *noise,
                double const *const *parameters, double *residuals, double **jacobians);
        };
    };

    // A new adapter over Ceres: the noise record, Huber scale and the height
    // switch come from the parameters.
    static std::unique_ptr<ProblemAdapter> buildCeres(const odometry::Parameters &parameters);

    virtual ~ProblemAdapter() = default;

    // The operations, in the order of the interface's slots. The caller's order
    // for one problem: reset, blocks, residuals, finishProblem, then solve or
    // linearize, then any residualCost calls.
    virtual void addVelocityBiasBlock(const VectorBlock &block) = 0;
    virtual void addPointBlock(const VectorBlock &block) = 0;
    virtual void addPoseBlock(const PoseBlock &block) = 0;
    virtual void addCameraPoseBlock(const CameraPoseBlock &block) = 0;
    virtual void addUnsupportedBlock(const void *block) = 0;
    virtual ResidualBlockId addVelocityBiasPrior(const VelocityBiasPrior &prior) = 0;
    virtual ResidualBlockId addVioFactor(const ResidualBlock::VioFactor &block) = 0;
    virtual ResidualBlockId addRecoveredImuFactor(
        const optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor> &block) = 0;
    virtual ResidualBlockId addImuFactor(const ResidualBlock::ImuFactor &block) = 0;
    virtual ResidualBlockId addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &block) = 0;
    virtual ResidualBlockId addGravityPrior(const ResidualBlock::GravityPrior &block) = 0;
    virtual ResidualBlockId addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior &block) = 0;
    virtual ResidualBlockId addPosePrior(const ResidualBlock::PosePrior &block) = 0;
    virtual ResidualBlockId addOrientationPrior(const OrientationPrior &prior) = 0;
    virtual ResidualBlockId addPositionPrior(const PositionPrior &prior) = 0;
    // Adds the switch block itself, bounded to [0, 1].
    virtual ResidualBlockId addRobustPoseGraphConstraint(const ResidualBlock::RobustPoseGraphConstraint &block) = 0;
    virtual ResidualBlockId addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint &block) = 0;
    virtual ResidualBlockId addReprojectionErrorWithVariableCamera(
        const ResidualBlock::ReprojectionErrorWithVariableCamera &block) = 0;
    virtual ResidualBlockId addReprojectionErrorWithDepth(const ResidualBlock::ReprojectionErrorWithDepth &block) = 0;
    virtual ResidualBlockId addReprojectionError(const ResidualBlock::ReprojectionError &block) = 0;
    virtual void finishProblem() = 0;
    // Half the squared weighted residual of one block, without the robust loss.
    virtual double residualCost(ResidualBlockId id) = 0;
    // 0 the cost decreased, 1 it did not, 2 failure. lambda > 0 starts the trust
    // region at radius 1 / lambda, 0 at the largest radius, otherwise the default.
    virtual int solve(int maxIterations, double lambda) = 0;
    virtual void afterSolve() = 0;
    virtual void hook(int first, int second, const void *data) = 0;
    virtual void unsupportedOperation(std::vector<double> values) = 0;
    // Dense Jacobian, residuals, JᵀJ and -Jᵀr over the variable blocks in order of
    // addition (tangent-space columns), robust loss applied; each output may be
    // null. Returns the cost.
    virtual double linearize(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *normalMatrix,
        Eigen::VectorXd *negatedGradient) = 0;
    virtual void reset() = 0;
};

} // namespace slam

#endif
