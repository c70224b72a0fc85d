#include <algorithm>

#include "odometry/ekf_state_layout.hpp"
#include "odometry/structured_jacobian.hpp"
#include "odometry/visual_update_solver.hpp"
#include "util/checked_access.hpp"

namespace odometry {
namespace {

// Columns needed by the rows of one track: the poses it touches, its point slot
// and, when written, the time-offset column.
int compactWidth(const LinearizationRequest &request, const EkfStateLayout &layout, bool writesTimeOffset) {
    int width = 0;
    for (const FrameChoice &choice : *request.frameChoice) {
        const int pose = choice.element - 1;
        width = std::max({width, layout.positionIndex(pose) + 3, layout.orientationIndex(pose) + 4});
    }
    if (request.pointStateIndex >= 1) width = request.pointStateIndex + 3;
    // A choice of current-pose entries only ends below the time-offset column.
    if (writesTimeOffset) width = std::max(width, layout.index(EkfVariable::SFT) + 1);
    return width;
}

// Projection of the point into one record: the predicted normalized coordinates,
// the projection's derivative J with respect to the camera-frame point and JC
// with respect to the world point.
struct RecordProjection {
    Eigen::Vector2d h;
    Eigen::Matrix<double, 2, 3> J, JC;
    Eigen::Vector3d d;
};

// 0, or the depth code of linearizeTrack when the point is not in front of the camera.
int projectRecord(const TrackPoint &point, const CameraPoseRecord &record, RecordProjection &projection) {
    projection.d = point.position - record.center;
    const Eigen::Vector3d y = record.worldToCamera * projection.d;
    if (y.z() == 0) return 1;
    if (y.z() < 0) return 2;
    const double iz = 1 / y.z();
    projection.h = Eigen::Vector2d(y.x() * iz, y.y() * iz);
    projection.J << iz, 0, -y.x() * iz * iz, 0, iz, -y.y() * iz * iz;
    projection.JC = projection.J * record.worldToCamera;
    return 0;
}

// Derivative of the coordinates with respect to the orientation quaternion of the
// camera's own pose; the centre also turns with it, since c = p - C^T t_ic.
Eigen::Matrix<double, 2, 4> ownOrientationDerivative(
    const CameraPoseRecord &record, const RecordProjection &projection) {
    Eigen::Matrix<double, 2, 4> D;
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d &Dk = record.worldToCameraDerivative[k];
        D.col(k) = projection.J *
                   (Dk * projection.d + record.worldToCamera * (Dk.transpose() * record.imuToCameraTranslation));
    }
    return D;
}

} // namespace

int linearizeTrack(
    const LinearizationRequest &request, Eigen::MatrixXd &H, Eigen::VectorXd &h, const EkfStateLayout &layout) {
    const TrackPoint &point = *request.point;
    const std::vector<CameraPoseRecord> &cameraPoses = *request.cameraPoses;
    const std::vector<FrameChoice> &frameChoice = *request.frameChoice;
    const bool pointDependsOnPoses = !point.positionDerivatives.empty();
    const int timeOffsetColumn = layout.index(EkfVariable::SFT);
    const bool writesTimeOffset = request.estimateTimeOffset && pointDependsOnPoses && timeOffsetColumn >= 0;

    const Eigen::Index rows = 2 * static_cast<Eigen::Index>(cameraPoses.size());
    const Eigen::Index cols = request.compact ? compactWidth(request, layout, writesTimeOffset) : request.stateSize;
    if (H.rows() != rows || H.cols() != cols) H.resize(rows, cols);
    H.setZero();
    if (h.size() != rows) h.resize(rows);
    h.setZero();

    RecordProjection projection;
    for (std::size_t t = 0; t < cameraPoses.size(); ++t) {
        const CameraPoseRecord &record = cameraPoses[t];
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(t);
        const int code = projectRecord(point, record, projection);
        if (code != 0) return code;
        h.segment<2>(row) = projection.h;
        const Eigen::Matrix<double, 2, 3> &JC = projection.JC;

        const int pose = util::at(frameChoice, t).element - 1;
        H.block<2, 3>(row, layout.positionIndex(pose)) = -JC;
        H.block<2, 4>(row, layout.orientationIndex(pose)) = ownOrientationDerivative(record, projection);

        // The point moves with every observing pose; entries sharing a pose add up.
        if (pointDependsOnPoses) {
            for (std::size_t i = 0; i < frameChoice.size(); ++i) {
                const int other = frameChoice[i].element - 1;
                H.block<2, 3>(row, layout.positionIndex(other)) += JC * util::at(point.positionDerivatives, i);
                H.block<2, 4>(row, layout.orientationIndex(other)) += JC * util::at(point.orientationDerivatives, i);
            }
        }
        // The observed coordinates shift with the time offset at the image velocity.
        if (writesTimeOffset) {
            H.block<2, 1>(row, timeOffsetColumn) =
                JC * point.timeOffsetDerivative - util::at(*request.normalizedVelocities, t);
        }
        if (request.pointStateIndex >= 1) H.block<2, 3>(row, request.pointStateIndex) += JC;
    }
    return 0;
}

int linearizeTrack(const LinearizationRequest &request, StructuredJacobian &H, Eigen::VectorXd &h,
    const EkfStateLayout &layout) {
    const TrackPoint &point = *request.point;
    const std::vector<CameraPoseRecord> &cameraPoses = *request.cameraPoses;
    const std::vector<FrameChoice> &frameChoice = *request.frameChoice;
    const bool pointDependsOnPoses = !point.positionDerivatives.empty();
    const int timeOffsetColumn = layout.index(EkfVariable::SFT);
    const bool writesTimeOffset = request.estimateTimeOffset && pointDependsOnPoses && timeOffsetColumn >= 0;

    const Eigen::Index rows = 2 * static_cast<Eigen::Index>(cameraPoses.size());
    const Eigen::Index cols = request.compact ? compactWidth(request, layout, writesTimeOffset) : request.stateSize;
    H.reset(rows, cols, pointDependsOnPoses ? 3 : 0);
    if (h.size() != rows) h.resize(rows);
    h.setZero();

    // The point's derivative with respect to the observing poses, shared by every row
    // through that row's JC: the right factor of the low-rank term.
    if (pointDependsOnPoses) {
        auto V = H.right();
        for (std::size_t i = 0; i < frameChoice.size(); ++i) {
            const int other = frameChoice[i].element - 1;
            V.block<3, 3>(0, layout.positionIndex(other)) += util::at(point.positionDerivatives, i);
            V.block<3, 4>(0, layout.orientationIndex(other)) += util::at(point.orientationDerivatives, i);
        }
    }
    RecordProjection projection;
    for (std::size_t t = 0; t < cameraPoses.size(); ++t) {
        const CameraPoseRecord &record = cameraPoses[t];
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(t);
        const int code = projectRecord(point, record, projection);
        if (code != 0) return code;
        h.segment<2>(row) = projection.h;
        const Eigen::Matrix<double, 2, 3> &JC = projection.JC;

        const int pose = util::at(frameChoice, t).element - 1;
        H.addBlock(row, layout.positionIndex(pose), 2, 3) = -JC;
        H.addBlock(row, layout.orientationIndex(pose), 2, 4) = ownOrientationDerivative(record, projection);
        if (pointDependsOnPoses) H.left().middleRows<2>(row) = JC;
        if (writesTimeOffset) {
            H.addBlock(row, timeOffsetColumn, 2, 1) =
                JC * point.timeOffsetDerivative - util::at(*request.normalizedVelocities, t);
        }
        if (request.pointStateIndex >= 1) H.addBlock(row, request.pointStateIndex, 2, 3) = JC;
    }
    return 0;
}

} // namespace odometry
