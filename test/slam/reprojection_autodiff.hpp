/*
 * Takes a map point through the key frame pose and the camera pose, divides by depth, and weights
 * the difference from the observation. The scalar type is a template parameter, so Ceres can run
 * the same code with its derivative-carrying numbers.
 */
#ifndef VEXOLAN_TEST_SLAM_REPROJECTION_AUTODIFF_HPP
#define VEXOLAN_TEST_SLAM_REPROJECTION_AUTODIFF_HPP

// The fixed-intrinsics reprojection residual written once more for automatic
// differentiation: the reference the analytic Jacobians are checked and timed
// against.

#include <ceres/autodiff_cost_function.h>

#include <Eigen/Core>

namespace residual_fixtures {

struct AutoDiffReprojection {
    Eigen::Vector2d observation;
    Eigen::Matrix2d weight;

    // R(q) of the homogeneous form over (x, y, z, w).
    template <class T> static Eigen::Matrix<T, 3, 3> rotation(const T *q) {
        // The quaternion is not normalised: one of length s gives s² times a rotation, so (0, 0,
        // 0, 2) gives 4 times the identity. Derivatives at non-unit quaternions depend on this
        // form.
        const T x = q[0], y = q[1], z = q[2], w = q[3];
        Eigen::Matrix<T, 3, 3> R;
        R << w * w + x * x - y * y - z * z, T(2) * (x * y - w * z), T(2) * (x * z + w * y),
            T(2) * (x * y + w * z), w * w - x * x + y * y - z * z, T(2) * (y * z - w * x),
            T(2) * (x * z - w * y), T(2) * (y * z + w * x), w * w - x * x - y * y + z * z;
        return R;
    }

    // The arguments must keep the order and sizes listed in CostFunction: 3, 4, 3, 3, 4, with two
    // residuals.
    template <class T>
    bool operator()(const T *keyFramePosition, const T *keyFrameOrientation, const T *mapPoint,
        const T *cameraPosition, const T *cameraOrientation, T *residuals) const {
        using Vector3 = Eigen::Matrix<T, 3, 1>;
        // The key frame pose is body-to-map, hence the transpose after subtracting its position;
        // the camera pose is body-to-camera and is applied directly.
        const Vector3 bodyPoint = rotation(keyFrameOrientation).transpose() *
                                  (Eigen::Map<const Vector3>(mapPoint) - Eigen::Map<const Vector3>(keyFramePosition));
        const Vector3 cameraPoint = rotation(cameraOrientation) * bodyPoint + Eigen::Map<const Vector3>(cameraPosition);
        const Eigen::Matrix<T, 2, 1> error(
            cameraPoint(0) / cameraPoint(2) - T(observation(0)), cameraPoint(1) / cameraPoint(2) - T(observation(1)));
        const Eigen::Matrix<T, 2, 1> weighted = weight.cast<T>() * error;
        residuals[0] = weighted(0);
        residuals[1] = weighted(1);
        return true;
    }

    using CostFunction = ceres::AutoDiffCostFunction<AutoDiffReprojection, 2, 3, 4, 3, 3, 4>;
};

} // namespace residual_fixtures

#endif
