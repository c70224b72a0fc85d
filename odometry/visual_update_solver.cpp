/*
 * Picks the triangulation method for a track and turns filter trail poses into the world-frame
 * camera poses that triangulation and linearisation read. Camera poses are built first, one record
 * per frame-choice entry in the same order, and reach the solver through the request. The solver
 * itself holds only the parameter pointer and reusable buffers, so the parameter group must
 * outlive it.
 */
#include "odometry/visual_update_solver.hpp"

#include "odometry/ekf.hpp"
#include "tracker/frame.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// The filter pose of a frame-trail element: element 0 is the current pose (trail
// index -1), element e the trail pose e - 1.
int trailIndexOf(const EKF &filter, std::int32_t element) {
    // The upper bound is inclusive because element 0 is the current pose: with 20 trail poses,
    // elements 0 to 20 pass and give indices -1 to 19.
    if (element < 0 || element > filter.getCamPoseCount()) util::throwOutOfRange("invalid vector subscript");
    return element - 1;
}

} // namespace

VisualUpdateSolver::VisualUpdateSolver(const OdometryParameters &parameters) : parameters(&parameters) {
    // Two cameras on every element of a full trail is the largest track.
    const int maxViews = 2 * (parameters.cameraTrailLength + 1);
    // Each view takes 7 columns, 3 for position and 4 for the quaternion, plus one shared
    // time-offset column. A trail length of 20 gives 42 views and 295 columns.
    parameterJacobian.setZero(3, 7 * maxViews + 1);
    gradientJacobian.setZero(3, 7 * maxViews + 1);
    normalMatrixJacobian.setZero(3, 3 * (7 * maxViews + 1));
    stereoPairs.reserve(maxViews);
    pairedElements.reserve(maxViews);
}

std::uint8_t VisualUpdateSolver::triangulate(
    const TriangulationRequest &request, TrackPoint &point, const DebugAPI *debug) {
    // Stereo fusion needs both the track to qualify and the parameter to be on; otherwise a stereo
    // track falls through to the methods below.
    if (request.useStereoFusion && parameters->useStereoUpdates) return triangulateStereo(request, point, debug);
    if (parameters->simpleVisualUpdateSolver) {
        const std::uint8_t status = triangulateLinear(request, point);
        // Reported whatever the status, so a host sees the points the method rejects too.
        if (debug) debug->addTriangulatedPoint(point.position.cast<float>());
        return status;
    }
    return triangulateIterative(request, point, debug);
}

bool TrackPoint::isBehindAnyCamera(const std::vector<CameraPoseRecord> &cameraPoses) const {
    for (const CameraPoseRecord &record : cameraPoses) {
        // Row 2 of the rotation times the offset from the centre is the depth alone.
        if (record.worldToCamera.row(2).dot(position - record.center) < 0) return true;
    }
    return false;
}

void buildCameraPoseRecords(const EKF &filter, const std::vector<const tracker::Frame *> &frames,
    const std::vector<FrameChoice> &frameChoice, std::vector<CameraPoseRecord> &cameraPoses) {
    cameraPoses.resize(frameChoice.size());
    for (std::size_t i = 0; i < frameChoice.size(); ++i) {
        const FrameChoice &choice = frameChoice[i];
        CameraPoseRecord &record = cameraPoses[i];
        const Eigen::Matrix4d imuToCamera = util::at(frames, choice.camera)->getCameraMatrix();
        const int trailIndex = trailIndexOf(filter, choice.element);
        const Eigen::Vector3d p = filter.getTrailPosition(trailIndex);
        Eigen::Matrix<double, 9, 4> dR;
        const Eigen::Matrix3d R = util::quaternionToRotationMatrixWithDerivative(
            filter.getTrailOrientation(trailIndex), dR);
        const Eigen::Matrix3d Ric = imuToCamera.topLeftCorner<3, 3>();
        record.worldToCamera = Ric * R;
        for (int k = 0; k < 4; ++k) {
            // Each column of dR holds a 3x3 matrix in Eigen's column-major order.
            record.worldToCameraDerivative[k] = Ric * Eigen::Map<const Eigen::Matrix3d>(dR.col(k).data());
        }
        record.imuToCameraTranslation = imuToCamera.topRightCorner<3, 1>();
        record.center = p - record.worldToCamera.transpose() * record.imuToCameraTranslation;
        // Resizing keeps old records, so a stereo flag left by an earlier track must be cleared
        // here.
        record.hasStereo = false;
    }
}

void computeCameraPose(const EKF &filter, const std::vector<const tracker::Frame *> &frames,
    const FrameChoice &choice, Eigen::Vector3d &center, Eigen::Matrix3d &worldToCamera) {
    const Eigen::Matrix4d imuToCamera = util::at(frames, choice.camera)->getCameraMatrix();
    const int trailIndex = trailIndexOf(filter, choice.element);
    worldToCamera = imuToCamera.topLeftCorner<3, 3>() *
                    util::quaternionToRotationMatrix(filter.getTrailOrientation(trailIndex));
    // Same centre formula as in buildCameraPoseRecords; change both together.
    center = filter.getTrailPosition(trailIndex) - worldToCamera.transpose() * imuToCamera.topRightCorner<3, 1>();
}

} // namespace odometry
