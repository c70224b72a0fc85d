/*
 * Evaluates the weighted residuals of position, gravity, relative-pose, pose, depth and IMU
 * constraints with analytic Jacobians, and wraps each block kind in a Ceres cost function. Every
 * evaluate reads its parameter blocks by index, writes the residuals, and then fills only the
 * Jacobians that were asked for. Orientations are quaternions in x, y, z, w order, differentiated
 * by their four raw components. The template numbers in the makeCostFunction overloads restate the
 * residual and block sizes, so the two must change together.
 */
#include "slam/residual_blocks.hpp"

#include <algorithm>

#include <Eigen/Dense>

#include "slam/ceres_error_terms.hpp"
#include "slam/quaternion_residual_helpers.hpp"

namespace slam {
namespace optimization {
namespace {

using Blocks = ProblemAdapter::ResidualBlock;

template <int Rows, int Cols> using RowMajorMap = Eigen::Map<Eigen::Matrix<double, Rows, Cols, Eigen::RowMajor>>;

// This equals the inverse only for a unit quaternion, which is how the residuals below use it.
Eigen::Vector4d conjugate(const Eigen::Vector4d &q) { return Eigen::Vector4d(-q(0), -q(1), -q(2), q(3)); }

// As a diagonal matrix this is the derivative of conjugate, needed where a residual depends on an
// orientation through its inverse.
const Eigen::Vector4d conjugateSigns(-1, -1, -1, 1);

bool wants(double **jacobians, int k) { return jacobians && jacobians[k]; }

} // namespace
} // namespace optimization

using namespace optimization;

// Zero when the point at leverArm, given in the body frame, lies at measuredPosition: with no
// rotation, position (2, 0, 0) and arm (1, 0, 0) agree with a measurement of (3, 0, 0).
bool ProblemAdapter::ResidualBlock::AbsolutePositionPrior::evaluate(
    const AbsolutePositionPrior &block, double const *const *parameters, double *residuals, double **jacobians) {
    const Eigen::Map<const Eigen::Vector3d> p(parameters[0]);
    const Eigen::Map<const Eigen::Vector4d> q(parameters[1]);
    const Eigen::Matrix3d W = block.weight.cast<double>();
    const Eigen::Vector3d o = block.leverArm.cast<double>();
    Eigen::Matrix<double, 9, 4> D;
    const Eigen::Matrix3d R = quaternionToRotationMatrixWithDerivativeXyzw(q, D);
    // The braces matter: with parentheses the statement would declare a new variable named
    // residuals instead of writing to the buffer.
    Eigen::Map<Eigen::Vector3d>{residuals} = W * (p + R * o - block.measuredPosition);
    if (wants(jacobians, 0)) RowMajorMap<3, 3>{jacobians[0]} = W;
    if (wants(jacobians, 1)) RowMajorMap<3, 4>{jacobians[1]} = W * rotatedVectorDerivative(D, o);
    return true;
}

// Turns the reference direction into the body frame and measures its components along u and v, so
// the residual vanishes when the direction is perpendicular to both. A rotation about the
// reference direction itself changes nothing here.
bool ProblemAdapter::ResidualBlock::GravityPrior::evaluate(
    const GravityPrior &block, double const *const *parameters, double *residuals, double **jacobians) {
    const Eigen::Map<const Eigen::Vector4d> q(parameters[0]);
    const Eigen::Matrix2d W = block.weight.cast<double>();
    const Eigen::Vector3d e = block.referenceDirection.cast<double>();
    Eigen::Matrix<double, 2, 3> uv;
    uv.row(0) = block.u.cast<double>().transpose();
    uv.row(1) = block.v.cast<double>().transpose();
    Eigen::Matrix<double, 9, 4> D;
    const Eigen::Matrix3d R = quaternionToRotationMatrixWithDerivativeXyzw(q, D);
    Eigen::Map<Eigen::Vector2d>{residuals} = W * uv * (R.transpose() * e);
    if (wants(jacobians, 0)) RowMajorMap<2, 4>{jacobians[0]} = W * uv * transposeRotatedVectorDerivative(D, e);
    return true;
}

// Compares the pose of a in the frame of b with the stored relative pose. Both parts are zero when
// qa equals qb times relativeOrientation and pa equals pb plus Rb times relativePosition.
bool ProblemAdapter::ResidualBlock::PoseGraphConstraint::evaluate(
    const PoseGraphConstraint &block, double const *const *parameters, double *residuals, double **jacobians) {
    const Eigen::Map<const Eigen::Vector3d> pa(parameters[0]);
    const Eigen::Map<const Eigen::Vector4d> qa(parameters[1]);
    const Eigen::Map<const Eigen::Vector3d> pb(parameters[2]);
    const Eigen::Map<const Eigen::Vector4d> qb(parameters[3]);
    const Eigen::Matrix<double, 6, 6> W = block.weight.cast<double>();
    const Eigen::Matrix3d Rbar = quaternionToRotationMatrixXyzw(block.relativeOrientation);
    Eigen::Matrix<double, 9, 4> Db;
    const Eigen::Matrix3d Rb = quaternionToRotationMatrixWithDerivativeXyzw(qb, Db);
    const Eigen::Vector3d difference = pa - pb;
    const Eigen::Vector4d barInverse = conjugate(block.relativeOrientation);
    const Eigen::Vector4d left = quaternionProduct(barInverse, conjugate(qb));
    const Eigen::Vector4d delta = quaternionProduct(left, qa);
    Eigen::Matrix<double, 6, 1> e;
    e.head<3>() = Rbar.transpose() * (Rb.transpose() * difference - block.relativePosition);
    // Twice the vector part approximates the rotation vector for small errors: 0.1 rad gives 2
    // sin(0.05), about 0.09996.
    e.tail<3>() = 2 * delta.head<3>();
    Eigen::Map<Eigen::Matrix<double, 6, 1>>{residuals} = W * e;
    if (!jacobians) return true;
    const Eigen::Matrix3d positionRows = Rbar.transpose() * Rb.transpose();
    // The weight may couple position and rotation, so each block uses six-row column slices of W
    // rather than a 3x3 corner.
    if (jacobians[0]) RowMajorMap<6, 3>{jacobians[0]} = W.leftCols<3>() * positionRows;
    if (jacobians[2]) RowMajorMap<6, 3>{jacobians[2]} = -W.leftCols<3>() * positionRows;
    if (jacobians[1]) {
        RowMajorMap<6, 4>{jacobians[1]} = W.rightCols<3>() * (2 * quaternionLeftProductMatrix(left).topRows<3>());
    }
    if (jacobians[3]) {
        // qb is conjugated and sits between two other factors, hence a left product, a right
        // product and the sign flip.
        const Eigen::Matrix4d byQb = quaternionLeftProductMatrix(barInverse) * quaternionRightProductMatrix(qa) *
                                     conjugateSigns.asDiagonal();
        RowMajorMap<6, 4>{jacobians[3]} = W.leftCols<3>() * (Rbar.transpose() * transposeRotatedVectorDerivative(Db, difference)) +
                                          W.rightCols<3>() * (2 * byQb.topRows<3>());
    }
    return true;
}

// The switch s, the fifth parameter block, scales the plain constraint, and a seventh residual
// charges for lowering it. With a switch weight of 2, s = 1 leaves the constraint whole at no
// charge, s = 0.5 halves it and adds a residual of 1, and s = 0 drops it and adds 2.
bool ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint::evaluate(
    const RobustPoseGraphConstraint &block, double const *const *parameters, double *residuals, double **jacobians) {
    PoseGraphConstraint plain;
    plain.relativePosition = block.relativePosition;
    plain.relativeOrientation = block.relativeOrientation;
    plain.weight = block.weight;
    Eigen::Matrix<double, 6, 1> r;
    Eigen::Matrix<double, 6, 3> jpa, jpb;
    Eigen::Matrix<double, 6, 4> jqa, jqb;
    // Row-major buffers of the plain constraint's Jacobians.
    double buffers[4][24];
    double *plainJacobians[4] = {nullptr, nullptr, nullptr, nullptr};
    if (jacobians) {
        // Null entries are passed on, so blocks held constant are not computed. A buffer of 24
        // fits the largest block, 6 rows by 4 columns.
        for (int k = 0; k < 4; ++k) plainJacobians[k] = jacobians[k] ? buffers[k] : nullptr;
    }
    PoseGraphConstraint::evaluate(plain, parameters, r.data(), jacobians ? plainJacobians : nullptr);
    const double s = parameters[4][0];
    const double w = double(block.switchWeight);
    Eigen::Map<Eigen::Matrix<double, 6, 1>>{residuals} = s * r;
    residuals[6] = (1 - s) * w;
    if (!jacobians) return true;
    const int sizes[4] = {3, 4, 3, 4};
    for (int k = 0; k < 4; ++k) {
        if (!jacobians[k]) continue;
        // Row-major storage lets the six-row buffer be copied index for index into the seven-row
        // output; the last row follows and is zero because the switch residual depends on s alone.
        for (int i = 0; i < 6 * sizes[k]; ++i) jacobians[k][i] = s * buffers[k][i];
        for (int j = 0; j < sizes[k]; ++j) jacobians[k][6 * sizes[k] + j] = 0;
    }
    if (jacobians[4]) {
        for (int i = 0; i < 6; ++i) jacobians[4][i] = r(i);
        jacobians[4][6] = -w;
    }
    return true;
}

// The position error is turned into the measured frame before weighting, so the weight applies
// along the measured axes, not those of the map.
bool ProblemAdapter::ResidualBlock::PosePrior::evaluate(
    const PosePrior &block, double const *const *parameters, double *residuals, double **jacobians) {
    const Eigen::Map<const Eigen::Vector3d> p(parameters[0]);
    const Eigen::Map<const Eigen::Vector4d> q(parameters[1]);
    const Eigen::Matrix<double, 6, 6> W = block.weight.cast<double>();
    const Eigen::Matrix3d Rbar = quaternionToRotationMatrixXyzw(block.measuredOrientation);
    const Eigen::Vector4d barInverse = conjugate(block.measuredOrientation);
    Eigen::Matrix<double, 6, 1> e;
    e.head<3>() = Rbar.transpose() * (p - block.measuredPosition);
    e.tail<3>() = 2 * quaternionProduct(barInverse, q).head<3>();
    Eigen::Map<Eigen::Matrix<double, 6, 1>>{residuals} = W * e;
    if (wants(jacobians, 0)) RowMajorMap<6, 3>{jacobians[0]} = W.leftCols<3>() * Rbar.transpose();
    if (wants(jacobians, 1)) {
        RowMajorMap<6, 4>{jacobians[1]} = W.rightCols<3>() * (2 * quaternionLeftProductMatrix(barInverse).topRows<3>());
    }
    return true;
}

// The error is zero when the point, after rayRotation, lies on the z axis at the stored inverse
// depth, which is why no image coordinates are subtracted. For z = (0.2, 0, 2) and inverseDepth
// 0.5 the unweighted error is (0.1, 0, 0).
bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth::evaluate(
    const ReprojectionErrorWithDepth &block, double const *const *parameters, double *residuals, double **jacobians) {
    const Eigen::Map<const Eigen::Vector3d> pk(parameters[0]);
    const Eigen::Map<const Eigen::Vector4d> qk(parameters[1]);
    const Eigen::Map<const Eigen::Vector3d> X(parameters[2]);
    const Eigen::Matrix3d W = block.weight.cast<double>();
    const Eigen::Matrix3d ray = block.rayRotation.cast<double>();
    const Eigen::Matrix3d Rc = quaternionToRotationMatrixXyzw(block.cameraOrientation);
    Eigen::Matrix<double, 9, 4> Dk;
    const Eigen::Matrix3d Rk = quaternionToRotationMatrixWithDerivativeXyzw(qk, Dk);
    const Eigen::Vector3d difference = X - pk;
    const Eigen::Vector3d z = ray * (Rc * (Rk.transpose() * difference) + block.cameraPosition);
    // The bound is the single-precision 0.001, so that a point behind the camera
    // gives a large but finite residual.
    const double minimumDepth = double(0.001f);
    // Negating the greater-than also catches a NaN depth. A depth of -1 is replaced by 0.001,
    // giving an inverse depth of about 1000.
    const bool clamped = !(z(2) > minimumDepth);
    const double d = clamped ? minimumDepth : z(2);
    const Eigen::Vector3d e(z(0) / d, z(1) / d, 1 / d - double(block.inverseDepth));
    Eigen::Map<Eigen::Vector3d>{residuals} = W * e;
    if (!jacobians) return true;
    // de/dz; where the depth is clamped it no longer depends on z_2.
    Eigen::Matrix3d byZ = Eigen::Matrix3d::Zero();
    byZ(0, 0) = byZ(1, 1) = 1 / d;
    if (!clamped) {
        byZ(0, 2) = -z(0) / (d * d);
        byZ(1, 2) = -z(1) / (d * d);
        byZ(2, 2) = -1 / (d * d);
    }
    const Eigen::Matrix3d chain = W * byZ * ray * Rc;
    const Eigen::Matrix3d byPoint = chain * Rk.transpose();
    if (jacobians[0]) RowMajorMap<3, 3>{jacobians[0]} = -byPoint;
    if (jacobians[1]) RowMajorMap<3, 4>{jacobians[1]} = chain * transposeRotatedVectorDerivative(Dk, difference);
    if (jacobians[2]) RowMajorMap<3, 3>{jacobians[2]} = byPoint;
    return true;
}

// Ties two states by three motion errors and two bias changes. The motion rows are errors per unit
// of time, so deltaTime must not be zero, nor may either bias walk.
bool ProblemAdapter::ResidualBlock::ImuFactor::evaluate(const ImuFactor &block, const NoiseParameters *noise,
    double const *const *parameters, double *residuals, double **jacobians) {
    const Eigen::Map<const Eigen::Vector3d> pa(parameters[0]);
    const Eigen::Map<const Eigen::Vector4d> qa(parameters[1]);
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> ma(parameters[2]);
    const Eigen::Map<const Eigen::Vector3d> pb(parameters[3]);
    const Eigen::Map<const Eigen::Vector4d> qb(parameters[4]);
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> mb(parameters[5]);
    const double dt = double(block.deltaTime);
    const double positionWeight = double(noise->positionWeight);
    const double velocityWeight = double(noise->velocityWeight);
    const double rotationWeight = double(noise->rotationWeight);
    const double accelerometerWalk = double(noise->accelerometerBiasWalk);
    const double gyroscopeWalk = double(noise->gyroscopeBiasWalk);
    // The nine values are velocity, gyroscope bias and accelerometer bias, while the residual rows
    // put the accelerometer walk before the gyroscope walk. That is why the walk Jacobians pair
    // row 9 with column 6 and row 12 with column 3.
    const Eigen::Vector3d va = ma.head<3>(), bga = ma.segment<3>(3), baa = ma.tail<3>();
    const Eigen::Vector3d vb = mb.head<3>(), bgb = mb.segment<3>(3), bab = mb.tail<3>();
    Eigen::Matrix<double, 9, 4> Db;
    const Eigen::Matrix3d Rb = quaternionToRotationMatrixWithDerivativeXyzw(qb, Db);
    const Eigen::Vector3d force = block.specificForce.cast<double>() - baa;
    const Eigen::Vector4d relative = quaternionProduct(conjugate(qa), qb);
    Eigen::Matrix<double, 3, 4> logDerivative;
    const Eigen::Vector3d log = quaternionLogWithDerivative(relative, jacobians ? &logDerivative : nullptr);
    Eigen::Map<Eigen::Matrix<double, 15, 1>> r(residuals);
    // With dt = 0.01, a start velocity of 1 and a move of 0.012 along one axis, the error before
    // weighting is 0.002 / 0.01 = 0.2.
    r.segment<3>(0) = positionWeight / dt * (pb - pa - va * dt);
    // An accelerometer at rest measures the reaction to gravity, so the rotated force is then (0,
    // 0, gravity) and cancels; this fixes the map's z axis as up.
    r.segment<3>(3) = velocityWeight * ((vb - va) / dt - (Rb * force - Eigen::Vector3d(0, 0, double(noise->gravity))));
    r.segment<3>(6) = rotationWeight * (log - (block.angularRate.cast<double>() - bga) * dt) / dt;
    r.segment<3>(9) = (bab - baa) / accelerometerWalk;
    r.segment<3>(12) = (bgb - bga) / gyroscopeWalk;
    if (!jacobians) return true;
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    if (jacobians[0]) {
        RowMajorMap<15, 3> J(jacobians[0]);
        // Just one 3x3 block is assigned below, and the buffer cannot be relied on to arrive
        // zeroed.
        J.setZero();
        J.block<3, 3>(0, 0) = -positionWeight / dt * I;
    }
    if (jacobians[3]) {
        RowMajorMap<15, 3> J(jacobians[3]);
        J.setZero();
        J.block<3, 3>(0, 0) = positionWeight / dt * I;
    }
    if (jacobians[1]) {
        RowMajorMap<15, 4> J(jacobians[1]);
        J.setZero();
        J.block<3, 4>(6, 0) = rotationWeight / dt * logDerivative * quaternionRightProductMatrix(qb) *
                              conjugateSigns.asDiagonal();
    }
    if (jacobians[4]) {
        RowMajorMap<15, 4> J(jacobians[4]);
        J.setZero();
        J.block<3, 4>(3, 0) = -velocityWeight * rotatedVectorDerivative(Db, force);
        J.block<3, 4>(6, 0) = rotationWeight / dt * logDerivative * quaternionLeftProductMatrix(conjugate(qa));
    }
    if (jacobians[2]) {
        RowMajorMap<15, 9> J(jacobians[2]);
        J.setZero();
        J.block<3, 3>(0, 0) = -positionWeight * I;
        J.block<3, 3>(3, 0) = -velocityWeight / dt * I;
        // The bias is subtracted from the force, and the force from the acceleration, so the sign
        // comes out positive.
        J.block<3, 3>(3, 6) = velocityWeight * Rb;
        J.block<3, 3>(6, 3) = rotationWeight * I;
        J.block<3, 3>(9, 6) = -I / accelerometerWalk;
        J.block<3, 3>(12, 3) = -I / gyroscopeWalk;
    }
    if (jacobians[5]) {
        // Only the start state's biases correct the measurements, so the end biases appear in the
        // walk rows alone.
        RowMajorMap<15, 9> J(jacobians[5]);
        J.setZero();
        J.block<3, 3>(3, 0) = velocityWeight / dt * I;
        J.block<3, 3>(9, 6) = I / accelerometerWalk;
        J.block<3, 3>(12, 3) = I / gyroscopeWalk;
    }
    return true;
}

namespace optimization {

std::unique_ptr<ceres::CostFunction> makeCostFunction(const Blocks::AbsolutePositionPrior &block) {
    return std::make_unique<GenericCeresErrorTerm<Blocks::AbsolutePositionPrior, 3, 3, 4>>(block);
}

std::unique_ptr<ceres::CostFunction> makeCostFunction(const Blocks::GravityPrior &block) {
    return std::make_unique<GenericCeresErrorTerm<Blocks::GravityPrior, 2, 4>>(block);
}

std::unique_ptr<ceres::CostFunction> makeCostFunction(const Blocks::PoseGraphConstraint &block) {
    return std::make_unique<GenericCeresErrorTerm<Blocks::PoseGraphConstraint, 6, 3, 4, 3, 4>>(block);
}

// Compared with the plain constraint there is one more residual and one more block, of size 1,
// both for the switch.
std::unique_ptr<ceres::CostFunction> makeCostFunction(const Blocks::RobustPoseGraphConstraint &block) {
    return std::make_unique<GenericCeresErrorTerm<Blocks::RobustPoseGraphConstraint, 7, 3, 4, 3, 4, 1>>(block);
}

std::unique_ptr<ceres::CostFunction> makeCostFunction(const Blocks::PosePrior &block) {
    return std::make_unique<GenericCeresErrorTerm<Blocks::PosePrior, 6, 3, 4>>(block);
}

std::unique_ptr<ceres::CostFunction> makeCostFunction(const Blocks::ReprojectionErrorWithDepth &block) {
    return std::make_unique<GenericCeresErrorTerm<Blocks::ReprojectionErrorWithDepth, 3, 3, 4, 3>>(block);
}

// ImuFactor::evaluate dereferences noise without a test, so it must not be null.
std::unique_ptr<ceres::CostFunction> makeCostFunction(const Blocks::ImuFactor &block, const NoiseParameters *noise) {
    return std::make_unique<GenericCeresErrorTermWithNoiseParameters<Blocks::ImuFactor, 15, 3, 4, 9, 3, 4, 9>>(
        block, noise);
}

} // namespace optimization
} // namespace slam
