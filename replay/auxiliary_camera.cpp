/*
 * Turns a calibration's description of the auxiliary camera into a lens model, a camera object
 * around it and a pose. A calibration without one returns early with null pointers and the
 * identity pose; after that, bad values end in a fatal error whose text names the field. The image
 * size is read before the principal point, whose check needs it, and the model is built last, from
 * checked values.
 */
#include "replay/auxiliary_camera.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/calibration_values.hpp"
#include "api/camera_impl.hpp"
#include "tracker/camera.hpp"
#include "util/error.hpp"

AuxiliaryCamera readAuxiliaryCamera(const nlohmann::json &calibration, const std::string &file) {
    using nlohmann::json;
    AuxiliaryCamera result;
    if (!calibration.is_object() || !calibration.contains("auxiliary")) return result;
    // A key that is present but null counts as malformed, not as absent: it fails the array test
    // below.
    const json &entries = calibration["auxiliary"];
    if (!entries.is_array())
        util::fatal("%s: auxiliary must be an array, but is %s", file.c_str(), entries.type_name());
    if (entries.empty()) return result;
    const json &entry = entries[0];
    const std::string owner = file + ": auxiliary camera";
    if (!entry.is_object()) util::fatal("%s must be an object, but is %s", owner.c_str(), entry.type_name());
    const auto where = [&owner](const char *key) { return owner + ": " + key; };
    // Looks for the key first because operator[] on a const json object requires it to exist. The
    // result refers into the calibration, without a copy.
    const auto member = [&](const char *key) -> const json & {
        if (!entry.contains(key)) util::fatal("%s is missing", where(key).c_str());
        return entry[key];
    };

    const json &rows = member("rgbToPrimary");
    const std::string matrix = where("rgbToPrimary");
    if (!rows.is_array() || (rows.size() != 3 && rows.size() != 4))
        util::fatal("%s must be 3 rows of 3 numbers or 4 rows of 4", matrix.c_str());
    // Three rows give the rotation alone; the translation stays zero.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double> row = api::readNumbers(rows[i], matrix + "[" + std::to_string(i) + "]");
        // Each row must be as long as there are rows, which admits only 3x3 and 4x4 and keeps k
        // inside the 4x4 pose.
        if (row.size() != rows.size()) util::fatal("%s must be 3 rows of 3 numbers or 4 rows of 4", matrix.c_str());
        for (std::size_t k = 0; k < row.size(); ++k) result.toPrimary[i][k] = row[k];
    }

    int size[2] = {0, 0};
    const char *sizeKeys[2] = {"imageWidth", "imageHeight"};
    for (int axis = 0; axis < 2; ++axis) {
        size[axis] = api::readInteger(member(sizeKeys[axis]), where(sizeKeys[axis]));
        if (size[axis] < 1)
            util::fatal("%s is %d; an image size must be at least 1 pixel", where(sizeKeys[axis]).c_str(), size[axis]);
    }
    tracker::CameraIntrinsics intrinsics;
    // The pointers let the loop store each value straight into intrinsics, with one read and one
    // check for both axes.
    for (const auto &[key, value] : {std::pair<const char *, double *>{"focalLengthX", &intrinsics.focalLengthX},
             {"focalLengthY", &intrinsics.focalLengthY}}) {
        *value = api::readNumber(member(key), where(key));
        api::checkFocalLength(*value, where(key));
    }
    intrinsics.principalPointX = api::readNumber(member("principalPointX"), where("principalPointX"));
    api::checkPrincipalPoint(intrinsics.principalPointX, size[0], "imageWidth", where("principalPointX"));
    intrinsics.principalPointY = api::readNumber(member("principalPointY"), where("principalPointY"));
    api::checkPrincipalPoint(intrinsics.principalPointY, size[1], "imageHeight", where("principalPointY"));
    // The key's presence picks the model, not its content: an empty array still takes this branch
    // and meets the check.
    if (entry.contains("distortionCoefficients")) {
        intrinsics.model = 2;
        intrinsics.distortionCoefficients =
            api::readNumbers(entry["distortionCoefficients"], where("distortionCoefficients"));
        api::checkDistortionCoefficients("brown-conrady", intrinsics.distortionCoefficients,
            where("distortionCoefficients"));
    } else {
        intrinsics.model = 0;
    }
    result.model = tracker::Camera::build(intrinsics, size[0], size[1]);
    // The camera shares ownership of the model, so both pointers in the result refer to the same
    // lens.
    result.camera = std::make_shared<api::CameraImpl>(result.model);
    return result;
}
