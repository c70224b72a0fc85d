#ifndef VEXOLAN_API_CALIBRATION_LOADING_HPP
#define VEXOLAN_API_CALIBRATION_LOADING_HPP

#include <string>
#include <vector>

#include "api/camera_calibration.hpp"

struct CommandLineParameters;

namespace api {

// Full field of view, degrees, of the camera models the frame inputs build;
// it bounds the viewing angle of the fisheye models.
constexpr float CAMERA_FIELD_OF_VIEW_DEGREES = 140.0f;

// Parses the calibration text an engine is built from into the record. An empty
// text ("no calibration JSON data") and a calibration without cameras ("No cameras
// defined in calibration file.") are fatal, as are the format errors of
// parseCalibrationJson and a camera whose model refuses its distortion
// coefficients (the camera models' own messages): cameras are built at their
// first frame, and such a calibration is better refused before any input.
void loadCalibration(CommandLineParameters &record, const std::string &calibrationJson);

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
