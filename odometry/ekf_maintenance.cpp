#include "odometry/ekf_implementation.hpp"

#include "util/error.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

namespace odometry {

void EKFImplementation::initializeOrientation(const Eigen::Vector3d &accelerometer) {
    // Without a direction there is no tilt to take, and a NaN would spread into every pose.
    if (!accelerometer.allFinite() || accelerometer.squaredNorm() == 0) return;
    // At rest the accelerometer measures the reaction to gravity, R(q) (0, 0, g): the
    // shortest arc from the world's up axis to the sample has no rotation about the vertical.
    const Eigen::Quaterniond q = Eigen::Quaterniond::FromTwoVectors(
        Eigen::Vector3d(0, 0, parameters.gravity), accelerometer);
    const Eigen::Vector4d wFirst(q.w(), q.x(), q.y(), q.z());
    const int ORI = layout.index(EkfVariable::ORI);
    x.segment<4>(ORI) = wFirst;
    for (int i = 0; i < camPoseCount; ++i) x.segment<4>(layout.orientationIndex(i)) = wFirst;
    const double sigma = parameters.initialOrientationStd;
    writableCovariance().block<4, 4>(ORI, ORI) = sigma * sigma * varianceScale * Eigen::Matrix4d::Identity();
}

void EKFImplementation::initializePoint(int slot, const Eigen::Vector3d &position) {
    const int k = getPointStateIndex(slot);
    Eigen::MatrixXd &covariance = writableCovariance();
    covariance.middleRows(k, 3).setZero();
    covariance.middleCols(k, 3).setZero();
    const double sigma = parameters.initialPointStd;
    covariance.block<3, 3>(k, k).diagonal().setConstant(sigma * sigma * varianceScale);
    x.segment<3>(k) = position;
}

void EKFImplementation::conditionOnLastPose() {
    if (camPoseCount <= 0 || static_cast<int>(trailTimeStamps.size()) < camPoseCount) {
        util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
        return;
    }
    const int a = n - pointEntries - 7;
    using Matrix7d = Eigen::Matrix<double, 7, 7>;
    const Matrix7d PLL = P.block<7, 7>(a, a);
    const Eigen::PartialPivLU<Matrix7d> lu(PLL);
    const Matrix7d inverse = lu.inverse();
    // A zero pivot gives infinities that would spread through the whole covariance.
    if (!PLL.allFinite() || (lu.matrixLU().diagonal().array() == 0).any() || !inverse.allFinite()) {
        util::warn("singular covariance of the oldest trail pose, skipping conditionOnLastPose");
        return;
    }
    trailTimeStamps.pop_back();

    // P(X, X) -= P(X, L) P(L, L)^-1 P(L, X), with X every entry before the oldest pose.
    auto gain = workGainT.view(7, a);
    gain.noalias() = inverse * P.block(a, 0, 7, a);
    Eigen::MatrixXd &covariance = writableCovariance();
    covariance.topLeftCorner(a, a).noalias() -= P.block(0, a, a, 7) * gain;
    covariance.block(0, a, a, 7).setZero();
    covariance.block(a, 0, 7, a).setZero();
    const double sigma = parameters.conditionOnLastPoseStd;
    covariance.block<7, 7>(a, a) = sigma * sigma * varianceScale * Matrix7d::Identity();
}

void EKFImplementation::lockBiases() {
    for (EkfVariable block : {EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BAT}) {
        const int start = layout.index(block);
        if (start < 0) continue;
        Eigen::MatrixXd &covariance = writableCovariance();
        covariance.middleRows(start, 3).setZero();
        covariance.middleCols(start, 3).setZero();
    }
}

void EKFImplementation::normalizeQuaternionAt(int i) {
    const double squaredNorm = x.segment<4>(i).squaredNorm();
    // Also false for NaN, and the all-zero quaternion of an empty trail slot stays zero.
    if (squaredNorm > 0) x.segment<4>(i) /= std::sqrt(squaredNorm);
}

void EKFImplementation::normalizeQuaternions(bool currentOnly) {
    normalizeQuaternionAt(layout.orientationIndex(-1));
    if (currentOnly) return;
    for (int i = 0; i < camPoseCount; ++i) normalizeQuaternionAt(layout.orientationIndex(i));
}

bool EKFImplementation::isPositiveSemiDefinite() const {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(P, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
        util::warn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    return !(solver.eigenvalues().array() < 0).any();
}

void EKFImplementation::symmetrizeCovariance() {
    workSymmetric.resize(P.rows(), P.cols());
    workSymmetric = (P + P.transpose()) * 0.5;
    // Exchanging the buffers keeps the result without a copy.
    writableCovariance().swap(workSymmetric);
}

} // namespace odometry
