#ifndef VEXOLAN_ODOMETRY_EKF_INERTIAL_HPP
#define VEXOLAN_ODOMETRY_EKF_INERTIAL_HPP

// IMU propagation of the filter. Internal to the filter: only the filter, its
// tests and its benchmarks include this header.

#include "odometry/ekf_state_layout.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

#include <Eigen/Core>

#include <cmath>
#include <memory>

namespace odometry {

// One IMU step of the filter's mean and covariance.
struct EKFInertial {
    virtual ~EKFInertial() = default;
    // Moves the state and covariance forward by dt > 0 seconds with the raw gyroscope
    // (rad/s) and accelerometer (m/s^2) sample; stationary is the filter's flag.
    virtual void propagate(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
        bool stationary, Eigen::VectorXd &state, Eigen::MatrixXd &covariance, const EkfStateLayout &layout) = 0;
    // n x n identity whose top-left inertial block is the last step's transition.
    virtual Eigen::MatrixXd getTransitionMatrix() const = 0;
};

// The linearised strategy over an inertial block of N entries (16, 17, 19 or 20),
// on fixed-size matrices so that a step allocates nothing.
template <int N>
struct EKFInertialImpl : EKFInertial {
    using MatrixN = Eigen::Matrix<double, N, N>;
    using MatrixNQ = Eigen::Matrix<double, N, 12>;
    using Matrix12 = Eigen::Matrix<double, 12, 12>;

    // Read on every step, so noise and decay settings are those of the owner's copy.
    const OdometryParameters &parameters;
    // Full state dimension n.
    const int stateSize;
    // noiseScale^2.
    const double varianceScale;
    // Cross-covariance products, (n - N) x N or N x (n - N).
    Eigen::MatrixXd work;
    // Covariance of the noise inputs: accelerometer, gyroscope, gyroscope-bias and
    // accelerometer-bias driving noise, three each.
    Matrix12 Q = Matrix12::Zero();
    // Transition of the last step.
    MatrixN F = MatrixN::Zero();
    // Noise-input matrix of the last step.
    MatrixNQ G = MatrixNQ::Zero();

    // The parameters must outlive the strategy; n is taken from the covariance.
    EKFInertialImpl(const OdometryParameters &parameters, const Eigen::MatrixXd &covariance);

    void propagate(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
        bool stationary, Eigen::VectorXd &state, Eigen::MatrixXd &covariance,
        const EkfStateLayout &layout) override;

    Eigen::MatrixXd getTransitionMatrix() const override;
};

// exp(-(dt / 2) Omega(omega)), the quaternion transition over dt at angular rate omega.
// Omega^2 = -|omega|^2 I, so the series sums to cos(theta) I + sin(theta) / theta A.
Eigen::Matrix4d quaternionRateExponential(const Eigen::Vector3d &omega, double dt);

// The strategy for the layout's inertial size; an unsupported size is fatal.
std::unique_ptr<EKFInertial> buildEKFInertial(const OdometryParameters &parameters,
    const Eigen::MatrixXd &covariance, const EkfStateLayout &layout);

template <int N>
EKFInertialImpl<N>::EKFInertialImpl(const OdometryParameters &parameters, const Eigen::MatrixXd &covariance)
    : parameters(parameters),
      stateSize(static_cast<int>(covariance.rows())),
      varianceScale(parameters.noiseScale * parameters.noiseScale) {
    // Per-sample white noise: the sample period reaches the covariance through G only.
    Q.template block<3, 3>(0, 0).diagonal().setConstant(parameters.accNoise * parameters.accNoise * varianceScale);
    Q.template block<3, 3>(3, 3).diagonal().setConstant(parameters.gyroNoise * parameters.gyroNoise * varianceScale);
}

template <int N>
void EKFInertialImpl<N>::propagate(double dt, const Eigen::Vector3d &gyroscope,
    const Eigen::Vector3d &accelerometer, bool stationary, Eigen::VectorXd &x, Eigen::MatrixXd &P,
    const EkfStateLayout &layout) {
    constexpr int POS = 0, VEL = 3, ORI = 6, BGA = 10, BAA = 13;
    const int BAT = layout.index(EkfVariable::BAT);

    F.setIdentity();
    G.setZero();

    // Bias driving noise over dt, integrated through the mean reversion when it decays.
    const auto biasNoise = [&](double sigma, double decay, int input) {
        if (sigma <= 0) return;
        double variance = sigma * sigma * varianceScale;
        if (decay > 0) variance *= (1 - std::exp(-2 * decay * dt)) / (2 * decay);
        Q.template block<3, 3>(input, input) = variance * Eigen::Matrix3d::Identity();
    };
    const double accBiasSigma = parameters.accBiasNoise, gyroBiasSigma = parameters.gyroBiasNoise;
    biasNoise(accBiasSigma, parameters.accBiasDecay, 9);
    biasNoise(gyroBiasSigma, parameters.gyroBiasDecay, 6);

    // A frozen step keeps the mean (biases included) and only lets the biases wander.
    if (!(stationary && parameters.stationaryNoMotion)) {
        const Eigen::Vector3d omega = gyroscope - x.template segment<3>(BGA);
        const Eigen::Matrix4d U = quaternionRateExponential(omega, dt);
        const Eigen::Vector4d qOld = x.template segment<4>(ORI);
        const Eigen::Vector4d qNew = U * qOld;
        Eigen::Matrix<double, 9, 4> dR;
        const Eigen::Matrix3d R = util::quaternionToRotationMatrixWithDerivative(qNew, dR);
        const Eigen::Matrix3d Rt = R.transpose();

        x.template segment<3>(POS) += dt * x.template segment<3>(VEL);
        Eigen::Vector3d a = accelerometer;
        if (BAT >= 0) a = a.cwiseProduct(x.template segment<3>(BAT));
        a -= x.template segment<3>(BAA);
        const Eigen::Vector3d gravity(0, 0, -parameters.gravity);
        x.template segment<3>(VEL) += dt * (Rt * a + gravity);
        x.template segment<4>(ORI) = qNew;
        // A non-positive rate means no reversion, whatever the sign.
        if (accBiasSigma > 0 && parameters.accBiasDecay > 0)
            x.template segment<3>(BAA) *= std::exp(-dt * parameters.accBiasDecay);
        if (gyroBiasSigma > 0 && parameters.gyroBiasDecay > 0)
            x.template segment<3>(BGA) *= std::exp(-dt * parameters.gyroBiasDecay);

        F.template block<3, 3>(POS, VEL) = dt * Eigen::Matrix3d::Identity();
        Eigen::Matrix<double, 3, 4> dVelocityByQNew;
        for (int k = 0; k < 4; ++k) {
            const Eigen::Map<const Eigen::Matrix3d> dRk(dR.col(k).data());
            dVelocityByQNew.col(k) = dt * dRk.transpose() * a;
        }
        F.template block<3, 4>(VEL, ORI) = dVelocityByQNew * U;
        F.template block<4, 4>(ORI, ORI) = U;
        G.template block<3, 3>(VEL, 0) = dt * Rt;

        // d A / d omega_i, times 2 / dt.
        Eigen::Matrix4d M[3];
        M[0] << 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0;
        M[1] << 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0, 1, 0, 0;
        M[2] << 0, 0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, -1, 0, 0, 0;
        for (int i = 0; i < 3; ++i) G.template block<4, 1>(ORI, 3 + i) = U * ((dt / 2) * M[i]) * qOld;
        // First-order in dt |omega|: the quaternion's input block is reused for the velocity.
        G.template block<3, 3>(VEL, 3) = F.template block<3, 4>(VEL, ORI) * G.template block<4, 3>(ORI, 3);
        F.template block<3, 3>(VEL, BGA) = -G.template block<3, 3>(VEL, 3);
        F.template block<4, 3>(ORI, BGA) = -G.template block<4, 3>(ORI, 3);
        F.template block<3, 3>(VEL, BAA) = -dt * Rt;
        if (BAT >= 0) F.template block<3, 3>(VEL, BAT) = dt * Rt * accelerometer.asDiagonal();
    }
    G.template block<3, 3>(BGA, 6).setIdentity();
    G.template block<3, 3>(BAA, 9).setIdentity();

    const int n = stateSize;
    const int rest = n - N;
    MatrixN Pii = P.template topLeftCorner<N, N>();
    Pii = (F * Pii * F.transpose()).eval() + G * Q * G.transpose();
    P.template topLeftCorner<N, N>() = Pii;
    if (rest > 0) {
        // Past the orientation every row of F is the identity's (the biases and the
        // accelerometer scale keep their own values), so the cross blocks change in the
        // first rows only. Twelve of them, a whole number of the product kernel's panels,
        // so that every entry is summed as in the product with the whole of F.
        constexpr int Moving = N < 12 ? N : 12;
        work.resize(rest, Moving);
        work.noalias() = P.bottomLeftCorner(rest, N) * F.template topRows<Moving>().transpose();
        P.bottomLeftCorner(rest, Moving) = work;
        work.resize(Moving, rest);
        work.noalias() = F.template topRows<Moving>() * P.topRightCorner(N, rest);
        P.topRightCorner(Moving, rest) = work;
    }
}

template <int N>
Eigen::MatrixXd EKFInertialImpl<N>::getTransitionMatrix() const {
    Eigen::MatrixXd transition = Eigen::MatrixXd::Identity(stateSize, stateSize);
    transition.topLeftCorner(N, N) = F;
    return transition;
}

extern template struct EKFInertialImpl<16>;
extern template struct EKFInertialImpl<17>;
extern template struct EKFInertialImpl<19>;
extern template struct EKFInertialImpl<20>;

} // namespace odometry

#endif
