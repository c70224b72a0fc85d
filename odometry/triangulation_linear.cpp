#include <Eigen/LU>

#include "odometry/visual_update_solver.hpp"
#include "util/checked_access.hpp"

namespace odometry {

std::uint8_t VisualUpdateSolver::triangulateLinear(const TriangulationRequest &request, TrackPoint &out) {
    const std::vector<CameraPoseRecord> &cameras = *request.cameraPoses;
    const std::vector<Eigen::Vector2d> &observations = *request.normalizedCoords;
    // Unit ray of view k in world axes, with the length it had before normalisation.
    const auto ray = [&](std::size_t k, double &length) -> Eigen::Vector3d {
        const Eigen::Vector3d direction =
            cameras[k].worldToCamera.transpose() * util::at(observations, k).homogeneous();
        length = direction.norm();
        return direction / length;
    };

    // Normal equations of the point nearest to every ray: sum (I - d d^T) (P - c) = 0.
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (std::size_t k = 0; k < cameras.size(); ++k) {
        double length;
        const Eigen::Vector3d d = ray(k, length);
        const Eigen::Matrix3d projector = Eigen::Matrix3d::Identity() - d * d.transpose();
        A += projector;
        b += projector * cameras[k].center;
    }
    // Parallel rays leave A singular; the non-finite point is the caller's to reject.
    const Eigen::Matrix3d Ainv = A.inverse();
    out.position = Ainv * b;

    if (request.computeDerivatives) {
        out.positionDerivatives.clear();
        out.orientationDerivatives.clear();
        out.timeOffsetDerivative.setZero();
        for (std::size_t k = 0; k < cameras.size(); ++k) {
            const CameraPoseRecord &camera = cameras[k];
            double length;
            const Eigen::Vector3d d = ray(k, length);
            const Eigen::Matrix3d projector = Eigen::Matrix3d::Identity() - d * d.transpose();
            const Eigen::Vector3d offset = camera.center - out.position;
            // Point change for a change of the unnormalised ray of view k.
            const auto pointChange = [&](const Eigen::Vector3d &dRay) -> Eigen::Vector3d {
                const Eigen::Vector3d dd = projector * dRay / length;
                return -Ainv * (dd * d.dot(offset) + d * dd.dot(offset));
            };
            out.positionDerivatives.push_back(Ainv * projector);
            Eigen::Matrix<double, 3, 4> orientation;
            for (int i = 0; i < 4; ++i) {
                orientation.col(i) =
                    pointChange(camera.worldToCameraDerivative[i].transpose() * observations[k].homogeneous());
            }
            out.orientationDerivatives.push_back(orientation);
            if (request.estimateTimeOffset) {
                const Eigen::Vector2d &velocity = util::at(*request.normalizedVelocities, k);
                out.timeOffsetDerivative +=
                    pointChange(camera.worldToCamera.transpose() * Eigen::Vector3d(velocity.x(), velocity.y(), 0));
            }
        }
    }
    return out.isBehindAnyCamera(cameras) ? TRIANGULATION_BEHIND_CAMERA : TRIANGULATION_OK;
}

} // namespace odometry
