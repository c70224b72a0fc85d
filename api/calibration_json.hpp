#ifndef VEXOLAN_API_CALIBRATION_JSON_HPP
#define VEXOLAN_API_CALIBRATION_JSON_HPP

#include <iosfwd>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

struct CommandLineParameters;

namespace api {

// Reads a calibration JSON document into the record: its cameras, and the
// imuToOutput, imuToGnss and lidars fields of its engine parameters. Format
// errors, values of the wrong JSON type and values the engine cannot use are
// fatal, with messages that start with `file` (the name of the document, as
// "calibration.json") and name the camera and the field. Nothing is restored on
// failure.
void parseCalibrationJson(
    CommandLineParameters &record, std::istream &text, const std::string &file = "calibration.json");

// The 4x4 matrix under the key, given as 4 rows of 4 numbers (JSON [r][c] is row r,
// column c). A missing key, a wrong shape and an element that is no number are
// fatal; `owner` ("camera 1", empty for the document) and `file` name the matrix.
Eigen::Matrix4d readMatrix4x4(const nlohmann::json &object, const std::string &key, const std::string &owner = "",
    const std::string &file = "calibration.json");

} // namespace api

#endif
