/*
 * Computes the weighted 2D error between an observed image point and a map point seen by a key
 * frame's camera, with analytic Jacobians for Ceres. Both public evaluate functions forward to one
 * template, which carries the point from map to body to camera frame, divides by depth, projects
 * with intrinsics if there are any, and then applies the chain rule. The parameter blocks have a
 * fixed order: key frame position and orientation, map point, camera position and orientation,
 * then the intrinsics.
 */
#include "slam/problem_adapter.hpp"
#include "slam/quaternion_residual_helpers.hpp"

namespace slam {
namespace {

// A row-major view of a Jacobian buffer, the layout Ceres hands out.
template <int Rows, int Cols> Eigen::Map<Eigen::Matrix<double, Rows, Cols, Eigen::RowMajor>> rowMajor(double *data) {
    return Eigen::Map<Eigen::Matrix<double, Rows, Cols, Eigen::RowMajor>>(data);
}

// Eigen refuses a one-column matrix with row-major storage, so the residuals need this view
// instead of rowMajor.
template <int Rows> Eigen::Map<Eigen::Matrix<double, Rows, 1>> vectorView(double *data) {
    return Eigen::Map<Eigen::Matrix<double, Rows, 1>>(data);
}

// One evaluation for both kinds: N = 0 compares normalized coordinates, N = 3 or 4
// goes through the projection with an intrinsics block of N values.
template <int N>
bool evaluateReprojection(const Eigen::Vector2f &observation, const Eigen::Matrix2f &weight,
    const optimization::CameraProjection *projection, double const *const *parameters, double *residuals,
    double **jacobians) {
    const Eigen::Map<const Eigen::Vector3d> keyFramePosition(parameters[0]);
    const Eigen::Map<const Eigen::Vector4d> keyFrameOrientation(parameters[1]);
    const Eigen::Map<const Eigen::Vector3d> mapPoint(parameters[2]);
    const Eigen::Map<const Eigen::Vector3d> cameraPosition(parameters[3]);
    const Eigen::Map<const Eigen::Vector4d> cameraOrientation(parameters[4]);

    Eigen::Matrix<double, 9, 4> keyFrameDerivative, cameraDerivative;
    const Eigen::Matrix3d keyFrameRotation =
        optimization::quaternionToRotationMatrixWithDerivativeXyzw(keyFrameOrientation, keyFrameDerivative);
    const Eigen::Matrix3d cameraRotation =
        optimization::quaternionToRotationMatrixWithDerivativeXyzw(cameraOrientation, cameraDerivative);
    // The key frame pose maps body to map and is undone here with a transpose, which is the
    // inverse only for a unit quaternion; the camera pose maps body to camera and is applied
    // directly.
    const Eigen::Vector3d fromKeyFrame = mapPoint - keyFramePosition;
    const Eigen::Vector3d bodyPoint = keyFrameRotation.transpose() * fromKeyFrame;
    const Eigen::Vector3d cameraPoint = cameraRotation * bodyPoint + cameraPosition;
    const double inverseDepth = 1 / cameraPoint.z();
    const Eigen::Vector2d normalized(cameraPoint.x() * inverseDepth, cameraPoint.y() * inverseDepth);

    Eigen::Vector2d imagePoint;
    Eigen::Matrix2d imageByNormalized = Eigen::Matrix2d::Identity();
    [[maybe_unused]] Eigen::Matrix<double, 2, N> imageByIntrinsics;
    if constexpr (N == 0) {
        imagePoint = normalized;
    } else {
        // Ceres passes no array at all when it wants residuals only, and a null entry for a block
        // that is held constant.
        const bool intrinsicsWanted = jacobians && jacobians[5];
        // The intrinsics derivative is read back column by column, Eigen's default layout, unlike
        // the row-major output buffers. A failed projection returns before residuals or Jacobians
        // are written.
        if (!(*projection)(normalized, parameters[5], imagePoint, jacobians ? &imageByNormalized : nullptr,
                intrinsicsWanted ? imageByIntrinsics.data() : nullptr)) {
            return false;
        }
    }

    const Eigen::Matrix2d W = weight.cast<double>();
    vectorView<2>(residuals) = W * (imagePoint - observation.cast<double>());
    if (!jacobians) return true;

    // Derivative of (x/z, y/z). For the camera point (1, 2, 4) the normalized point is (0.25, 0.5)
    // and the rows are (0.25, 0, -0.0625) and (0, 0.25, -0.125).
    Eigen::Matrix<double, 2, 3> normalizedByCamera;
    normalizedByCamera << inverseDepth, 0, -normalized.x() * inverseDepth,
        0, inverseDepth, -normalized.y() * inverseDepth;
    const Eigen::Matrix<double, 2, 3> J = W * imageByNormalized * normalizedByCamera;
    const Eigen::Matrix<double, 2, 3> JR = J * cameraRotation;
    if (jacobians[0]) rowMajor<2, 3>(jacobians[0]) = -(JR * keyFrameRotation.transpose());
    if (jacobians[1]) {
        rowMajor<2, 4>(jacobians[1]) =
            JR * optimization::transposeRotatedVectorDerivative(keyFrameDerivative, fromKeyFrame);
    }
    if (jacobians[2]) rowMajor<2, 3>(jacobians[2]) = JR * keyFrameRotation.transpose();
    if (jacobians[3]) rowMajor<2, 3>(jacobians[3]) = J;
    if (jacobians[4]) rowMajor<2, 4>(jacobians[4]) = J * optimization::rotatedVectorDerivative(cameraDerivative, bodyPoint);
    if constexpr (N > 0) {
        if (jacobians[5]) rowMajor<2, N>(jacobians[5]) = W * imageByIntrinsics;
    }
    return true;
}

} // namespace

// The null projection is never called, because if constexpr drops that branch for N = 0; the
// observation must then be in normalized coordinates.
bool ProblemAdapter::ResidualBlock::ReprojectionError::evaluate(
    const ReprojectionError &block, double const *const *parameters, double *residuals, double **jacobians) {
    return evaluateReprojection<0>(block.observation, block.weight, nullptr, parameters, residuals, jacobians);
}

template <int N>
bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera::evaluate(
    const ReprojectionErrorWithVariableCamera &block, double const *const *parameters, double *residuals,
    double **jacobians) {
    static_assert(N == 3 || N == 4, "camera models have 3 or 4 intrinsics");
    return evaluateReprojection<N>(block.observation, block.weight, block.projection, parameters, residuals, jacobians);
}

// The template body is visible only in this source file, so other files can link just against the
// instantiations listed here.
template bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera::evaluate<3>(
    const ReprojectionErrorWithVariableCamera &, double const *const *, double *, double **);
template bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera::evaluate<4>(
    const ReprojectionErrorWithVariableCamera &, double const *const *, double *, double **);

} // namespace slam
