#include "odometry/ekf_implementation.hpp"

#include "util/quaternion_math.hpp"

#include <cmath>

namespace odometry {
namespace {

constexpr int VEL = 3, ORI = 6, BGA = 10, BAA = 13;

// Jacobian of a velocity measurement: the velocity rows of the state.
Eigen::Matrix<double, 3, 6> velocityJacobian() {
    Eigen::Matrix<double, 3, 6> H = Eigen::Matrix<double, 3, 6>::Zero();
    H.block<3, 3>(0, VEL).setIdentity();
    return H;
}

// Jacobian of a gyroscope-bias measurement: the bias rows of the state.
Eigen::Matrix<double, 3, 13> gyroBiasJacobian() {
    Eigen::Matrix<double, 3, 13> H = Eigen::Matrix<double, 3, 13>::Zero();
    H.block<3, 3>(0, BGA).setIdentity();
    return H;
}

} // namespace

Eigen::Vector3d gravityMeasurement(const Eigen::VectorXd &x, const EkfStateLayout &layout,
    const Eigen::Vector3d &meanAccelerometer, double gravity, GravityJacobian &H) {
    const int BAT = layout.index(EkfVariable::BAT);
    const Eigen::Vector4d q = x.segment<4>(ORI);
    const Eigen::Vector3d worldGravity(0, 0, -gravity);
    Eigen::Vector3d a = meanAccelerometer;
    if (BAT >= 0) a = a.cwiseProduct(x.segment<3>(BAT));
    const Eigen::Vector3d f = x.segment<3>(BAA) - util::quaternionToRotationMatrix(q) * worldGravity - a;

    H.setZero(3, BAT >= 0 ? BAT + 3 : BAA + 3);
    // gravity times the derivative of R(q)'s third column by w, x, y and z.
    const double w = q(0), qx = q(1), qy = q(2), qz = q(3);
    H.block<3, 4>(0, ORI) << 2 * qy, 2 * qz, 2 * w, 2 * qx,
        -2 * qx, -2 * w, 2 * qz, 2 * qy,
        2 * w, -2 * qx, -2 * qy, 2 * qz;
    H.block<3, 4>(0, ORI) *= gravity;
    H.block<3, 3>(0, BAA).setIdentity();
    if (BAT >= 0) H.block<3, 3>(0, BAT) = (-meanAccelerometer).asDiagonal();
    return f;
}

double horizontalSpeedMeasurement(const Eigen::VectorXd &x, Eigen::Matrix<double, 1, 5> &H) {
    const double vx = x(VEL), vy = x(VEL + 1);
    const double c = std::sqrt(vx * vx + vy * vy);
    H.setZero();
    H(0, VEL) = vx / c;
    H(0, VEL + 1) = vy / c;
    return c;
}

Eigen::Vector4d EKFImplementation::alignQuaternionSign(const Eigen::Vector4d &q, const Eigen::Vector4d &m) {
    return (q + m).squaredNorm() > (q - m).squaredNorm() ? m : Eigen::Vector4d(-m);
}

void EKFImplementation::velocityUpdate(const Eigen::Vector3d &velocity, double variance) {
    const Eigen::Matrix3d R = variance * varianceScale * Eigen::Matrix3d::Identity();
    denseUpdate(velocity, velocityJacobian(), R);
}

void EKFImplementation::zeroVelocityUpdate(double variance) {
    zeroVelocityApplied = true;
    velocityUpdate(Eigen::Vector3d::Zero(), variance);
}

void EKFImplementation::initialZeroVelocityUpdate() {
    if (zeroVelocityApplied) return;
    const double t = elapsedTime;
    if (t > parameters.initialZeroVelocityDuration) return;
    if (t - lastInitialZeroVelocityTime < parameters.initialZeroVelocityInterval) return;
    lastInitialZeroVelocityTime = t;
    // Loose at first sight of motion, tighter at the start: the prior fades as e^(2t / T).
    const double variance =
        parameters.initialZeroVelocityVariance * std::exp(2 * t / parameters.initialZeroVelocityGrowthTime);
    velocityUpdate(Eigen::Vector3d::Zero(), variance);
}

void EKFImplementation::gyroBiasUpdate(const Eigen::Vector3d &bias, double variance) {
    const Eigen::Matrix3d R = variance * varianceScale * Eigen::Matrix3d::Identity();
    denseUpdate(bias, gyroBiasJacobian(), R);
}

void EKFImplementation::stationaryRigUpdate(const Eigen::Vector3d &gyroscope, double velocityVariance,
    double gyroBiasVariance, bool restConfirmed) {
    zeroVelocityApplied = true;
    const Eigen::Matrix3d R = velocityVariance * varianceScale * Eigen::Matrix3d::Identity();
    // Named, so that the measurement binds to the update without a temporary.
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    if (headingFreeUpdate(zero, velocityJacobian(), R, restConfirmed)) normalizeQuaternionAt(ORI);
    if (gyroBiasVariance <= 0) return;
    // The gyroscope reading at rest measures the bias now, not the orientation:
    // corrected through the orientation-bias correlation that propagation
    // builds, every reading turned the heading, which nothing at rest observes.
    const Eigen::Matrix3d biasR = gyroBiasVariance * varianceScale * Eigen::Matrix3d::Identity();
    partialUpdate(gyroscope, gyroBiasJacobian(), biasR, BGA, 3);
}

bool EKFImplementation::headingFreeUpdate(const Eigen::Ref<const Eigen::VectorXd> &z,
    const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::MatrixXd> &R, bool conditionOnHeadings) {
    if (!linearResidualAndGain(z, H, R)) return false;
    const Eigen::Index m = H.rows(), k = H.cols();
    const auto y = vectorView(workResidual, m);
    const auto HP = workHP.view(m, n);

    // The unit direction of a turn about the world vertical, per quaternion: R(q)
    // takes world vectors into the IMU, so turning the rig by an angle a about z
    // gives q (x) (cos(a/2), 0, 0, -sin(a/2)), whose derivative is along q (x) (0, 0, 0, 1).
    headingBlocks.clear();
    for (int pose = -1; pose < camPoseCount; ++pose) {
        const int index = layout.orientationIndex(pose);
        const Eigen::Vector4d q = x.segment<4>(index);
        const double norm = q.norm();
        // An empty trail slot has no orientation, and so no heading to keep.
        if (!(norm > 0)) continue;
        headingBlocks.push_back({index, Eigen::Vector4d(-q(3), q(2), -q(1), q(0)) / norm});
    }
    const auto blocks = static_cast<Eigen::Index>(headingBlocks.size());
    const auto headingOf = [&](const auto &v, Eigen::Index b) {
        const HeadingBlock &block = headingBlocks[static_cast<std::size_t>(b)];
        return block.direction.dot(v.template segment<4>(block.index));
    };

    // Nothing at rest turns the rig about the vertical, so no velocity is the
    // heading's doing; yet away from the true tilt the linearised prediction ties
    // the heading to the velocity through the horizontal part of the specific force
    // it estimates. Were that tie kept in the gain, the heading, whose variance no
    // rest ever lowers, would keep explaining a share of every velocity, and the
    // tilt and the gyroscope bias across gravity would learn only the rest. So the
    // gain is the Kalman gain of the covariance conditioned on every heading:
    // P_c = P - P U (U^T P U)^+ U^T P, U holding the heading directions in the rows
    // of their quaternions. Its heading rows are zero, so no heading moves.
    // The conditioning runs as a Cholesky factorisation of U^T P U carried on the
    // columns P U, each heading conditioned on those before it (the current pose's
    // first); a heading the earlier ones already fix, as a trail pose just copied
    // from the current one, adds nothing and is passed over. A rest that the IMU
    // does not confirm may be a rig starting to turn, whose heading does move the
    // velocity: there the tie stays in the gain (measured: conditioning at motion
    // onsets cost the accuracy of the motion that follows).
    // Without the conditioning the plain gain, already solved, stands.
    auto gainT = workGainT.view(m, n);
    if (conditionOnHeadings) {
        auto columns = workHeadingColumns.view(n, blocks);
        for (Eigen::Index b = 0; b < blocks; ++b) {
            const HeadingBlock &block = headingBlocks[static_cast<std::size_t>(b)];
            columns.col(b).noalias() = P.middleCols<4>(block.index) * block.direction;
        }
        // H P_c, conditioned one heading at a time.
        gainT = HP;
        auto headingHP = workHeadingHP.view(m, blocks);
        for (Eigen::Index b = 0; b < blocks; ++b) {
            auto column = columns.col(b);
            const double variance = headingOf(column, b);
            const HeadingBlock &block = headingBlocks[static_cast<std::size_t>(b)];
            const double prior = block.direction.dot(P.block<4, 4>(block.index, block.index) * block.direction);
            if (!(variance > 1e-9 * prior)) continue;
            column /= std::sqrt(variance);
            for (Eigen::Index later = b + 1; later < blocks; ++later)
                columns.col(later) -= headingOf(column, later) * column;
            headingHP.col(b).noalias() = H * column.head(k);
            gainT.noalias() -= headingHP.col(b) * column.transpose();
        }
        // S_c = H P_c H^T + R, the lower triangle that the factorisation reads.
        auto S = innovation.matrix(m);
        for (Eigen::Index j = 0; j < m; ++j)
            for (Eigen::Index i = j; i < m; ++i) S(i, j) = gainT.row(i).head(k).dot(H.row(j)) + R(i, j);
        innovation.factorize();
        if (!innovation.success() || !innovation.isPositive()) return false;
        // The transposed gain W = S_c^-1 H P_c.
        innovation.solveInPlace(gainT);
    }
    // The heading parts of the gain dropped: exactly what the conditioning
    // leaves of them, all of them in the plain gain.
    for (const HeadingBlock &block : headingBlocks) {
        for (Eigen::Index i = 0; i < m; ++i) {
            auto q = gainT.row(i).segment<4>(block.index);
            q -= q.dot(block.direction.transpose()) * block.direction.transpose();
        }
    }
    x.noalias() += gainT.transpose() * y;

    // The Joseph form of that gain against the true P:
    // (I - W^T H) P (I - W^T H)^T + W^T R W = P - W^T B - B^T W with
    // B = HP - S W / 2 and S = H P H^T + R, the innovation's true covariance.
    // The heading rows of W are zero, so every heading keeps its variance and
    // its correlations with the other headings.
    auto HPHt = workHPHt.view(m, m);
    for (Eigen::Index i = 0; i < m; ++i)
        for (Eigen::Index j = i + 1; j < m; ++j) HPHt(i, j) = HPHt(j, i);
    auto B = workNoiseGain.view(m, n);
    B = HP;
    B.noalias() -= 0.5 * HPHt * gainT;
    B.noalias() -= 0.5 * R * gainT;
    auto T = workJoseph.view(n, n);
    T.noalias() = gainT.transpose() * B;
    // T + T^T adds the same two numbers on both sides of the diagonal: P stays exactly symmetric.
    writableCovariance() -= T + T.transpose();
    productsValid = false;
    structuredProductsValid = false;
    return true;
}

void EKFImplementation::horizontalSpeedUpdate(double speed, double variance) {
    Eigen::Matrix<double, 1, 5> jacobian;
    const double c = horizontalSpeedMeasurement(x, jacobian);
    // At standstill the direction, and so the Jacobian, is undefined.
    if (!(c > 1e-7)) return;
    auto H = workH.view(1, 5);
    H = jacobian;
    const Eigen::Matrix<double, 1, 1> R(variance * varianceScale);
    const Eigen::Matrix<double, 1, 1> y(speed - c);
    if (!computeGain(H, R, y)) return;
    applyGain(y);
    updateCovariance(H, R, false);
    normalizeQuaternionAt(ORI);
}

void EKFImplementation::positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance,
    int trailIndex) {
    const int index = layout.positionIndex(trailIndex);
    auto H = workH.view(3, index + 3);
    H.setZero();
    H.rightCols<3>().setIdentity();
    const Eigen::Matrix3d R = varianceScale * covariance;
    if (denseUpdate(position, H, R)) symmetrizeCovariance();
}

void EKFImplementation::positionUpdate(const Eigen::Vector3d &position, double variance, int trailIndex) {
    positionUpdate(position, variance * Eigen::Matrix3d::Identity(), trailIndex);
}

void EKFImplementation::altitudeUpdate(float altitude, double standardDeviation, int trailIndex) {
    const int index = layout.positionIndex(trailIndex) + 2;
    auto H = workH.view(1, index + 1);
    H.setZero();
    H(0, index) = 1;
    const Eigen::Matrix<double, 1, 1> z(static_cast<double>(altitude));
    const Eigen::Matrix<double, 1, 1> R(standardDeviation * standardDeviation * varianceScale);
    if (denseUpdate(z, H, R)) symmetrizeCovariance();
}

void EKFImplementation::orientationUpdate(const Eigen::Vector4d &orientation, double variance) {
    Eigen::Matrix<double, 4, 10> H = Eigen::Matrix<double, 4, 10>::Zero();
    H.block<4, 4>(0, ORI).setIdentity();
    const Eigen::Vector4d z = alignQuaternionSign(x.segment<4>(ORI), orientation);
    poseUpdate(z, H, variance);
}

Eigen::Block<Eigen::MatrixXd> EKFImplementation::trailPoseJacobian(
    const std::vector<TrailPoseMeasurement> &poses, Eigen::Index rows) {
    int width = 0;
    for (const TrailPoseMeasurement &pose : poses)
        width = std::max(width, layout.orientationIndex(pose.trailIndex) + 4);
    auto H = workH.view(rows, width);
    H.setZero();
    return H;
}

void EKFImplementation::poseUpdate(const Eigen::Ref<const Eigen::VectorXd> &z,
    const Eigen::Ref<const Eigen::MatrixXd> &H, double variance) {
    const Eigen::Index rows = H.rows();
    auto R = workR.view(rows, rows);
    R.setZero();
    R.diagonal().setConstant(variance * varianceScale);
    if (!denseUpdate(z, H, R)) return;
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::poseTrailUpdate(const std::vector<TrailPoseMeasurement> &poses, double variance,
    bool useOrientation) {
    if (poses.empty()) return;
    const Eigen::Index rows = 7 * static_cast<Eigen::Index>(poses.size());
    auto H = trailPoseJacobian(poses, rows);
    auto z = vectorView(workMeasurement, rows);
    z.setZero();
    for (std::size_t j = 0; j < poses.size(); ++j) {
        const TrailPoseMeasurement &pose = poses[j];
        const Eigen::Index row = 7 * static_cast<Eigen::Index>(j);
        H.block<3, 3>(row, layout.positionIndex(pose.trailIndex)).setIdentity();
        z.segment<3>(row) = pose.position;
        // Without orientation the four rows stay zero and carry no information.
        if (!useOrientation) continue;
        const int orientationIndex = layout.orientationIndex(pose.trailIndex);
        H.block<4, 4>(row + 3, orientationIndex).setIdentity();
        z.segment<4>(row + 3) = alignQuaternionSign(x.segment<4>(orientationIndex), pose.orientation);
    }
    poseUpdate(z, H, variance);
}

void EKFImplementation::relativePoseTrailUpdate(const std::vector<TrailPoseMeasurement> &poses, double variance,
    bool useOrientation) {
    if (poses.size() < 2) return;
    const Eigen::Index rows = 7 * static_cast<Eigen::Index>(poses.size() - 1);
    auto H = trailPoseJacobian(poses, rows);
    auto z = vectorView(workMeasurement, rows);
    z.setZero();
    for (std::size_t j = 1; j < poses.size(); ++j) {
        const TrailPoseMeasurement &previous = poses[j - 1], &current = poses[j];
        const Eigen::Index row = 7 * static_cast<Eigen::Index>(j - 1);
        // A world-frame difference: the common translation of the two poses stays unobserved.
        H.block<3, 3>(row, layout.positionIndex(previous.trailIndex)) -= Eigen::Matrix3d::Identity();
        H.block<3, 3>(row, layout.positionIndex(current.trailIndex)) += Eigen::Matrix3d::Identity();
        z.segment<3>(row) = current.position - previous.position;
        if (!useOrientation) continue;
        const int previousIndex = layout.orientationIndex(previous.trailIndex);
        const int currentIndex = layout.orientationIndex(current.trailIndex);
        H.block<4, 4>(row + 3, previousIndex) -= Eigen::Matrix4d::Identity();
        H.block<4, 4>(row + 3, currentIndex) += Eigen::Matrix4d::Identity();
        z.segment<4>(row + 3) = alignQuaternionSign(x.segment<4>(currentIndex), current.orientation)
            - alignQuaternionSign(x.segment<4>(previousIndex), previous.orientation);
    }
    poseUpdate(z, H, variance);
}

void EKFImplementation::gravityUpdate(const Eigen::Vector3d &meanAccelerometer, double variance) {
    GravityJacobian H;
    const Eigen::Vector3d y = -gravityMeasurement(x, layout, meanAccelerometer, parameters.gravity, H);
    const Eigen::Matrix3d R = variance * varianceScale * Eigen::Matrix3d::Identity();
    if (!computeGain(H, R, y)) return;
    applyGain(y);
    updateCovariance(H, R, false);
}

} // namespace odometry
