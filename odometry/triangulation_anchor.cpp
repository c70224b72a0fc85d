#include "odometry/visual_update_solver.hpp"

#include <Eigen/QR>

namespace odometry {

Eigen::Matrix<double, 2, 3> leastSquaresInverse3x2(const Eigen::Matrix<double, 3, 2> &A) {
    // The minimum-norm solutions for the unit vectors are the rows of the
    // pseudo-inverse. Decomposing the 3x2 matrix itself (not a square extension
    // with a zero column) keeps the full-rank solve free of heap work.
    const Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix<double, 3, 2>> decomposition(A);
    return decomposition.solve(Eigen::Matrix3d::Identity());
}

Eigen::Matrix<double, 2, 3> pseudoInverseDerivative(const Eigen::Matrix<double, 3, 2> &A,
    const Eigen::Matrix<double, 2, 3> &X, const Eigen::Matrix<double, 3, 2> &dA) {
    const Eigen::Matrix<double, 2, 3> dAt = dA.transpose();
    return -X * dA * X + X * X.transpose() * dAt * (Eigen::Matrix3d::Identity() - A * X) +
           (Eigen::Matrix2d::Identity() - X * A) * dAt * X.transpose() * X;
}

Eigen::Vector3d triangulateInAnchorFrame(const AnchorPair &pair, Eigen::Matrix<double, 3, 15> *jacobian) {
    const CameraPoseRecord &anchor = *pair.anchorCamera;
    const CameraPoseRecord &partner = *pair.partnerCamera;
    // Partner axes and centre in the anchor camera's frame.
    const Eigen::Matrix3d M = anchor.worldToCamera * partner.worldToCamera.transpose();
    const Eigen::Vector3d baseline = partner.center - anchor.center;
    const Eigen::Vector3d l = anchor.worldToCamera * baseline;

    const Eigen::Vector3d anchorRay = pair.anchorObservation->homogeneous();
    const Eigen::Vector3d partnerRay = pair.partnerObservation->homogeneous();
    const double anchorNorm = anchorRay.norm(), partnerNorm = partnerRay.norm();
    const Eigen::Vector3d ua = anchorRay / anchorNorm;
    const Eigen::Vector3d ub = partnerRay / partnerNorm;

    // Depths along both rays whose ray points differ by the baseline, in the
    // least-squares sense (minimum norm for parallel rays).
    Eigen::Matrix<double, 3, 2> A;
    A.col(0) = ua;
    A.col(1) = -M * ub;
    const Eigen::Matrix<double, 2, 3> X = leastSquaresInverse3x2(A);
    const Eigen::Vector2d lambda = X * l;
    const Eigen::Vector3d point = lambda(0) * ua;
    if (!pair.computeDerivatives) return point;

    Eigen::Matrix<double, 3, 15> &J = *jacobian;
    J.setZero();
    const auto anchorDepthChange = [&](const Eigen::Matrix<double, 3, 2> &dA, const Eigen::Vector3d &dl) {
        return (pseudoInverseDerivative(A, X, dA) * l + X * dl)(0);
    };
    const Eigen::Matrix<double, 3, 2> noChange = Eigen::Matrix<double, 3, 2>::Zero();
    for (int i = 0; i < 3; ++i) {
        // Moving either centre changes only the baseline, in opposite directions.
        J.col(i) = anchorDepthChange(noChange, -anchor.worldToCamera.col(i)) * ua;
        J.col(7 + i) = -J.col(i);
    }
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d &Da = anchor.worldToCameraDerivative[k];
        const Eigen::Matrix3d &Db = partner.worldToCameraDerivative[k];
        Eigen::Matrix<double, 3, 2> dA = noChange;
        dA.col(1) = -Da * (partner.worldToCamera.transpose() * ub);
        J.col(3 + k) = anchorDepthChange(dA, Da * baseline) * ua;
        dA.col(1) = -anchor.worldToCamera * (Db.transpose() * ub);
        J.col(10 + k) = anchorDepthChange(dA, Eigen::Vector3d::Zero()) * ua;
    }
    if (pair.estimateTimeOffset) {
        // Both observations slide along their image velocities.
        const auto rayChange = [](const Eigen::Vector3d &u, double norm, const Eigen::Vector2d &velocity) {
            const Eigen::Vector3d rayVelocity(velocity.x(), velocity.y(), 0);
            return Eigen::Vector3d((rayVelocity - u * u.dot(rayVelocity)) / norm);
        };
        const Eigen::Vector3d dua = rayChange(ua, anchorNorm, *pair.anchorVelocity);
        const Eigen::Vector3d dub = rayChange(ub, partnerNorm, *pair.partnerVelocity);
        Eigen::Matrix<double, 3, 2> dA;
        dA.col(0) = dua;
        dA.col(1) = -M * dub;
        J.col(14) = anchorDepthChange(dA, Eigen::Vector3d::Zero()) * ua + lambda(0) * dua;
    }
    return point;
}

} // namespace odometry
