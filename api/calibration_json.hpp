#ifndef VEXOLAN_API_CALIBRATION_JSON_HPP
#define VEXOLAN_API_CALIBRATION_JSON_HPP

#include <iosfwd>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

struct CommandLineParameters;

namespace api {

// Reads a calibration JSON document into the record: its cameras, and the
// imuToOutput, imuToGnss and lidars fields of its engine parameters. Format errors
// are fatal ("calibration.json: ..."); values of the wrong JSON type throw the JSON
// library's type errors. Nothing is restored on failure.
void parseCalibrationJson(CommandLineParameters &record, std::istream &text);

// The 4x4 matrix under the key, given as 4 rows of 4 numbers (JSON [r][c] is row r,
// column c). A missing key and a wrong shape are fatal; `owner` (" for camera 1")
// completes the shape message.
Eigen::Matrix4d readMatrix4x4(const nlohmann::json &object, const std::string &key, const std::string &owner = "");

} // namespace api

#endif
