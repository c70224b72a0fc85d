/*
 * Applies the engine's parameters and the scale factors to the parsed cameras and keeps the result
 * for reading. The work is done in the constructor, which also writes the time shift and possibly
 * imuToOutput back into the caller's parameters, so those two are settled only after build has
 * returned. The getters then serve three lists filled together, where one index means the same
 * camera.
 */
#include "api/calibration.hpp"

#include "util/checked_access.hpp"
#include "util/error.hpp"

namespace api {
namespace {

class CalibrationImpl : public Calibration {
public:
    CalibrationImpl(const std::vector<CameraCalibration> &calibrations, const std::vector<double> &scales,
        odometry::Parameters &parameters) {
        odometry::OdometryParameters &odometry = parameters.odometry;
        if (odometry.secondCameraTimeShift != 0) {
            if (odometry.timeShift == 0) util::warn("Time shift provided only for second camera.");
            // Shifts of 0.01 and 0.03 give 0.02. The second shift is not cleared, so building
            // again from the same parameters would average once more, to 0.025; build once per
            // parameter set.
            odometry.timeShift = (odometry.timeShift + odometry.secondCameraTimeShift) * 0.5;
        }
        for (std::size_t i = 0; i < calibrations.size(); ++i) {
            CameraCalibration camera = calibrations[i];
            // Replaces an imuToOutput that the calibration document may have given.
            if (i == 0 && odometry.outputInFirstCameraFrame)
                Eigen::Map<Eigen::Matrix4d>(parameters.imuToOutput.data()) = camera.imuToCamera;
            if (i == 1 && parameters.tracker.secondCameraUpsideDown) {
                // A half turn about the optical axis, matching the mirrored principal
                // point of the frames of that camera.
                camera.imuToCamera = Eigen::Vector4d(-1, -1, 1, 1).asDiagonal() * camera.imuToCamera;
            }
            // Looked up for each camera, so a list that is too short throws even if this camera
            // has nothing to scale.
            const double scale = util::at(scales, i);
            tracker::CameraIntrinsics &intrinsics = camera.intrinsics;
            for (double *value : {&intrinsics.focalLengthX, &intrinsics.focalLengthY, &intrinsics.principalPointX,
                     &intrinsics.principalPointY})
                if (*value > 0) *value *= scale;
            // Stored after the half turn, so this list and the camera record hold the same
            // transform. The record's image size stays the calibrated one: at scale 0.5 a focal
            // length of 600 becomes 300, but an imageWidth of 1280 remains.
            imuToCameras.push_back(camera.imuToCamera);
            rollingShutters.push_back({camera.shutterRollTimeSeconds, camera.rollingShutterLeftToRight});
            cameras.push_back(camera);
        }
    }

    Eigen::Matrix4d getImuToCamera(std::size_t cameraIndex) const override {
        return util::at(imuToCameras, cameraIndex);
    }
    const std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>> &getImuToCameras() const override {
        return imuToCameras;
    }
    const std::vector<RollingShutter> &getRollingShutters() const override { return rollingShutters; }
    CameraCalibration getCamera(std::size_t cameraIndex) const override { return util::at(cameras, cameraIndex); }

private:
    std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>> imuToCameras;
    std::vector<RollingShutter> rollingShutters;
    std::vector<CameraCalibration> cameras;
};

} // namespace

Calibration::~Calibration() = default;

std::unique_ptr<Calibration> Calibration::build(const std::vector<CameraCalibration> &cameras,
    const std::vector<double> &scales, odometry::Parameters &parameters) {
    return std::make_unique<CalibrationImpl>(cameras, scales, parameters);
}

} // namespace api
