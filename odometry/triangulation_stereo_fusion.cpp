/*
 * Fuses the stereo points of a track's views into one world point and differentiates it by the
 * poses and the time offset. Each usable pair's point is carried from its own camera through the
 * world into the first pair's camera, where its inverse-depth form and covariance give an
 * information matrix and vector. The sums over the pairs are solved for the fused point, while two
 * Jacobian buffers collect how both sums change per state variable. Buffers and pair lists are
 * solver members reused between calls, so calls on one solver must not overlap.
 */
#include <algorithm>

#include <Eigen/LU>

#include "odometry/visual_update_solver.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {

// First-order change of a Jacobian when its argument moves by delta: blocks[m] is the change per
// unit of component m, so delta (0, 0, 2) gives 2 * blocks[2].
Eigen::Matrix3d weightedHessianSum(const Eigen::Matrix3d *blocks, const Eigen::Vector3d &delta) {
    return delta(0) * blocks[0] + delta(1) * blocks[1] + delta(2) * blocks[2];
}

// An ill-conditioned return leaves out untouched. A behind-camera return has already written the
// position but not the derivatives. The choice entries and the cameras must run in parallel,
// because indices found in the first are used on the second.
std::uint8_t VisualUpdateSolver::triangulateStereo(
    const TriangulationRequest &request, TrackPoint &out, const DebugAPI *debug) {
    const std::vector<CameraPoseRecord> &cameras = *request.cameraPoses;
    const std::vector<FrameChoice> &choice = request.frameChoice;

    // The first two entries on one element form its stereo pair.
    stereoPairs.clear();
    pairedElements.clear();
    for (std::size_t a = 0; a < choice.size(); ++a) {
        const std::int32_t element = choice[a].element;
        // Keeps a third entry on an element from opening another pair: elements 4, 7, 4, 7, 4 give
        // the pairs (0, 2) and (1, 3), and entry 4 is skipped.
        if (std::find(pairedElements.begin(), pairedElements.end(), element) != pairedElements.end()) continue;
        for (std::size_t b = a + 1; b < choice.size(); ++b) {
            if (choice[b].element != element) continue;
            stereoPairs.emplace_back(a, b);
            pairedElements.push_back(element);
            break;
        }
    }
    // Without a pair there is no reference camera and no stereo point.
    if (stereoPairs.empty()) return TRIANGULATION_ILL_CONDITIONED;

    const Eigen::Index pairCount = static_cast<Eigen::Index>(stereoPairs.size());
    // Two pairs need 15 columns, with the time offset in column 14; its 3x3 block then fills
    // columns 42 to 44 of F.
    const Eigen::Index columns = 7 * pairCount + 1;
    const Eigen::Index timeColumn = 7 * pairCount;
    // Column 7i + j (and block 7i + j) belong to pose variable j of pair i; the
    // reference pose is that of pair 0.
    Eigen::Matrix<double, 3, Eigen::Dynamic> &E = informationVectorJacobian;
    Eigen::Matrix<double, 3, Eigen::Dynamic> &F = informationMatrixJacobian;
    // Grown to the longest track seen and never shrunk: every use stays within the first columns.
    if (E.cols() < columns) {
        E.resize(3, columns);
        F.resize(3, 3 * columns);
    }
    // Clearing matters beyond the reused storage: a pair skipped below writes nothing, and its
    // zero columns then yield zero derivatives.
    E.leftCols(columns).setZero();
    F.leftCols(3 * columns).setZero();
    const auto block = [&](Eigen::Index q) { return F.middleCols<3>(3 * q); };

    // Pair 0 supplies the reference frame even if its own stereo point is skipped in the loop.
    const CameraPoseRecord &reference = util::at(cameras, stereoPairs[0].first);
    const Eigen::Matrix3d &Cr = reference.worldToCamera;
    const bool timeOffset = parameters->estimateTimeShift;
    Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
    Eigen::Vector3d informationVector = Eigen::Vector3d::Zero();

    for (Eigen::Index i = 0; i < pairCount; ++i) {
        const auto [a, b] = stereoPairs[i];
        const CameraPoseRecord &camera = util::at(cameras, a);
        if (!camera.hasStereo) continue;
        Eigen::Matrix3d Js, stereoHessian[3];
        const Eigen::Vector3d X = util::inverseDepthProjection(camera.stereoPoint, Js, stereoHessian);
        // Within about 3 mm of the camera the inverse depth carries no usable direction.
        if (X.squaredNorm() < 1e-5) continue;
        // From here on the point is Cartesian: X in the pair's camera, Pa in the world, Y in the
        // reference camera. The inverse-depth forms are used only for the measurement and for the
        // fusion.
        const Eigen::Vector3d Pa = camera.center + camera.worldToCamera.transpose() * X;
        if (debug) debug->addTriangulationIterate(Pa);

        const Eigen::Vector3d Y = Cr * (Pa - reference.center);
        Eigen::Matrix3d Jv, referenceHessian[3];
        const Eigen::Vector3d v = util::inverseDepthProjection(Y, Jv, referenceHessian);
        const Eigen::Matrix3d toReference = Cr * camera.worldToCamera.transpose();
        const Eigen::Matrix3d toReferenceJs = toReference * Js;
        // Chain rule from the pair's inverse-depth parameters to those of the reference camera; T
        // carries the covariance across.
        const Eigen::Matrix3d T = Jv * toReferenceJs;
        const Eigen::Matrix3d &S = camera.stereoCovariance;
        const Eigen::Matrix3d sigma = T * S * T.transpose();
        if (sigma.norm() < 1e-10) continue;
        // An exactly singular covariance has no inverse, and its non-finite entries would spoil
        // the sums for every other pair.
        if (sigma.determinant() == 0) continue;
        const Eigen::Matrix3d pairInformation = sigma.inverse();
        information += pairInformation;
        informationVector += pairInformation * v;

        // Changes of the information vector and matrix when Y changes by dY and T by dT.
        Eigen::Vector3d dEta;
        Eigen::Matrix3d dLambda;
        const Eigen::Matrix3d STt = S * T.transpose();
        const Eigen::Matrix3d TS = T * S;
        // Uses d(sigma^-1) = -sigma^-1 dSigma sigma^-1 and the product rule for sigma^-1 v. S is
        // held constant, so only T contributes to dSigma. Each call overwrites dEta and dLambda,
        // which must be stored before the next one.
        const auto change = [&](const Eigen::Vector3d &dY, const Eigen::Matrix3d &dT) {
            const Eigen::Matrix3d dSigma = dT * STt + TS * dT.transpose();
            dLambda = -pairInformation * dSigma * pairInformation;
            dEta = dLambda * v + pairInformation * (Jv * dY);
        };
        // The part of dT that comes from Jv being evaluated at a moved Y; changes of the rotations
        // or of Js are added by the callers.
        const auto dTAlong = [&](const Eigen::Vector3d &dY) -> Eigen::Matrix3d {
            return weightedHessianSum(referenceHessian, dY) * toReferenceJs;
        };

        // Camera centres move with the position only, here as in the other triangulations.
        for (int j = 0; j < 3; ++j) {
            const Eigen::Vector3d dY = Cr.col(j);
            change(dY, dTAlong(dY));
            // Plain assignment is enough because pair 0 comes first: its columns double as the
            // reference columns, and later pairs only add to those. For pair 0 the subtraction
            // below cancels the assignment exactly, since moving its centre does not move its
            // point relative to itself.
            E.col(7 * i + j) = dEta;
            block(7 * i + j) = dLambda;
            E.col(j) -= dEta;
            block(j) -= dLambda;
        }
        for (int k = 0; k < 4; ++k) {
            const Eigen::Matrix3d &Da = camera.worldToCameraDerivative[k];
            const Eigen::Matrix3d &Dr = reference.worldToCameraDerivative[k];
            Eigen::Vector3d dY = Cr * (Da.transpose() * X);
            change(dY, dTAlong(dY) + Jv * Cr * Da.transpose() * Js);
            E.col(7 * i + 3 + k) = dEta;
            block(7 * i + 3 + k) = dLambda;

            // The reference rotation acts on the world point held fixed, so the change is
            // accumulated over all the pairs used.
            dY = Dr * (Pa - reference.center);
            change(dY, dTAlong(dY) + Jv * Dr * camera.worldToCamera.transpose() * Js);
            E.col(3 + k) += dEta;
            block(3 + k) += dLambda;
        }
        if (timeOffset) {
            // Both observations of the pair slide along their image velocities.
            Eigen::Vector4d velocity;
            // The order first view, then second must match the four columns of stereoJacobian.
            velocity << util::at(*request.normalizedVelocities, a), util::at(*request.normalizedVelocities, b);
            const Eigen::Vector3d ds = camera.stereoJacobian * velocity;
            const Eigen::Vector3d dY = toReference * (Js * ds);
            // Sliding the observations moves the stereo parameters, so Js changes too, which adds
            // the second Hessian term.
            change(dY, dTAlong(dY) + Jv * toReference * weightedHessianSum(stereoHessian, ds));
            E.col(timeColumn) += dEta;
            block(timeColumn) += dLambda;
        }
    }

    // Also catches the case where every pair was skipped and the sum is still zero.
    if (information.norm() < 1e-10) return TRIANGULATION_ILL_CONDITIONED;
    if (information.determinant() == 0) return TRIANGULATION_ILL_CONDITIONED;
    const Eigen::Matrix3d covariance = information.inverse();
    const Eigen::Vector3d fused = covariance * informationVector;
    Eigen::Matrix3d Jf;
    const Eigen::Vector3d Yf = util::inverseDepthProjection(fused, Jf);
    out.position = reference.center + Cr.transpose() * Yf;
    if (out.isBehindAnyCamera(cameras)) return TRIANGULATION_BEHIND_CAMERA;

    const std::size_t n = cameras.size();
    // Views that are not the first of a pair keep these zeros, as their poses are not read in the
    // fusion.
    out.positionDerivatives.assign(n, Eigen::Matrix3d::Zero());
    out.orientationDerivatives.assign(n, Eigen::Matrix<double, 3, 4>::Zero());
    const Eigen::Matrix3d toWorld = Cr.transpose() * Jf;
    // d(Lambda^-1 eta) = Lambda^-1 (d eta - d Lambda Lambda^-1 eta).
    const auto pointChange = [&](Eigen::Index q) -> Eigen::Vector3d {
        // The covariance factors out of both terms, so one product with the fused parameters
        // replaces a derivative of the inverse.
        return toWorld * (covariance * (E.col(q) - block(q) * fused));
    };
    for (Eigen::Index i = 0; i < pairCount; ++i) {
        const std::size_t a = stereoPairs[i].first;
        Eigen::Matrix3d &positionBlock = out.positionDerivatives[a];
        Eigen::Matrix<double, 3, 4> &orientationBlock = out.orientationDerivatives[a];
        for (int j = 0; j < 3; ++j) positionBlock.col(j) = pointChange(7 * i + j);
        for (int k = 0; k < 4; ++k) orientationBlock.col(k) = pointChange(7 * i + 3 + k);
        if (i == 0) {
            // The fused point is placed in the reference camera, which moves with its pose.
            positionBlock += Eigen::Matrix3d::Identity();
            for (int k = 0; k < 4; ++k) {
                // Rotation part of the same placement: the position is the centre plus Cr^T Yf, so
                // Cr^T is differentiated with Yf held fixed.
                orientationBlock.col(k) += reference.worldToCameraDerivative[k].transpose() * Yf;
            }
        }
    }
    out.timeOffsetDerivative = timeOffset ? pointChange(timeColumn) : Eigen::Vector3d::Zero();
    if (debug) debug->addTriangulatedPoint(out.position.cast<float>());
    return TRIANGULATION_OK;
}

} // namespace odometry
