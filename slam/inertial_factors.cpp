/*
 * Computes residuals and analytic Jacobians for two kinds of inertial factor, each a fixed matrix
 * times a feature vector of two states plus a fixed offset. Both evaluate functions forward their
 * block to one template; a layout struct gives it the sizes and row offsets, so the kinds differ
 * in those and in the time step passed. The template forms the first state's rotation once,
 * expresses world vectors in that state's frame, then fills the Jacobians the caller asked for.
 * Nothing is kept between calls.
 */
#include "slam/imu_block.hpp"
#include "slam/problem_adapter.hpp"
#include "slam/quaternion_residual_helpers.hpp"

namespace slam {
namespace {

// Row offsets of each group of the feature vector; -1 marks a group the kind lacks.
struct VioLayout {
    // The groups tile the 26 features without gaps: 2 rows of gravity, four groups of 3 and two of
    // 6. The offsets must match the column order of the weight matrix.
    static constexpr int residuals = 26, features = 26;
    static constexpr int gravity = 0, translation = 2, velocityChange = 5, firstVelocity = 8, rotation = 11,
                         biases1 = 14, biases2 = 20;
};

// Rotation comes before translation here, unlike in VioLayout, and the biases follow the velocity
// change directly, since there is no first-velocity group.
struct ImuBlockLayout {
    static constexpr int residuals = 15, features = 23;
    static constexpr int gravity = 0, rotation = 2, translation = 5, velocityChange = 8, firstVelocity = -1,
                         biases1 = 11, biases2 = 17;
};

// A row-major view of a Jacobian buffer, the layout Ceres hands out.
template <int Rows, int Cols> Eigen::Map<Eigen::Matrix<double, Rows, Cols, Eigen::RowMajor>> rowMajor(double *data) {
    return Eigen::Map<Eigen::Matrix<double, Rows, Cols, Eigen::RowMajor>>(data);
}

// Separate from rowMajor because Eigen rejects a row-major matrix type with a single column.
template <int Rows> Eigen::Map<Eigen::Matrix<double, Rows, 1>> vectorView(double *data) {
    return Eigen::Map<Eigen::Matrix<double, Rows, 1>>(data);
}

// r = A e + c with e the layout's feature vector of the two states. The IMU-block
// kind takes the first velocity's drift out of the position change (deltaTime);
// the VIO kind passes 0 and has a row group of its own for the first velocity.
// Each Jacobian is A times the non-zero blocks of de/dx, read off the columns of A
// that the block touches.
template <class Layout>
bool evaluateInertial(const Eigen::Vector4d &referenceRotation, const Eigen::Matrix<double, 3, 2> &gravityBasis,
    const Eigen::Matrix<double, Layout::residuals, Layout::features> &A,
    const Eigen::Matrix<double, Layout::residuals, 1> &c, double deltaTime, double const *const *parameters,
    double *residuals, double **jacobians) {
    constexpr int R = Layout::residuals;
    // The if constexpr branches on this flag drop out for a kind without the group, so the offset
    // -1 never selects a segment or column.
    constexpr bool hasFirstVelocity = Layout::firstVelocity >= 0;
    const Eigen::Map<const Eigen::Vector3d> p1(parameters[0]);
    const Eigen::Map<const Eigen::Vector4d> q1(parameters[1]);
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> b1(parameters[2]);
    const Eigen::Map<const Eigen::Vector3d> p2(parameters[3]);
    const Eigen::Map<const Eigen::Vector4d> q2(parameters[4]);
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> b2(parameters[5]);
    const Eigen::Vector3d v1 = b1.head<3>(), v2 = b2.head<3>();

    Eigen::Matrix<double, 9, 4> D1;
    const Eigen::Matrix3d R1 = optimization::quaternionToRotationMatrixWithDerivativeXyzw(q1, D1);
    const Eigen::Matrix3d R1t = R1.transpose();
    const Eigen::Vector3d down(0, 0, -1);
    const Eigen::Vector3d translation = p2 - p1 - deltaTime * v1;
    const Eigen::Vector3d velocityChange = v2 - v1;
    const Eigen::Vector4d q1Conjugate(-q1(0), -q1(1), -q1(2), q1(3));
    const Eigen::Vector4d relative = optimization::quaternionProduct(q1Conjugate, q2);
    Eigen::Matrix<double, 3, 4> rotationByRelative;
    // rotationByRelative stays unset when no Jacobians are wanted, so it may be read only past the
    // early return below.
    const Eigen::Vector3d rotation = optimization::relativeRotationResidual(
        referenceRotation, relative, jacobians ? &rotationByRelative : nullptr);

    Eigen::Matrix<double, Layout::features, 1> e;
    // Turning the first state about the vertical axis leaves R1t * down unchanged, so these two
    // rows respond to tilt and not to heading.
    e.template segment<2>(Layout::gravity) = gravityBasis.transpose() * (R1t * down);
    e.template segment<3>(Layout::translation) = R1t * translation;
    e.template segment<3>(Layout::velocityChange) = R1t * velocityChange;
    if constexpr (hasFirstVelocity) e.template segment<3>(Layout::firstVelocity) = R1t * v1;
    e.template segment<3>(Layout::rotation) = rotation;
    e.template segment<6>(Layout::biases1) = b1.tail<6>();
    e.template segment<6>(Layout::biases2) = b2.tail<6>();
    vectorView<R>(residuals) = A * e + c;
    // Ceres passes null here when it needs residuals alone, and a null entry for a block it holds
    // constant.
    if (!jacobians) return true;

    const auto columns = [&A](int first) { return A.template middleCols<3>(first); };
    if (jacobians[0]) rowMajor<R, 3>(jacobians[0]) = -(columns(Layout::translation) * R1t);
    if (jacobians[1]) {
        // Chain rule through relative = conjugate(q1) * q2: the right product matrix of q2
        // differentiates by the conjugate, and this diagonal carries that over to q1 by negating
        // the x, y and z columns.
        const Eigen::Vector4d minusConjugation(-1, -1, -1, 1);
        const Eigen::Matrix<double, 3, 4> rotationByQ1 =
            rotationByRelative * optimization::quaternionRightProductMatrix(q2) * minusConjugation.asDiagonal();
        // q1 acts on the rotation group through the relative quaternion and on the other terms
        // through R1t, with each rotated vector held fixed.
        Eigen::Matrix<double, R, 4> J =
            A.template middleCols<2>(Layout::gravity) * gravityBasis.transpose() *
                optimization::transposeRotatedVectorDerivative(D1, down) +
            columns(Layout::translation) * optimization::transposeRotatedVectorDerivative(D1, translation) +
            columns(Layout::velocityChange) * optimization::transposeRotatedVectorDerivative(D1, velocityChange) +
            columns(Layout::rotation) * rotationByQ1;
        if constexpr (hasFirstVelocity) {
            J += columns(Layout::firstVelocity) * optimization::transposeRotatedVectorDerivative(D1, v1);
        }
        rowMajor<R, 4>(jacobians[1]) = J;
    }
    if (jacobians[2]) {
        auto J = rowMajor<R, 9>(jacobians[2]);
        // v1 enters the position change as -deltaTime * v1 and the velocity change as -v1, hence
        // both minus signs; with deltaTime 0 the first term vanishes.
        Eigen::Matrix<double, R, 3> byVelocity =
            -(columns(Layout::translation) * (deltaTime * R1t)) - columns(Layout::velocityChange) * R1t;
        if constexpr (hasFirstVelocity) byVelocity += columns(Layout::firstVelocity) * R1t;
        J.template leftCols<3>() = byVelocity;
        // The biases enter the features unchanged, so their derivative is simply the matching
        // columns of A.
        J.template rightCols<6>() = A.template middleCols<6>(Layout::biases1);
    }
    if (jacobians[3]) rowMajor<R, 3>(jacobians[3]) = columns(Layout::translation) * R1t;
    if (jacobians[4]) {
        rowMajor<R, 4>(jacobians[4]) =
            columns(Layout::rotation) * (rotationByRelative * optimization::quaternionLeftProductMatrix(q1Conjugate));
    }
    if (jacobians[5]) {
        auto J = rowMajor<R, 9>(jacobians[5]);
        J.template leftCols<3>() = columns(Layout::velocityChange) * R1t;
        J.template rightCols<6>() = A.template middleCols<6>(Layout::biases2);
    }
    return true;
}

} // namespace

bool ProblemAdapter::ResidualBlock::VioFactor::evaluate(
    const VioFactor &block, double const *const *parameters, double *residuals, double **jacobians) {
    return evaluateInertial<VioLayout>(block.referenceRotation, block.gravityBasis, block.weightMatrix, block.offset,
        0.0, parameters, residuals, jacobians);
}

bool optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor>::evaluate(
    const ImuBlock &block, double const *const *parameters, double *residuals, double **jacobians) {
    return evaluateInertial<ImuBlockLayout>(block.referenceRotation, block.gravityBasis, block.weightMatrix,
        block.offset, static_cast<double>(block.deltaTime), parameters, residuals, jacobians);
}

} // namespace slam
