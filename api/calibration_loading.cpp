/*
 * Loads the calibration an engine is built from and derives values from its cameras.
 * loadCalibration parses the text first, then checks where each camera sits, and last builds a
 * trial model of each, so the model check works on values that the parser has accepted. The stereo
 * baseline test and the scale factors are separate steps that take their inputs as arguments and
 * change nothing in the record.
 */
#include "api/calibration_loading.hpp"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include <Eigen/Dense>

#include "api/calibration_json.hpp"
#include "api/calibration_values.hpp"
#include "api/command_line_parameters.hpp"
#include "tracker/camera.hpp"
#include "util/error.hpp"
#include "util/format.hpp"

namespace api {
namespace {

// Builds each calibrated camera once, with stand-in values for what the frames
// supply later (focal lengths, principal point, size), so that the models
// check their coefficients now. The values themselves were checked by the parser.
void checkCameraModels(const std::vector<CameraCalibration> &cameras, const std::string &file) {
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const CameraCalibration &camera = cameras[i];
        tracker::CameraIntrinsics intrinsics = camera.intrinsics;
        const int width = camera.imageWidth > 0 ? camera.imageWidth : 640;
        // A 4:3 height: 640 gives 480. A width of 1 would give 0, hence the lower bound of 1, and
        // the 64-bit product keeps a very large width from overflowing when multiplied by 3.
        const int height = static_cast<int>(std::max<std::int64_t>(1, std::int64_t{width} * 3 / 4));
        // The negated tests replace NaN as well as unset values. For the principal point 0 counts
        // as given, for a focal length it does not.
        if (!(intrinsics.focalLengthX > 0)) intrinsics.focalLengthX = width;
        if (!(intrinsics.focalLengthY > 0)) intrinsics.focalLengthY = width;
        if (!(intrinsics.principalPointX >= 0)) intrinsics.principalPointX = width * 0.5;
        if (!(intrinsics.principalPointY >= 0)) intrinsics.principalPointY = height * 0.5;
        intrinsics.fieldOfView = CAMERA_FIELD_OF_VIEW_DEGREES;
        try {
            tracker::Camera::build(intrinsics, width, height);
        } catch (const std::invalid_argument &error) {
            // While the build's errors throw, the model's message is told with the camera it is about.
            util::fatal("%s: camera %zu: %s", file.c_str(), i, error.what());
        }
    }
}

} // namespace

void loadCalibration(CommandLineParameters &record, const std::string &calibrationJson, const std::string &file) {
    if (calibrationJson.empty()) util::fatal("no calibration JSON data");
    std::istringstream text(calibrationJson);
    parseCalibrationJson(record, text, file);
    // The parser accepts a document without cameras, so the refusal has to be made here.
    if (record.cameras.empty()) util::fatal("%s: No cameras defined in calibration file.", file.c_str());
    for (std::size_t i = 0; i < record.cameras.size(); ++i) {
        checkCameraPlacement(record.cameras[i].imuToCamera, util::format("%s: camera %zu: imuToCamera", file.c_str(), i));
    }
    checkCameraModels(record.cameras, file);
}

void requireStereoBaseline(const std::vector<Eigen::Matrix4d> &imuToCameras, std::size_t first, std::size_t second) {
    // Goes from the first camera back to the IMU and on to the second. The translation column is
    // then the first camera's centre in the second camera's coordinates, and its length is the
    // distance between them: with equal rotations and translations of 0 and -0.1 along x it is 0.1
    // m.
    const Eigen::Matrix4d firstToSecond = imuToCameras.at(second) * imuToCameras.at(first).inverse();
    const double baseline = firstToSecond.topRightCorner<3, 1>().norm();
    // A micrometre is far below any stereo rig and far above the rounding of equal transforms.
    if (!(baseline >= 1e-6)) {
        throw std::invalid_argument(util::format("cameras %zu and %zu of the calibration are %g m apart by their "
                                                 "imuToCamera transforms; a stereo pair needs its two cameras apart",
            first, second, baseline));
    }
}

std::vector<double> cameraScaleFactors(const std::vector<CameraCalibration> &cameras, int scaledImageWidth,
    const std::vector<double> &requestedScales, const std::vector<int> &imageWidths) {
    // Negative means that no overall factor was asked for. A scaled width of 960 for a first
    // camera calibrated at 1920 gives 0.5, which then serves the other cameras too.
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
            // The cast avoids integer division: 640 arriving for 1280 calibrated gives 0.5, not 0.
            // Equal widths keep the factor 1 and still end the choice, so a requested or overall
            // factor is not applied to that camera.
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
