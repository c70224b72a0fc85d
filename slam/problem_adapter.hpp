#ifndef VEXOLAN_SLAM_PROBLEM_ADAPTER_HPP
#define VEXOLAN_SLAM_PROBLEM_ADAPTER_HPP

#include <Eigen/Core>

#include "slam/camera_projection.hpp"
#include "slam/imu_block.hpp"
#include "slam/noise_parameters.hpp"

namespace slam {

// The narrow interface through which the map optimiser states and solves its
// least-squares problems.
struct ProblemAdapter {
    virtual ~ProblemAdapter() = default;

    // Residual records: the measurement data of one residual followed by the
    // pointers of its parameter blocks, in the order the residual takes them.
    // Orientation blocks hold x, y, z, w; positions and points are in world
    // coordinates; 2x2 weights are square-root information matrices stored
    // column-major. The evaluations read only the data part: the parameter values
    // come from the solver.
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
    };
};

} // namespace slam

#endif
