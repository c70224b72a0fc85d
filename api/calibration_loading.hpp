#ifndef VEXOLAN_API_CALIBRATION_LOADING_HPP
#define VEXOLAN_API_CALIBRATION_LOADING_HPP

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "api/camera_calibration.hpp"

struct CommandLineParameters;

namespace api {

// Full field of view, degrees, of the camera models the frame inputs build;
// it bounds the viewing angle of the fisheye models.
constexpr float CAMERA_FIELD_OF_VIEW_DEGREES = 140.0f;

// Parses the calibration text an engine is built from into the record and
// checks it, before any input arrives: an empty text ("no calibration JSON
// data"), a calibration without cameras ("<file>: No cameras defined in
// calibration file."), the errors of parseCalibrationJson, a camera whose model
// refuses its distortion coefficients are fatal. `file` names the calibration in
// the messages.
void loadCalibration(
    CommandLineParameters &record, const std::string &calibrationJson, const std::string &file = "calibration.json");

// Refuses, with std::invalid_argument, a stereo pair of cameras that the
// calibration puts at the same place: their rectification has no epipolar
// geometry to align, and the first stereo frame would stop the process or
// track nothing. An RGB-D rig may put its two cameras at one place, so this is
// asked where stereo pictures are rectified, not when the engine is built.
void requireStereoBaseline(const std::vector<Eigen::Matrix4d> &imuToCameras, std::size_t first, std::size_t second);

// The intrinsics scale factor of every camera, 1 unless something asks otherwise:
// - the width of the images that will really arrive (imageWidths[i] > 0) over the
//   calibrated "imageWidth" when both are known;
// - else a factor the caller requested (requestedScales[i], negative: none);
// - else scaledImageWidth over the first camera's "imageWidth" when scaledImageWidth
//   is positive (fatal when that camera gives no width).
std::vector<double> cameraScaleFactors(const std::vector<CameraCalibration> &cameras, int scaledImageWidth,
    const std::vector<double> &requestedScales, const std::vector<int> &imageWidths);

} // namespace api

#endif
