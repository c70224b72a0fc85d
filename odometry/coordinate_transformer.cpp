/*
 * Keeps a correction between odometry and map coordinates and applies it to filter poses. update
 * derives it from two world-to-camera matrices of the same camera, one per coordinate system, and
 * replaces both directions together so they stay inverses. updateOutputFilter copies the running
 * filter's inertial state into a second filter and aligns that one to the corrected pose, so the
 * running filter is only read.
 */
#include "odometry/coordinate_transformer.hpp"

#include "odometry/ekf.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace odometry {
namespace {

// The output filter needs only the current pose: a trail of one.
std::unique_ptr<EKF> buildOutputFilter(const Parameters &parameters) {
    Parameters shortTrail = parameters;
    shortTrail.odometry.cameraTrailLength = 1;
    return EKF::build(shortTrail);
}

} // namespace

CoordinateTransformer::CoordinateTransformer(const Parameters &parameters)
    : parameters(&parameters), outputFilter(buildOutputFilter(parameters)),
      trailPosePool([] { return std::make_unique<Output::PoseTrail>(); }, "coordinate transformer pose trail", 0) {}

void CoordinateTransformer::updateOutputFilter(const EKF &filter) {
    filter.getInertialState(inertialState, inertialCovariance);
    outputFilter->setInertialState(inertialState, inertialCovariance);
    const Eigen::Vector3d position = outputFilter->getPosition();
    const Eigen::Vector4d orientation = outputFilter->getOrientation();
    // The camera matrix cancels out; going through the camera keeps the
    // alignment in the form in which SLAM reports camera poses.
    const Eigen::Matrix4d worldToCamera = util::inversePoseMatrixTimes(position, orientation, primaryCameraMatrix);
    Eigen::Vector3d alignedPosition;
    Eigen::Vector4d alignedOrientation;
    util::relativePoseFromMatrices(
        correctTrailPose(worldToCamera), alignedPosition, alignedOrientation, primaryCameraMatrix);
    outputFilter->alignToPose(alignedPosition, alignedOrientation, -1);
}

Eigen::Matrix4d CoordinateTransformer::correctTrailPose(const Eigen::Matrix4d &worldToCamera) const {
    // The right-hand factor acts first: a map point goes into odometry coordinates, then into the
    // camera.
    return worldToCamera * mapToOdometry;
}

void CoordinateTransformer::update(const Eigen::Matrix4d &odometryPose, const Eigen::Matrix4d &mapPose) {
    const Eigen::Matrix4d newMapToOdometry = odometryPose.inverse() * mapPose;
    const Eigen::Matrix4d newOdometryToMap = mapPose.inverse() * odometryPose;
    const Eigen::Vector4d centre = odometryPose.inverse().col(3);
    const Eigen::Vector3d present = (odometryToMap * centre).head<3>();
    const Eigen::Vector3d proposed = (newOdometryToMap * centre).head<3>();
    const double limit = parameters->odometry.slamAlignmentUpdateDistance;
    // Compares where the old and new corrections put the same camera centre, so a change that only
    // turns about that centre is not adopted. With a limit of 0.5, a shift of 0.3 gives 0.09
    // against 0.25 and the old pair stays.
    if ((present - proposed).squaredNorm() > limit * limit) {
        mapToOdometry = newMapToOdometry;
        odometryToMap = newOdometryToMap;
    }
}

} // namespace odometry
