/*
 * Passes inertial, altitude, VPS, GNSS, trigger, pose and lidar samples to the odometry control.
 * Apart from lidar, a sample is first written to the recorder if there is one; a recording-only
 * engine then stops before requireControl. The switches for optional inputs are tested after the
 * recording, so a recording also holds samples that this engine itself ignores.
 */
#include "api/absolute_pose.hpp"
#include "api/input_checks.hpp"
#include "api/internal_api_implementation.hpp"
#include "util/gnss_converter.hpp"

#include <nlohmann/json.hpp>

namespace api {
namespace {

Eigen::Vector3d toEigen(const vexolan::Vector3d &v) { return {v.x, v.y, v.z}; }

} // namespace

void InternalAPIImplementation::addAcc(double t, const vexolan::Vector3d &acceleration) {
    if (recorder) recorder->recordAcc(t, acceleration);
    if (debugParameters.recordingOnly) return;
    odometry::Control &odometry = requireControl();
    odometry.addAcc(t, toEigen(acceleration));
    // Outputs are polled on the caller's thread after inertial samples and triggers; the other
    // inputs here do not poll.
    odometry.pollOutputs();
}

void InternalAPIImplementation::addGyro(double t, const vexolan::Vector3d &angularVelocity) {
    if (recorder) recorder->recordGyro(t, angularVelocity);
    if (debugParameters.recordingOnly) return;
    odometry::Control &odometry = requireControl();
    odometry.addGyro(t, toEigen(angularVelocity));
    odometry.pollOutputs();
}

void InternalAPIImplementation::addAltitude(double t, float altitude) {
    if (recorder) recorder->recordAltitude(t, altitude);
    if (!parameters.odometry.useAltitude || debugParameters.recordingOnly) return;
    requireControl().addAltitude(t, altitude);
}

void InternalAPIImplementation::addVps(double t, const std::vector<vexolan::CameraRayTo3DMatch> &matches) {
    if (recorder) recorder->recordVps(t, matches);
    if (!parameters.odometry.useVps || debugParameters.recordingOnly) return;
    requireControl().addVps(t, matches);
}

void InternalAPIImplementation::addGnss(double t, const vexolan::WgsCoordinates &coordinates,
    const Matrix3d &enuPositionCovariance) {
    const Eigen::Matrix3d covariance = fromArray3x3(enuPositionCovariance);
    // Computed before the recording because the recorder and the converter both take this single
    // figure derived from the covariance.
    const double accuracy = util::horizontalUncertainty(covariance);
    if (recorder) recorder->recordGnss(t, coordinates, enuPositionCovariance, accuracy);
    if (debugParameters.recordingOnly) return;
    // Every fix is converted, also with GNSS fusion off, so that the converter
    // the engine shares takes its origin from the first fix.
    const Eigen::Vector3d position = gnssConverter->wgsToEnu(coordinates, accuracy, -1.0);
    if (!parameters.odometry.useGnss) return;
    requireControl().addGnss(t, position, covariance);
}

void InternalAPIImplementation::addTrigger(double t, int tag) {
    // Time 2.5 with tag 7 is recorded as {"time":2.5,"trigger":{"tag":7}}.
    if (recorder) recorder->recordJson({{"time", t}, {"trigger", {{"tag", tag}}}});
    if (debugParameters.recordingOnly) return;
    odometry::Control &odometry = requireControl();
    odometry.addTrigger(t, tag);
    odometry.pollOutputs();
}

void InternalAPIImplementation::addAbsolutePose(const vexolan::Pose &pose, const Matrix3d &positionCovariance,
    double orientationVariance) {
    if (recorder) recorder->recordExternalPose(pose, positionCovariance, orientationVariance);
    if (!parameters.odometry.useExternalPoses || debugParameters.recordingOnly) return;
    odometry::SampleSync::PoseSample sample;
    // The map reads the sixteen stored values in place and in Eigen's default column-major order,
    // so the parameter array must be laid out by columns.
    const Eigen::Map<const Eigen::Matrix4d> imuToOutput(parameters.imuToOutput.data());
    // A false result drops the pose without an error, after it has been recorded.
    if (!absolutePoseSample(pose, positionCovariance, orientationVariance, imuToOutput, sample)) return;
    requireControl().addAbsolutePose(sample);
}

void InternalAPIImplementation::addLidar(const util::LidarSample &scan) {
    // Lidar scans are never recorded.
    if (!parameters.odometry.useLidar || debugParameters.recordingOnly) return;
    // Refused here, on the caller's thread: the scan is placed with its lidar's
    // calibration only once processed, on the processing thread.
    bool calibrated = false;
    // One calibration of the same model is enough; an empty list leaves the flag false and the
    // scan is refused.
    for (const odometry::LidarCalibration &lidar : parameters.lidars) {
        if (lidar.model == scan.model) calibrated = true;
    }
    if (!calibrated) {
        refuseInput("addLidar", "Missing `imuToLidar` matrix (kind %u). Include it in `calibration.json`.",
            static_cast<unsigned>(scan.model));
    }
    // With normal estimation on, just this one model is accepted, even if others are calibrated.
    if (parameters.tracker.estimatePointNormals &&
        scan.model != static_cast<std::uint32_t>(util::LidarModel::HESAI_PANDAR_XT_32)) {
        refuseInput("addLidar", "Point cloud normal computation only supported for HESAI lidar, not kind %u.",
            static_cast<unsigned>(scan.model));
    }
    odometry::Control &odometry = requireControl();
    // A pooled sample can still hold an earlier scan, so each field has to be overwritten below; a
    // field added to LidarSample needs its line here too.
    std::shared_ptr<util::LidarSample> sample = lidarSamplePool.next();
    sample->model = scan.model;
    sample->time = scan.time;
    sample->lastPointTime = scan.lastPointTime;
    // Assignment reuses the pooled vector's storage.
    sample->points = scan.points;
    // Ownership moves to the control, and the caller's scan is no longer needed after the copy.
    odometry.addLidar(std::move(sample));
}

} // namespace api
