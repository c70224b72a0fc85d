#include "replay/auxiliary_camera.hpp"

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/camera_impl.hpp"
#include "tracker/camera.hpp"

namespace {

// An integer member of the auxiliary camera; a number beyond int is refused,
// since converting it would be undefined.
int readInt(const nlohmann::json &entry, const char *key) {
    const nlohmann::json &value = entry.at(key);
    if (value.is_number()) {
        const double number = value.get<double>();
        if (!(number > static_cast<double>(INT_MIN) - 1 && number < static_cast<double>(INT_MAX) + 1)) {
            throw std::runtime_error(std::string("auxiliary camera: Field `") + key + "` is out of range.");
        }
    }
    return value.get<int>();
}

} // namespace

AuxiliaryCamera readAuxiliaryCamera(const nlohmann::json &calibration) {
    AuxiliaryCamera result;
    if (!calibration.is_object() || !calibration.contains("auxiliary")) return result;
    const nlohmann::json &entries = calibration.at("auxiliary");
    if (!entries.is_array()) (void)entries.get<std::vector<nlohmann::json>>(); // the library's type error
    if (entries.empty()) return result;
    const nlohmann::json &entry = entries.at(0);

    const auto rows = entry.at("rgbToPrimary").get<std::vector<std::vector<double>>>();
    if (rows.size() != 3 && rows.size() != 4) {
        throw std::runtime_error("auxiliary camera: rgbToPrimary must have 3 or 4 rows.");
    }
    for (const std::vector<double> &row : rows) {
        if (row.size() != rows.size()) {
            throw std::runtime_error("auxiliary camera: every row of rgbToPrimary must have as many numbers as "
                                     "there are rows.");
        }
    }
    // Three rows give the rotation alone; the translation stays zero.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t k = 0; k < rows.size(); ++k) result.toPrimary[i][k] = rows[i][k];
    }

    const int width = readInt(entry, "imageWidth");
    const int height = readInt(entry, "imageHeight");
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = entry.at("focalLengthX").get<double>();
    intrinsics.focalLengthY = entry.at("focalLengthY").get<double>();
    intrinsics.principalPointX = entry.at("principalPointX").get<double>();
    intrinsics.principalPointY = entry.at("principalPointY").get<double>();
    if (entry.contains("distortionCoefficients")) {
        intrinsics.model = 2;
        intrinsics.distortionCoefficients = entry.at("distortionCoefficients").get<std::vector<double>>();
    } else {
        intrinsics.model = 0;
    }
    result.model = tracker::Camera::build(intrinsics, width, height);
    result.camera = std::make_shared<api::CameraImpl>(result.model);
    return result;
}
