#ifndef VEXOLAN_ODOMETRY_EKF_UNSCENTED_HPP
#define VEXOLAN_ODOMETRY_EKF_UNSCENTED_HPP

// Unscented IMU propagation of the filter. Internal to the filter: only the filter,
// its tests and its benchmarks include this header.

#include "odometry/ekf_inertial.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace odometry {

// Propagates the whole state through the motion model of the linearised strategy by
// an unscented transform over the state augmented with the accelerometer and
// gyroscope noise: 2L sigma points of equal weight, no central point, L = n + 6.
// It has no bias decay, no bias process noise and no frozen step, and keeps no
// transition matrix.
struct UKFInertialImpl : EKFInertial {
    // Full state dimension n.
    const int n;
    // Augmented dimension n + 6.
    const int L;
    // noiseScale^2: the spread is computed on the covariance divided by it, so that
    // sigma points sit a few standard deviations out rather than noiseScale times as far.
    const double varianceScale;
    // World gravity (0, 0, -gravity), m/s^2.
    const Eigen::Vector3d gravity;
    // State then the zero noise means.
    Eigen::VectorXd augmentedMean;
    // Unscaled covariance of the state, then the noise covariance; no cross terms.
    Eigen::MatrixXd augmentedCovariance;
    // Factorisations of the augmented covariance: Cholesky when it is positive
    // definite, otherwise a pivoted LDL^T.
    Eigen::LLT<Eigen::MatrixXd> cholesky;
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    // A square root S of the augmented covariance, S S^T = the covariance.
    Eigen::MatrixXd root;
    // One sigma point.
    Eigen::VectorXd sigmaPoint;
    // The propagated sigma points, one per column (n x 2L), then their deviations from the mean.
    Eigen::MatrixXd propagated;

    // Reads the noise, scale and gravity parameters now; n is taken from the covariance.
    UKFInertialImpl(const OdometryParameters &parameters, const Eigen::MatrixXd &covariance);

    // The stationary flag is ignored.
    void propagate(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
        bool stationary, Eigen::VectorXd &state, Eigen::MatrixXd &covariance,
        const EkfStateLayout &layout) override;

    // Always 0 x 0.
    Eigen::MatrixXd getTransitionMatrix() const override;

    // Fills root from augmentedCovariance.
    void computeRoot();
};

} // namespace odometry

#endif
