#include "odometry/ekf_unscented.hpp"

#include <cmath>

namespace odometry {

UKFInertialImpl::UKFInertialImpl(const OdometryParameters &parameters, const Eigen::MatrixXd &covariance)
    : n(static_cast<int>(covariance.rows())),
      L(n + 6),
      varianceScale(parameters.noiseScale * parameters.noiseScale),
      gravity(0, 0, -parameters.gravity),
      augmentedMean(Eigen::VectorXd::Zero(L)),
      augmentedCovariance(Eigen::MatrixXd::Zero(L, L)),
      cholesky(L),
      ldlt(L),
      root(Eigen::MatrixXd::Zero(L, L)),
      sigmaPoint(Eigen::VectorXd::Zero(L)),
      propagated(Eigen::MatrixXd::Zero(n, 2 * L)) {
    // Per-sample noise as the linearised strategy has it, left unscaled like the state part.
    augmentedCovariance.block<3, 3>(n, n).diagonal().setConstant(parameters.accNoise * parameters.accNoise);
    augmentedCovariance.block<3, 3>(n + 3, n + 3).diagonal().setConstant(
        parameters.gyroNoise * parameters.gyroNoise);
}

void UKFInertialImpl::computeRoot() {
    cholesky.compute(augmentedCovariance);
    if (cholesky.info() == Eigen::Success) {
        root = cholesky.matrixL();
        return;
    }
    // Zero rows and columns (locked biases, the emptied oldest trail slot, unset point
    // slots) make the covariance only semi-definite, and Cholesky stops at the first
    // zero pivot. P^T L D L^T P = A gives the root P^T L sqrt(D), with the tiny
    // negative pivots that rounding leaves taken as zero.
    ldlt.compute(augmentedCovariance);
    root = ldlt.matrixL();
    const auto d = ldlt.vectorD();
    for (int j = 0; j < L; ++j) root.col(j) *= d(j) > 0 ? std::sqrt(d(j)) : 0.0;
    root = ldlt.transpositionsP().transpose() * root;
}

void UKFInertialImpl::propagate(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
    bool, Eigen::VectorXd &state, Eigen::MatrixXd &covariance, const EkfStateLayout &layout) {
    constexpr int POS = 0, VEL = 3, ORI = 6, BGA = 10, BAA = 13;
    const int BAT = layout.index(EkfVariable::BAT);

    augmentedMean.head(n) = state;
    augmentedCovariance.topLeftCorner(n, n) = covariance / varianceScale;
    computeRoot();

    const double spread = std::sqrt(static_cast<double>(L));
    for (int j = 0; j < 2 * L; ++j) {
        auto &s = sigmaPoint;
        if (j < L) s = augmentedMean + spread * root.col(j);
        else s = augmentedMean - spread * root.col(j - L);
        const Eigen::Vector3d omega = gyroscope - s.segment<3>(BGA) + s.segment<3>(n + 3);
        const Eigen::Vector4d q = quaternionRateExponential(omega, dt) * s.segment<4>(ORI);
        const Eigen::Matrix3d R = util::quaternionToRotationMatrix(q);
        s.segment<3>(POS) += dt * s.segment<3>(VEL);
        Eigen::Vector3d a = accelerometer;
        if (BAT >= 0) a = a.cwiseProduct(s.segment<3>(BAT));
        a += s.segment<3>(n) - s.segment<3>(BAA);
        s.segment<3>(VEL) += dt * (R.transpose() * a + gravity);
        s.segment<4>(ORI) = q;
        propagated.col(j) = s.head(n);
    }

    const double weight = 1.0 / (2 * L);
    state.noalias() = weight * propagated.rowwise().sum();
    propagated.colwise() -= state;
    // Lower half by a rank update, mirrored: the result is exactly symmetric.
    covariance.setZero();
    covariance.selfadjointView<Eigen::Lower>().rankUpdate(propagated, weight * varianceScale);
    for (int j = 1; j < n; ++j)
        for (int i = 0; i < j; ++i) covariance(i, j) = covariance(j, i);
}

Eigen::MatrixXd UKFInertialImpl::getTransitionMatrix() const { return Eigen::MatrixXd(0, 0); }

} // namespace odometry
