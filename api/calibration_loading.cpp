#include "api/calibration_loading.hpp"

#include <sstream>

#include "api/calibration_json.hpp"
#include "api/command_line_parameters.hpp"
#include "util/error.hpp"

namespace api {

void loadCalibration(CommandLineParameters &record, const std::string &calibrationJson) {
    if (calibrationJson.empty()) util::fatal("no calibration JSON data");
    std::istringstream text(calibrationJson);
    parseCalibrationJson(record, text);
    if (record.cameras.empty()) util::fatal("No cameras defined in calibration file.");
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
