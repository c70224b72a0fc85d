#ifndef VEXOLAN_API_OUTPUT_JSON_HPP
#define VEXOLAN_API_OUTPUT_JSON_HPP

// The JSON form of outputs. Objects are written with their keys in byte order
// (nlohmann's default object), numbers as the shortest text that reads back to
// the same double, whole numbers with ".0" and non-finite numbers as null.

#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "api/conversions.hpp"
#include "api/output_record.hpp"
#include "vexolan/output.hpp"

namespace api {

// {"x", "y", "z"}.
nlohmann::json vectorToJson(const vexolan::Vector3d &v);
// {"w", "x", "y", "z"} of a public quaternion.
nlohmann::json quaternionToJson(const vexolan::Quaternion &q);
// Three rows of three numbers.
nlohmann::json matrix3ToJson(const Eigen::Matrix3d &m);
nlohmann::json array3x3ToJson(const Array3x3 &m);
// "INIT", "TRACKING" or "LOST_TRACKING"; any other value is fatal.
const char *trackingStatusName(vexolan::TrackingStatus status);

// The record as one compact JSON line: its extended fields, then the pose,
// motion, status and global pose.
std::string outputToJson(const InternalAPI::Output &output);

} // namespace api

#endif
