#ifndef VEXOLAN_ODOMETRY_INPUT_JSONL_HPP
#define VEXOLAN_ODOMETRY_INPUT_JSONL_HPP

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "odometry/input_filter.hpp"
#include "util/parameters.hpp"

namespace odometry {

// The reader of a recording folder's "data.jsonl": one record per line. Only
// the lidar time offset of the parameters is read; they must outlive the reader.
// Throws std::runtime_error "Could not open <path>." when the file does not open.
// While reading, a line that is not JSON throws "Malformed JSON line: <line>
// (line <n> of data.jsonl)", a frames line without "number" "x:272", a camera
// index outside 0..4 "x:349", and a member of the wrong type or a missing
// required member an error naming the line and its number.
std::unique_ptr<InputI> buildInputJSONL(const std::string &folder, const Parameters &parameters);

// The pose under key `name` of a data.jsonl line, timed by the line's "time". A
// missing "position" warns and leaves the origin; a malformed position or
// orientation warns and returns false. Throws the JSON library's errors for a
// missing key or "time", or values of the wrong type.
bool parsePoseObject(const nlohmann::json &line, const char *name, InputData::Pose &pose);

// The GNSS fix object of a "gps" or "rtkgps" line at the given time: its recorded
// "enuPositionCovariance" when present, else one made of "accuracy" and
// "verticalAccuracy". Throws the JSON library's errors for missing or mistyped values.
void readGnssFix(const nlohmann::json &fix, double time, InputData::Gnss &gnss);

// Whether a path named by a recording stays inside the recording folder: relative
// and never climbing out of it.
bool staysInsideFolder(const std::string &relativePath);

} // namespace odometry

#endif
