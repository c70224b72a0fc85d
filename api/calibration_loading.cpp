#include "api/calibration_loading.hpp"

#include <algorithm>
#include <sstream>

#include "api/calibration_json.hpp"
#include "api/command_line_parameters.hpp"
#include "tracker/camera.hpp"
#include "util/error.hpp"

namespace api {
namespace {

// Builds each calibrated camera once, with stand-in values for what the frames
// supply later (focal lengths, principal point, size), so that the models
// check their coefficients now.
void checkCameraModels(const std::vector<CameraCalibration> &cameras) {
    for (const CameraCalibration &camera : cameras) {
        tracker::CameraIntrinsics intrinsics = camera.intrinsics;
        const int width = camera.imageWidth > 0 ? camera.imageWidth : 640;
        const int height = std::max(1, width * 3 / 4);
        if (!(intrinsics.focalLengthX > 0)) intrinsics.focalLengthX = width;
        if (!(intrinsics.focalLengthY > 0)) intrinsics.focalLengthY = width;
        if (!(intrinsics.principalPointX >= 0)) intrinsics.principalPointX = width * 0.5;
        if (!(intrinsics.principalPointY >= 0)) intrinsics.principalPointY = height * 0.5;
        intrinsics.fieldOfView = CAMERA_FIELD_OF_VIEW_DEGREES;
        tracker::Camera::build(intrinsics, width, height);
    }
}

} // namespace

void loadCalibration(CommandLineParameters &record, const std::string &calibrationJson) {
    if (calibrationJson.empty()) util::fatal("no calibration JSON data");
    std::istringstream text(calibrationJson);
    parseCalibrationJson(record, text);
    if (record.cameras.empty()) util::fatal("No cameras defined in calibration file.");
    checkCameraModels(record.cameras);
}

std::vector<double> cameraScaleFactors(const std::vector<CameraCalibration> &cameras, int scaledImageWidth,
    const std::vector<double> &requestedScales, const std::vector<int> &imageWidths) {
    double globalScale = -1.0;
    if (scaledImageWidth > 0) {
        if (cameras.empty() || cameras[0].imageWidth <= 0)
            util::fatal("setCalibrationJSONScaled() requires image dimensions to be specified in the calibration "
                        "JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920");
        globalScale = static_cast<double>(scaledImageWidth) / cameras[0].imageWidth;
    }
    std::vector<double> scales(cameras.size(), 1.0);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const int arriving = i < imageWidths.size() ? imageWidths[i] : -1;
        const int calibrated = cameras[i].imageWidth;
        if (calibrated > 0 && arriving > 0) {
            if (arriving != calibrated) scales[i] = static_cast<double>(arriving) / calibrated;
        } else if (i < requestedScales.size() && requestedScales[i] >= 0) {
            scales[i] = requestedScales[i];
        } else if (globalScale >= 0) {
            scales[i] = globalScale;
        }
    }
    return scales;
}

} // namespace api
