#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "api/calibration_loading.hpp"
#include "api/camera_impl.hpp"
#include "api/internal_api_implementation.hpp"
#include "util/error.hpp"
#include "util/format.hpp"

namespace api {

tracker::CameraIntrinsics InternalAPIImplementation::intrinsicsForCamera(const CameraParameters &given, int width,
    int height, std::size_t index) const {
    const CameraCalibration camera = calibration->getCamera(index);
    const tracker::CameraIntrinsics &calibrated = camera.intrinsics;
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = given.focalLengthX < 0 ? calibrated.focalLengthX : given.focalLengthX;
    intrinsics.focalLengthY = given.focalLengthY < 0 ? calibrated.focalLengthY : given.focalLengthY;
    intrinsics.principalPointX = given.principalPointX < 0 ? calibrated.principalPointX : given.principalPointX;
    intrinsics.principalPointY = given.principalPointY < 0 ? calibrated.principalPointY : given.principalPointY;
    if (intrinsics.principalPointX < 0) intrinsics.principalPointX = width * 0.5;
    if (intrinsics.principalPointY < 0) intrinsics.principalPointY = height * 0.5;
    // Frames arrive after the build, where a fatal error would stop the process
    // for a mistake in the caller's input: these throw, and the caller (the
    // replay, Python) reports them.
    if (intrinsics.focalLengthX < 0 || intrinsics.focalLengthY < 0)
        throw std::invalid_argument("No focal lengths found. Please provide values in calibration.json.");
    // The calibration's own values were checked at the build; these are the
    // frame's, or the calibration's scaled to the frame.
    if (!(std::isfinite(intrinsics.focalLengthX) && intrinsics.focalLengthX >= 1 &&
            std::isfinite(intrinsics.focalLengthY) && intrinsics.focalLengthY >= 1)) {
        throw std::invalid_argument(util::format("camera %zu: the focal lengths %g and %g for its %dx%d frame are "
                                                 "unusable; a focal length must be a finite number of at least 1 pixel",
            index, intrinsics.focalLengthX, intrinsics.focalLengthY, width, height));
    }
    // A principal point lies on the image it refers to. The build checked the
    // calibration's against the sizes it gives; what is left is checked here
    // against the frame's, or against the calibrated width with the frame's
    // proportions when only the width is given (scaled as the intrinsics are).
    const std::vector<double> &scales = debugParameters.cameraScales;
    const double scale = index < scales.size() ? scales[index] : 1.0;
    const bool calibratedX = given.principalPointX < 0 && camera.imageWidth > 0;
    const bool calibratedY = given.principalPointY < 0 && camera.imageHeight > 0;
    const double heightOfY = given.principalPointY < 0 && camera.imageWidth > 0
        ? camera.imageWidth * scale * height / width
        : height;
    if (!((calibratedX || intrinsics.principalPointX <= width) &&
            (calibratedY || intrinsics.principalPointY <= heightOfY))) {
        throw std::invalid_argument(util::format("camera %zu: the principal point (%g, %g) lies outside its %dx%d "
                                                 "frame; check the principal point and the image size in the "
                                                 "calibration",
            index, intrinsics.principalPointX, intrinsics.principalPointY, width, height));
    }
    if (parameters.tracker.secondCameraUpsideDown && index == 1) {
        // The calibration's axes of this camera are turned by half a turn as well.
        intrinsics.principalPointX = width - intrinsics.principalPointX;
        intrinsics.principalPointY = height - intrinsics.principalPointY;
    }
    intrinsics.model = calibrated.model;
    intrinsics.distortionCoefficients = calibrated.distortionCoefficients;
    intrinsics.fieldOfView = CAMERA_FIELD_OF_VIEW_DEGREES;
    return intrinsics;
}

std::shared_ptr<const tracker::Camera> InternalAPIImplementation::cameraForIndex(std::size_t index,
    const CameraParameters &given, int intrinsicsWidth, int intrinsicsHeight, int width, int height, bool rebuild) {
    if (index < trackerCameras.size() && trackerCameras[index] && !rebuild) return trackerCameras[index];
    const tracker::CameraIntrinsics intrinsics = intrinsicsForCamera(given, intrinsicsWidth, intrinsicsHeight, index);
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(intrinsics, width, height);
    auto cameraObject = std::make_shared<const CameraImpl>(camera);
    const Eigen::Map<const Eigen::Matrix4d> imuToOutput(parameters.imuToOutput.data());
    const Array4x4 cameraToOutput = toArray4x4(imuToOutput * calibration->getImuToCamera(index).inverse());

    // Outputs copy these lists on the processing thread.
    std::lock_guard<std::mutex> lock(apiMutex);
    if (trackerCameras.size() <= index) {
        trackerCameras.resize(index + 1);
        cameraObjects.resize(index + 1);
        cameraToOutputMatrices.resize(index + 1);
    }
    if (parameters.tracker.undistortImages && undistortedCameras.size() <= index)
        undistortedCameras.resize(index + 1);
    trackerCameras[index] = camera;
    cameraObjects[index] = std::move(cameraObject);
    cameraToOutputMatrices[index] = cameraToOutput;
    return camera;
}

std::unique_ptr<tracker::Image> InternalAPIImplementation::makeTrackerImage(util::Bitmap &bitmap,
    std::size_t cameraIndex) {
    return imageFactory->createImage(bitmap, trackerCameras.at(cameraIndex), static_cast<int>(cameraIndex),
        extrinsics);
}

tracker::ImagePair InternalAPIImplementation::makeFrontendImages(util::Bitmap &first, util::Bitmap *second) {
    if (first.getChannelCount() != 1) util::fatal("Frontend tracker requires single-channel images");
    // The front end belongs to its factory from the first image on.
    if (!frontendFactory) frontendFactory = tracker::Image::FrontendFactory::build(std::move(frontend), parameters);
    tracker::ImagePair images;
    images.first = frontendFactory->createImage(first, trackerCameras.at(0), 0, extrinsics);
    if (second) images.second = frontendFactory->createImage(*second, trackerCameras.at(1), 1, extrinsics);
    return images;
}

tracker::Image::PreTrackedFactory &InternalAPIImplementation::preTracked() {
    if (!preTrackedFactory) preTrackedFactory = tracker::Image::PreTrackedFactory::build(parameters);
    return *preTrackedFactory;
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::colorCopy(const util::Bitmap &source,
    vexolan::ColorFormat colorFormat) {
    if (!colorCopyPool) colorCopyPool = std::make_unique<BitmapPools>("API copy as color frame", false);
    return copyAsColorFrame(*colorCopyPool, source, colorFormat);
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::grayCopy(const util::Bitmap &source) {
    if (!grayCopyPool) grayCopyPool = std::make_unique<BitmapPools>("API copy as gray frame", false);
    return copyAsGrayFrame(*grayCopyPool, source);
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::inputCopy(const util::Bitmap &source, const char *creator) {
    // Shared by the mono and stereo copy paths; named after the one that came first.
    if (!inputCopyPool) inputCopyPool = std::make_unique<BitmapPools>(creator, true);
    return copyFrame(*inputCopyPool, source);
}

std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::takeFrameSet(double t, int tag) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->reset(t, tag, frameSetConfigs.back());
    return frameSet;
}

void InternalAPIImplementation::finishFrameSet(const char *input,
    const std::shared_ptr<tracker::FrameSet> &frameSet) {
    if (frameSet->images[0]) {
        frameSet->resize(frameSet->images[1] ? 2 : 1);
        for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
            const tracker::Image &image = *frameSet->images[i];
            frameSet->frames[i]->camera = image.getCamera();
            frameSet->frames[i]->setWidth(image.width);
            frameSet->frames[i]->setHeight(image.height);
        }
    }

    // Frame sets share the current configuration until the camera set-up changes;
    // then a copy becomes current for the sets that follow.
    frameSetConfigs.back()->configure(*frameSet, extrinsics, rollingShutters, parameters);
    const std::size_t count = frameSetConfigs.size();
    if (count >= 2 && !frameSetConfigs[count - 1]->equals(*frameSetConfigs[count - 2]))
        frameSetConfigs.push_back(tracker::FrameSetConfig::clone(*frameSetConfigs.back()));

    if (parameters.tracker.undistortImages) {
        if (frameSet->images[0]) {
            for (std::size_t i = 0; i < 2 && frameSet->images[i]; ++i) {
                if (i < undistortedCameras.size()) recordUndistortedCamera(input, i, frameSet->images[i]->getCamera());
            }
        } else {
            for (const std::unique_ptr<tracker::Frame> &frame : frameSet->frames) {
                const int partner = frame->getPartnerIndex();
                if (partner >= 0) recordUndistortedCamera(input, static_cast<std::size_t>(partner), frame->camera);
            }
        }
    }

    if (frameSetCallback) frameSetCallback(frameSet);
}

void InternalAPIImplementation::handOff(std::shared_ptr<tracker::FrameSet> frameSet) {
    odometry::Control &odometry = requireControl();
    odometry.addFrameSet(std::move(frameSet));
    odometry.pollOutputs();
}

void InternalAPIImplementation::recordUndistortedCamera(const char *input, std::size_t index,
    const std::shared_ptr<const tracker::Camera> &camera) {
    std::lock_guard<std::mutex> lock(apiMutex);
    if (index >= cameraObjects.size() || index >= undistortedCameras.size()) {
        util::fatal("%s: partner index %zu lies outside the %zu cameras of the input", input, index,
            cameraObjects.size());
    }
    if (undistortedCameras[index]) return;
    undistortedCameras[index] = std::make_shared<const CameraImpl>(camera);
    // Outputs report the camera of the undistorted image, turned by its rectification.
    Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
    rotation.topLeftCorner<3, 3>() = camera->getRotation().transpose();
    cameraToOutputMatrices[index] = toArray4x4(fromArray4x4(cameraToOutputMatrices[index]) * rotation);
}

} // namespace api
