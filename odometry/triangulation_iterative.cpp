#include <cmath>

#include <Eigen/Cholesky>

#include "odometry/visual_update_solver.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

using Matrix23 = Eigen::Matrix<double, 2, 3>;

// Jacobian of (h1 / h3, h2 / h3).
Matrix23 projectionJacobian(const Eigen::Vector3d &h) {
    const double iz = 1 / h.z();
    Matrix23 J;
    J << iz, 0, -h.x() * iz * iz, 0, iz, -h.y() * iz * iz;
    return J;
}

// Change of projectionJacobian(h) when h changes by dh.
Matrix23 projectionJacobianChange(const Eigen::Vector3d &h, const Eigen::Vector3d &dh) {
    const double iz = 1 / h.z(), iz2 = iz * iz, iz3 = iz2 * iz;
    Matrix23 dJ;
    dJ << -dh.z() * iz2, 0, -dh.x() * iz2 + 2 * h.x() * dh.z() * iz3, 0, -dh.z() * iz2,
        -dh.y() * iz2 + 2 * h.y() * dh.z() * iz3;
    return dJ;
}

// The residual of one view as a function of the inverse-depth parameters and of
// the geometry of that view relative to the anchor, with the changes of the
// gradient J^T r and of the normal matrix J^T J that follow from a change of
// the geometry (dM, dt), of the observation (dz) and of the parameters (dP).
struct ViewResidual {
    Eigen::Matrix3d B;  // [M e1, M e2, t]: dh/dP
    Eigen::Vector3d h;  // M (alpha, beta, 1) + rho t
    Eigen::Vector3d a;  // (alpha, beta, 1)
    double rho;
    Matrix23 Jp;        // d(h1 / h3, h2 / h3) / dh
    Eigen::Vector2d r;  // z - (h1 / h3, h2 / h3)
    Matrix23 J;         // dr / dP

    ViewResidual(const Eigen::Matrix3d &M, const Eigen::Vector3d &t, const Eigen::Vector3d &P,
        const Eigen::Vector2d &z)
        : a(P.x(), P.y(), 1), rho(P.z()) {
        B << M.col(0), M.col(1), t;
        h = M * a + rho * t;
        Jp = projectionJacobian(h);
        r = z - Eigen::Vector2d(h.x() / h.z(), h.y() / h.z());
        J = -Jp * B;
    }

    // Adds the changes of J^T r and J^T J for a change of h by dh, of B by dB and of z by dz.
    void addChange(const Eigen::Vector3d &dh, const Eigen::Matrix3d &dB, const Eigen::Vector2d &dz,
        Eigen::Ref<Eigen::Vector3d> gradient, Eigen::Ref<Eigen::Matrix3d> normal) const {
        const Eigen::Vector2d dr = dz - Jp * dh;
        const Matrix23 dJ = -projectionJacobianChange(h, dh) * B - Jp * dB;
        gradient += dJ.transpose() * r + J.transpose() * dr;
        const Eigen::Matrix3d product = dJ.transpose() * J;
        normal += product + product.transpose();
    }

    // The same for a change of the view geometry, M by dM and t by dt.
    void addGeometryChange(const Eigen::Matrix3d &dM, const Eigen::Vector3d &dt, const Eigen::Vector2d &dz,
        Eigen::Ref<Eigen::Vector3d> gradient, Eigen::Ref<Eigen::Matrix3d> normal) const {
        Eigen::Matrix3d dB;
        dB << dM.col(0), dM.col(1), dt;
        addChange(dM * a + rho * dt, dB, dz, gradient, normal);
    }
};

} // namespace

std::uint8_t VisualUpdateSolver::triangulateIterative(
    const TriangulationRequest &request, TrackPoint &out, const DebugAPI *debug) {
    const std::vector<CameraPoseRecord> &cameras = *request.cameraPoses;
    const std::vector<Eigen::Vector2d> &observations = *request.normalizedCoords;
    const std::vector<Eigen::Vector2d> &velocities = *request.normalizedVelocities;
    const Eigen::Index n = static_cast<Eigen::Index>(cameras.size());
    // The partner of the start is the last view of the first camera in the stereo layout.
    const std::size_t partnerView = static_cast<std::size_t>(request.choiceMode == 1 ? n / 2 - 1 : n - 1);
    const bool deriving = request.computeDerivatives;
    const bool timeOffset = request.estimateTimeOffset;

    const CameraPoseRecord &anchor = util::at(cameras, 0);
    AnchorPair pair;
    pair.anchorCamera = &anchor;
    pair.partnerCamera = &util::at(cameras, partnerView);
    pair.anchorObservation = &util::at(observations, 0);
    pair.partnerObservation = &util::at(observations, partnerView);
    pair.anchorVelocity = &util::at(velocities, 0);
    pair.partnerVelocity = &util::at(velocities, partnerView);
    pair.computeDerivatives = deriving;
    pair.estimateTimeOffset = deriving && timeOffset;
    if (observations.size() < cameras.size() || velocities.size() < cameras.size())
        util::throwOutOfRange("invalid vector subscript");

    Eigen::Matrix<double, 3, 15> startJacobian;
    const Eigen::Vector3d start = triangulateInAnchorFrame(pair, deriving ? &startJacobian : nullptr);
    // Until the refinement succeeds the result holds the start, in anchor coordinates.
    out.position = start;
    Eigen::Matrix3d startToParameters;
    Eigen::Vector3d P = util::inverseDepthProjection(start, startToParameters);
    const auto toWorld = [&](const Eigen::Vector3d &parameters, Eigen::Matrix3d &J) -> Eigen::Vector3d {
        return anchor.worldToCamera.transpose() * util::inverseDepthProjection(parameters, J) + anchor.center;
    };
    Eigen::Matrix3d unusedJacobian;
    if (debug) debug->addTriangulationIterate(toWorld(P, unusedJacobian));

    // State columns: 7 per view (position, quaternion w x y z), then the time offset.
    const Eigen::Index columns = 7 * n + 1;
    const Eigen::Index timeColumn = 7 * n;
    if (deriving) {
        out.positionDerivatives.clear();
        out.orientationDerivatives.clear();
        // Grown to the longest track seen and never shrunk: every use stays within the first columns.
        if (parameterJacobian.cols() < columns) parameterJacobian.resize(3, columns);
        parameterJacobian.leftCols(columns).setZero();
        parameterJacobian.leftCols<7>() += startToParameters * startJacobian.leftCols<7>();
        parameterJacobian.middleCols<7>(7 * partnerView) += startToParameters * startJacobian.middleCols<7>(7);
        parameterJacobian.col(timeColumn) = startToParameters * startJacobian.col(14);
        if (gradientJacobian.cols() < columns) {
            gradientJacobian.resize(3, columns);
            normalMatrixJacobian.resize(3, 3 * columns);
        }
    }

    const unsigned maxIterations = parameters->triangulationMaxIterations;
    if (maxIterations == 0) return TRIANGULATION_NOT_CONVERGED;
    const double costScale2 = parameters->triangulationCostScale * parameters->triangulationCostScale;
    double previousCost = 1e10;
    for (unsigned iteration = 1;; ++iteration) {
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        Eigen::Vector3d g = Eigen::Vector3d::Zero();
        double squaredResiduals = 0;
        // Changes of the gradient and of the normal matrix per unit change of each parameter.
        Eigen::Matrix3d gradientByParameter = Eigen::Matrix3d::Zero();
        Eigen::Matrix3d normalByParameter[3] = {
            Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
        if (deriving) {
            gradientJacobian.leftCols(columns).setZero();
            normalMatrixJacobian.leftCols(3 * columns).setZero();
        }
        const auto gradientColumn = [&](Eigen::Index j) { return gradientJacobian.col(j); };
        const auto normalBlock = [&](Eigen::Index j) { return normalMatrixJacobian.middleCols<3>(3 * j); };

        for (Eigen::Index k = 0; k < n; ++k) {
            const CameraPoseRecord &view = cameras[k];
            const Eigen::Matrix3d M = view.worldToCamera * anchor.worldToCamera.transpose();
            const Eigen::Vector3d anchorOffset = anchor.center - view.center;
            const Eigen::Vector3d t = view.worldToCamera * anchorOffset;
            const ViewResidual residual(M, t, P, observations[k]);
            H += residual.J.transpose() * residual.J;
            g += residual.J.transpose() * residual.r;
            squaredResiduals += residual.r.squaredNorm();
            if (!deriving) continue;

            // Through the parameters: linear in their change, applied to every column below.
            for (int m = 0; m < 3; ++m) {
                residual.addChange(residual.B.col(m), Eigen::Matrix3d::Zero(), Eigen::Vector2d::Zero(),
                    gradientByParameter.col(m), normalByParameter[m]);
            }
            // Directly through this view's pose and the anchor pose.
            const Eigen::Vector2d noObservationChange = Eigen::Vector2d::Zero();
            const Eigen::Matrix3d noRotationChange = Eigen::Matrix3d::Zero();
            for (int i = 0; i < 3; ++i) {
                const Eigen::Index own = 7 * k + i;
                residual.addGeometryChange(noRotationChange, -view.worldToCamera.col(i), noObservationChange,
                    gradientColumn(own), normalBlock(own));
                residual.addGeometryChange(noRotationChange, view.worldToCamera.col(i), noObservationChange,
                    gradientColumn(i), normalBlock(i));
            }
            for (int i = 0; i < 4; ++i) {
                const Eigen::Matrix3d &Dk = view.worldToCameraDerivative[i];
                const Eigen::Matrix3d &Da = anchor.worldToCameraDerivative[i];
                const Eigen::Index own = 7 * k + 3 + i;
                // The centres turn with the orientation through the lever arm.
                residual.addGeometryChange(Dk * anchor.worldToCamera.transpose(),
                    Dk * anchorOffset + view.worldToCamera * (Dk.transpose() * view.imuToCameraTranslation),
                    noObservationChange, gradientColumn(own), normalBlock(own));
                residual.addGeometryChange(view.worldToCamera * Da.transpose(),
                    -view.worldToCamera * (Da.transpose() * anchor.imuToCameraTranslation), noObservationChange,
                    gradientColumn(3 + i), normalBlock(3 + i));
            }
            if (timeOffset) {
                residual.addChange(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero(), velocities[k],
                    gradientColumn(timeColumn), normalBlock(timeColumn));
            }
        }

        const Eigen::LDLT<Eigen::Matrix3d> ldlt(H);
        const Eigen::Vector3d step = ldlt.solve(g);
        P -= step;
        if (debug) debug->addTriangulationIterate(toWorld(P, unusedJacobian));

        if (deriving) {
            for (Eigen::Index j = 0; j < columns; ++j) {
                const Eigen::Vector3d dP = parameterJacobian.col(j);
                const Eigen::Vector3d dg = gradientColumn(j) + gradientByParameter * dP;
                const Eigen::Matrix3d dH = normalBlock(j) + dP.x() * normalByParameter[0] +
                                           dP.y() * normalByParameter[1] + dP.z() * normalByParameter[2];
                // d(step) = H^-1 (dg - dH step), and the parameters move by -step.
                parameterJacobian.col(j) -= ldlt.solve(Eigen::Vector3d(dg - dH * step));
            }
        }

        const double rcond = ldlt.rcond();
        const double cost = 0.5 * squaredResiduals / costScale2;
        // The cost belongs to the parameters before this step, so the first step
        // always runs and convergence is judged one step late.
        const bool converged = std::abs((cost - previousCost) / cost) < parameters->triangulationTolerance;
        previousCost = cost;
        if (converged) {
            if (rcond < parameters->triangulationMinConditioning) return TRIANGULATION_ILL_CONDITIONED;
            break;
        }
        if (iteration >= maxIterations) return TRIANGULATION_NOT_CONVERGED;
    }

    Eigen::Matrix3d parametersToAnchor;
    const Eigen::Vector3d anchorPoint = util::inverseDepthProjection(P, parametersToAnchor);
    out.position = anchor.worldToCamera.transpose() * anchorPoint + anchor.center;
    if (out.position == anchor.center) return TRIANGULATION_INVALID_POINT;

    if (deriving) {
        const Eigen::Matrix3d parametersToWorld = anchor.worldToCamera.transpose() * parametersToAnchor;
        for (Eigen::Index j = 0; j < columns; ++j) {
            const Eigen::Vector3d dP = parameterJacobian.col(j);
            parameterJacobian.col(j) = parametersToWorld * dP;
        }
        // The anchor pose also places the anchor frame; its centre moves with the position only here.
        for (int i = 0; i < 3; ++i) parameterJacobian(i, i) += 1;
        for (int i = 0; i < 4; ++i) {
            parameterJacobian.col(3 + i) += anchor.worldToCameraDerivative[i].transpose() * anchorPoint;
        }
        for (Eigen::Index k = 0; k < n; ++k) {
            out.positionDerivatives.push_back(parameterJacobian.middleCols<3>(7 * k));
            out.orientationDerivatives.push_back(parameterJacobian.middleCols<4>(7 * k + 3));
        }
        out.timeOffsetDerivative = parameterJacobian.col(timeColumn);
    }
    if (out.isBehindAnyCamera(cameras)) return TRIANGULATION_BEHIND_CAMERA;
    if (debug) debug->addTriangulatedPoint(out.position.cast<float>());
    return TRIANGULATION_OK;
}

} // namespace odometry
