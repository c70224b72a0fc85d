/*
 * Parses a calibration document into the cameras and engine parameters of a record, stopping with
 * a fatal message at the first value it cannot accept. Control runs from parseCalibrationJson
 * through the cameras in order, then the lidars, then the two document-level transforms. The
 * helpers receive the file name and an owner such as "camera 1", from which the messages are put
 * together. Presence is tested before a member is read, because the JSON library's const lookup by
 * key requires the key to exist. Camera parsing also writes to the shared parameters, not just to
 * its own result.
 */
#include "api/calibration_json.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/calibration_values.hpp"
#include "api/command_line_parameters.hpp"
#include "util/error.hpp"
#include "util/gnss_converter.hpp"

namespace api {
namespace {

using nlohmann::json;

// Model number of a calibration model name. A name outside the table is refused:
// read as an undistorted pinhole camera, a misspelt model would silently give a
// wrong trajectory.
int modelNumber(const std::string &name, std::size_t index, const std::string &file) {
    // Both Kannala-Brandt names share number 1, so the number alone cannot tell them apart. That
    // is why the coefficient check in parseCamera is given the name.
    if (name == "pinhole") return 0;
    if (name == "kannala-brandt4" || name == "kannala-brandt18") return 1;
    if (name == "brown-conrady") return 2;
    if (name == "omnidir") return 4;
    util::fatal("%s: Field `model` of camera %zu is the unknown model `%s`. Expected `pinhole`, "
                "`kannala-brandt4`, `kannala-brandt18`, `brown-conrady` or `omnidir`.",
        file.c_str(), index, name.c_str());
}

bool isFisheyeModel(const std::string &name) {
    return name == "kannala-brandt4" || name == "kannala-brandt18" || name == "omnidir";
}

// An array member; null, like a missing member, is an empty list.
const json &listMember(const json &document, const char *key, const std::string &file) {
    // Static, because the function returns a reference that must outlive the call.
    static const json none = json::array();
    // The order matters: the null test reads the member, which is allowed only once it is known to
    // exist.
    if (!document.contains(key) || document[key].is_null()) return none;
    const json &list = document[key];
    if (!list.is_array()) util::fatal("%s: %s must be an array, but is %s", file.c_str(), key, list.type_name());
    return list;
}

// Reads one camera entry. Optional fields that are absent keep the defaults of CameraCalibration.
// The fisheye flag in the parameters is only raised here, so a pinhole camera after a fisheye one
// does not clear it, and neither does parsing a new document into the same record.
CameraCalibration parseCamera(const json &camera, std::size_t index, odometry::Parameters &parameters,
    const std::string &file) {
    const std::string owner = "camera " + std::to_string(index);
    // Builds the place named in messages, for example "calibration.json: camera 1: focalLengthX".
    const auto where = [&](const char *key) { return file + ": " + owner + ": " + key; };
    CameraCalibration result;
    // Tested here for a message that names the camera. An entry that is not a JSON object also
    // ends here, since contains is false for it.
    if (!camera.contains("imuToCamera"))
        util::fatal("%s: Field `imuToCamera` is missing for camera %zu.", file.c_str(), index);
    result.imuToCamera = readMatrix4x4(camera, "imuToCamera", owner, file);
    checkRigidTransform(result.imuToCamera, where("imuToCamera"));

    if (!camera.contains("model"))
        util::fatal("%s: Field `model` missing for camera %zu. Expected `pinhole`, "
                    "`kannala-brandt4` or `brown-conrady`.",
            file.c_str(), index);
    const std::string modelName = readString(camera["model"], where("model"));
    tracker::CameraIntrinsics &intrinsics = result.intrinsics;
    // An unknown name is fatal in this call, so the code below deals with the five known names
    // only.
    intrinsics.model = modelNumber(modelName, index, file);
    // Only the first two cameras are tracked, so only they decide the fisheye handling.
    if (index < 2 && isFisheyeModel(modelName)) parameters.tracker.trackerOptionP = true;

    // A focal length that is not given may come with the frames; one that is given must be usable.
    for (const auto &[key, value] : {std::pair<const char *, double *>{"focalLengthX", &intrinsics.focalLengthX},
             {"focalLengthY", &intrinsics.focalLengthY}}) {
        // The intrinsics keep their default, and a default is not put through the check for given
        // values.
        if (!camera.contains(key)) continue;
        *value = readNumber(camera[key], where(key));
        checkFocalLength(*value, where(key));
    }
    if (camera.contains("principalPointX"))
        intrinsics.principalPointX = readNumber(camera["principalPointX"], where("principalPointX"));
    if (camera.contains("principalPointY"))
        intrinsics.principalPointY = readNumber(camera["principalPointY"], where("principalPointY"));
    if (camera.contains("shutterRollTimeSeconds")) {
        result.shutterRollTimeSeconds = readNumber(camera["shutterRollTimeSeconds"], where("shutterRollTimeSeconds"));
        // A negative readout time would pass for a global shutter.
        if (!(std::isfinite(result.shutterRollTimeSeconds) && result.shutterRollTimeSeconds >= 0))
            util::fatal("%s is %g; a readout time must be a finite number of at least 0 seconds",
                where("shutterRollTimeSeconds").c_str(), result.shutterRollTimeSeconds);
    }
    if (camera.contains("rollingShutterLeftToRight"))
        result.rollingShutterLeftToRight =
            readBoolean(camera["rollingShutterLeftToRight"], where("rollingShutterLeftToRight"));

    // The singular key is the one some writers use; it wins when both are given.
    const char *distortionKey = nullptr;
    // The singular key comes last, so its list overwrites the other one and distortionKey names it
    // in messages. When both are given, both must be readable as numbers, but only the singular
    // list is checked against the model.
    for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
        if (!camera.contains(key)) continue;
        intrinsics.distortionCoefficients = readNumbers(camera[key], where(key));
        distortionKey = key;
    }
    if (distortionKey) checkDistortionCoefficients(modelName, intrinsics.distortionCoefficients, where(distortionKey));

    // The image size the intrinsics refer to; the height serves only to place
    // the principal point. A size that is given must be one, or it would be
    // taken for the missing one.
    for (const auto &[key, value] :
        {std::pair<const char *, int *>{"imageWidth", &result.imageWidth}, {"imageHeight", &result.imageHeight}}) {
        if (!camera.contains(key)) continue;
        *value = readInteger(camera[key], where(key));
        if (*value < 1) util::fatal("%s is %d; an image size must be at least 1 pixel", where(key).c_str(), *value);
    }
    // The principal point is checked this late because the check takes the image size, which has
    // only now been read.
    if (camera.contains("principalPointX"))
        checkPrincipalPoint(intrinsics.principalPointX, result.imageWidth, "imageWidth", where("principalPointX"));
    if (camera.contains("principalPointY"))
        checkPrincipalPoint(intrinsics.principalPointY, result.imageHeight, "imageHeight", where("principalPointY"));
    return result;
}

void parseLidars(const json &document, odometry::Parameters &parameters, const std::string &file) {
    // Starts from an empty list, so a document without lidars removes those of an earlier one, and
    // the duplicate test below compares entries of this document only.
    parameters.lidars.clear();
    const json &lidars = listMember(document, "lidars", file);
    for (std::size_t i = 0; i < lidars.size(); ++i) {
        const json &lidar = lidars[i];
        const std::string owner = "lidar " + std::to_string(i);
        // Also refuses an entry that is not a JSON object, before its model is looked up.
        const Eigen::Matrix4d imuToLidar = readMatrix4x4(lidar, "imuToLidar", owner, file);
        if (!lidar.contains("model")) util::fatal("%s: Field `model` is missing for lidar %zu.", file.c_str(), i);
        const std::string name = readString(lidar["model"], file + ": " + owner + ": model");
        const auto model = static_cast<std::uint32_t>(util::lidarModelFromName(name));
        for (const odometry::LidarCalibration &previous : parameters.lidars)
            if (previous.model == model) util::fatal("Multiple lidars with the same model are not supported.");
        odometry::LidarCalibration calibration;
        calibration.model = model;
        // The map writes column by column, so element (r, c) goes to index 4 * c + r and the
        // translation to indices 12 to 14.
        Eigen::Map<Eigen::Matrix4d>(calibration.imuToLidar.data()) = imuToLidar;
        parameters.lidars.push_back(calibration);
    }
}

} // namespace

Eigen::Matrix4d readMatrix4x4(const json &object, const std::string &key, const std::string &owner,
    const std::string &file) {
    // The file and the owner come first, as in the messages about values.
    const std::string place = file + ": " + (owner.empty() ? "" : owner + ": ");
    // Must come before the key lookup, which the JSON library allows on objects only.
    if (!object.is_object()) {
        util::fatal("%s: %s must be a JSON object, but is %s", file.c_str(),
            owner.empty() ? "the document" : owner.c_str(), object.type_name());
    }
    if (!object.contains(key)) util::fatal("%sJson has no key: %s", place.c_str(), key.c_str());
    const json &value = object[key];
    const std::string forOwner = owner.empty() ? "" : " for " + owner;
    // Serves the outer array and each row, so a matrix with 3 rows and one with a short row give
    // the same message. It ends in util::fatal, so the reads after it can count on 4 rows of 4.
    const auto notAMatrix = [&] {
        util::fatal("%s: Field `%s` is not a 4x4 matrix%s.", file.c_str(), key.c_str(), forOwner.c_str());
    };
    if (!value.is_array() || value.size() != 4) notAMatrix();
    // Extended with the indices for each element, as in "calibration.json: camera 1:
    // imuToCamera[0][3]".
    const std::string where = place + key;
    Eigen::Matrix4d matrix;
    for (std::size_t r = 0; r < 4; ++r) {
        const json &row = value[r];
        if (!row.is_array() || row.size() != 4) notAMatrix();
        for (std::size_t c = 0; c < 4; ++c) {
            matrix(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) =
                readNumber(row[c], where + "[" + std::to_string(r) + "][" + std::to_string(c) + "]");
        }
    }
    return matrix;
}

void parseCalibrationJson(CommandLineParameters &record, std::istream &text, const std::string &file) {
    // The false turns off parse exceptions; malformed text gives a discarded value instead, which
    // is tested next.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) util::fatal("Malformed calibration.json file.");
    if (!document.is_object())
        util::fatal("%s: the document must be a JSON object, but is %s", file.c_str(), document.type_name());
    odometry::Parameters &parameters = record.parameters;

    // A document without cameras parses; building an engine from it fails later.
    const json &cameras = listMember(document, "cameras", file);
    // The document's cameras replace those in the record, and their positions in the array become
    // the camera indices.
    record.cameras.clear();
    for (std::size_t i = 0; i < cameras.size(); ++i)
        record.cameras.push_back(parseCamera(cameras[i], i, parameters, file));

    parseLidars(document, parameters, file);

    // A view of the parameter's own storage, so both branches below write straight into the
    // parameters.
    Eigen::Map<Eigen::Matrix4d> imuToOutput(parameters.imuToOutput.data());
    if (document.contains("imuToOutput")) {
        imuToOutput = readMatrix4x4(document, "imuToOutput", "", file);
        checkRigidTransform(imuToOutput, file + ": imuToOutput");
    } else {
        // Set explicitly so that a transform from an earlier document does not stay in the record.
        imuToOutput = Eigen::Matrix4d::Identity();
    }

    // Unlike imuToOutput, this one is left as it stands when the document has no such member.
    if (document.contains("imuToGnss")) {
        const json &imuToGnss = document["imuToGnss"];
        if (!imuToGnss.is_array() || imuToGnss.size() != 3)
            util::fatal("%s: Field `imuToGnss` must hold 3 numbers.", file.c_str());
        for (std::size_t i = 0; i < 3; ++i)
            parameters.imuToGnss[i] = readNumber(imuToGnss[i], file + ": imuToGnss[" + std::to_string(i) + "]");
    }
}

} // namespace api
