#include "api/calibration_json.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/command_line_parameters.hpp"
#include "util/error.hpp"
#include "util/gnss_converter.hpp"

namespace api {
namespace {

using nlohmann::json;

// Model number of a calibration model name. A name outside the table is refused:
// read as an undistorted pinhole camera, a misspelt model would silently give a
// wrong trajectory.
int modelNumber(const std::string &name, std::size_t index) {
    if (name == "pinhole") return 0;
    if (name == "kannala-brandt4" || name == "kannala-brandt18") return 1;
    if (name == "brown-conrady") return 2;
    if (name == "omnidir") return 4;
    util::fatal("calibration.json: Field `model` of camera %zu is the unknown model `%s`. Expected `pinhole`, "
                "`kannala-brandt4` or `brown-conrady`.",
        index, name.c_str());
}

// An integer member; a fractional value is truncated and a boolean counts as 0
// or 1, as the JSON library converts, but a number beyond int is refused.
int readInt(const json &value, const char *key, std::size_t index) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(number > static_cast<double>(INT_MIN) - 1 && number < static_cast<double>(INT_MAX) + 1))
            util::fatal("calibration.json: Field `%s` of camera %zu is out of range: %g.", key, index, number);
    } else if (value.is_number_integer()) {
        const std::int64_t number = value.is_number_unsigned()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX))
            : value.get<std::int64_t>();
        if (number < INT_MIN || number > INT_MAX)
            util::fatal("calibration.json: Field `%s` of camera %zu is out of range: %lld.", key, index,
                static_cast<long long>(number));
    }
    return value.get<int>();
}

bool isFisheyeModel(const std::string &name) {
    return name == "kannala-brandt4" || name == "kannala-brandt18" || name == "omnidir";
}

CameraCalibration parseCamera(const json &camera, std::size_t index, odometry::Parameters &parameters) {
    CameraCalibration result;
    if (!camera.contains("imuToCamera"))
        util::fatal("calibration.json: Field `imuToCamera` is missing for camera %zu.", index);
    result.imuToCamera = readMatrix4x4(camera, "imuToCamera", " for camera " + std::to_string(index));

    if (!camera.contains("model"))
        util::fatal("calibration.json: Field `model` missing for camera %zu. Expected `pinhole`, "
                    "`kannala-brandt4` or `brown-conrady`.",
            index);
    const std::string modelName = camera["model"].get<std::string>();
    tracker::CameraIntrinsics &intrinsics = result.intrinsics;
    intrinsics.model = modelNumber(modelName, index);
    // Only the first two cameras are tracked, so only they decide the fisheye handling.
    if (index < 2 && isFisheyeModel(modelName)) parameters.tracker.trackerOptionP = true;

    if (camera.contains("focalLengthX")) intrinsics.focalLengthX = camera["focalLengthX"].get<double>();
    if (camera.contains("focalLengthY")) intrinsics.focalLengthY = camera["focalLengthY"].get<double>();
    if (camera.contains("principalPointX")) intrinsics.principalPointX = camera["principalPointX"].get<double>();
    if (camera.contains("principalPointY")) intrinsics.principalPointY = camera["principalPointY"].get<double>();
    if (camera.contains("shutterRollTimeSeconds"))
        result.shutterRollTimeSeconds = camera["shutterRollTimeSeconds"].get<double>();
    if (camera.contains("rollingShutterLeftToRight"))
        result.rollingShutterLeftToRight = camera["rollingShutterLeftToRight"].get<bool>();

    // The singular key is the one some writers use; it wins when both are given.
    if (camera.contains("distortionCoefficients"))
        intrinsics.distortionCoefficients = camera["distortionCoefficients"].get<std::vector<double>>();
    if (camera.contains("distortionCoefficient"))
        intrinsics.distortionCoefficients = camera["distortionCoefficient"].get<std::vector<double>>();
    if (camera.contains("imageWidth")) result.imageWidth = readInt(camera["imageWidth"], "imageWidth", index);
    return result;
}

void parseLidars(const json &document, odometry::Parameters &parameters) {
    parameters.lidars.clear();
    if (!document.contains("lidars")) return;
    const json &lidars = document["lidars"];
    for (std::size_t i = 0; i < lidars.size(); ++i) {
        const json &lidar = lidars.at(i);
        const Eigen::Matrix4d imuToLidar = readMatrix4x4(lidar, "imuToLidar", " for lidar " + std::to_string(i));
        if (!lidar.contains("model")) util::fatal("calibration.json: Field `model` is missing for lidar %zu.", i);
        const auto model = static_cast<std::uint32_t>(util::lidarModelFromName(lidar["model"].get<std::string>()));
        for (const odometry::LidarCalibration &previous : parameters.lidars)
            if (previous.model == model) util::fatal("Multiple lidars with the same model are not supported.");
        odometry::LidarCalibration calibration;
        calibration.model = model;
        Eigen::Map<Eigen::Matrix4d>(calibration.imuToLidar.data()) = imuToLidar;
        parameters.lidars.push_back(calibration);
    }
}

} // namespace

Eigen::Matrix4d readMatrix4x4(const json &object, const std::string &key, const std::string &owner) {
    if (!object.is_object() || !object.contains(key)) util::fatal("Json has no key: %s", key.c_str());
    const json &value = object[key];
    if (!value.is_array() || value.size() != 4)
        util::fatal("calibration.json: Field `%s` is not a 4x4 matrix%s.", key.c_str(), owner.c_str());
    Eigen::Matrix4d matrix;
    for (std::size_t r = 0; r < 4; ++r) {
        const json &row = value[r];
        // A row that is not an array is left to the JSON library's type error below.
        if (row.is_array() && row.size() != 4)
            util::fatal("calibration.json: Field `%s` is not a 4x4 matrix%s.", key.c_str(), owner.c_str());
        for (std::size_t c = 0; c < 4; ++c)
            matrix(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = row[c].get<double>();
    }
    return matrix;
}

void parseCalibrationJson(CommandLineParameters &record, std::istream &text) {
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) util::fatal("Malformed calibration.json file.");
    odometry::Parameters &parameters = record.parameters;

    // A document without cameras parses; building an engine from it fails later.
    static const json noCameras = json::array();
    const json &cameras = document.is_object() && !document.contains("cameras") ? noCameras : document["cameras"];
    record.cameras.clear();
    for (std::size_t i = 0; i < cameras.size(); ++i) record.cameras.push_back(parseCamera(cameras[i], i, parameters));

    parseLidars(document, parameters);

    Eigen::Map<Eigen::Matrix4d> imuToOutput(parameters.imuToOutput.data());
    imuToOutput = document.contains("imuToOutput") ? readMatrix4x4(document, "imuToOutput")
                                                   : Eigen::Matrix4d::Identity().eval();

    if (document.contains("imuToGnss")) {
        const json &imuToGnss = document["imuToGnss"];
        if (!imuToGnss.is_array() || imuToGnss.size() != 3)
            util::fatal("calibration.json: Field `imuToGnss` must hold 3 numbers.");
        for (std::size_t i = 0; i < 3; ++i) parameters.imuToGnss[i] = imuToGnss[i].get<double>();
    }
}

} // namespace api
