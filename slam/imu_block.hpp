#ifndef VEXOLAN_SLAM_IMU_BLOCK_HPP
#define VEXOLAN_SLAM_IMU_BLOCK_HPP

#include <Eigen/Core>

namespace nextGen {
// The recovered inertial factor: a fixed weight and offset on a nonlinear feature
// vector of two consecutive states. Only a tag here, naming the block's layout.
struct NonLinearRecoveredImuFactor;
} // namespace nextGen

namespace slam {
namespace optimization {

template <class Factor> struct ImuBlock;

// Linearised inertial factor between two states: 15 residuals A e + c on the
// 23-row feature vector e (gravity tilt, relative rotation, position change less
// the first velocity's drift, velocity change, both bias blocks). Parameter blocks:
// position 1 (3), orientation 1 (4, x, y, z, w), velocity and biases 1 (9), and the
// same three of state 2.
template <> struct ImuBlock<nextGen::NonLinearRecoveredImuFactor> {
    Eigen::Vector4d referenceRotation;
    // Columns m0, m1: the two horizontal directions the first state's tilt is measured along.
    Eigen::Matrix<double, 3, 2> gravityBasis;
    Eigen::Matrix<double, 15, 23> weightMatrix;
    Eigen::Matrix<double, 15, 1> offset;
    float deltaTime = 0;
    double *position1 = nullptr;
    double *orientation1 = nullptr;
    double *velocityBiases1 = nullptr;
    double *position2 = nullptr;
    double *orientation2 = nullptr;
    double *velocityBiases2 = nullptr;

    // Writes the 15 residuals and each requested row-major Jacobian; never fails.
    static bool evaluate(const ImuBlock &block, double const *const *parameters, double *residuals, double **jacobians);
};

} // namespace optimization
} // namespace slam

#endif
