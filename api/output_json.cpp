/*
 * Builds the JSON text of an output record from small converters for vectors, quaternions and
 * matrices. outputToJson starts from the extended fields already serialised in the record, adds
 * the standard fields on top, and prints the result on one line.
 */
#include "api/output_json.hpp"

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace api {

using nlohmann::json;

json vectorToJson(const vexolan::Vector3d &v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

json quaternionToJson(const vexolan::Quaternion &q) { return {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}}; }

json matrix3ToJson(const Eigen::Matrix3d &m) { return array3x3ToJson(toArray3x3(m)); }

json array3x3ToJson(const Array3x3 &m) {
    json rows = json::array();
    // Three numbers in braces become a nested JSON array, so the result is a list of rows.
    for (const auto &row : m) rows.push_back({row[0], row[1], row[2]});
    return rows;
}

const char *trackingStatusName(vexolan::TrackingStatus status) {
    switch (status) {
    case vexolan::TrackingStatus::INIT: return "INIT";
    case vexolan::TrackingStatus::TRACKING: return "TRACKING";
    case vexolan::TrackingStatus::LOST_TRACKING: return "LOST_TRACKING";
    }
    // Reached only by a value outside the enumerators above, such as one cast from an integer.
    util::fatal("invalid tracking status");
}

std::string outputToJson(const InternalAPI::Output &output) {
    // Parsing an empty string would throw, hence the separate empty object. Text that is present
    // must hold a JSON object, because the assignments below use string keys; they also overwrite
    // extended fields of the same name.
    json result = output.extendedJson.empty() ? json::object() : json::parse(output.extendedJson);
    result["time"] = output.pose.time;
    result["position"] = vectorToJson(output.pose.position);
    result["orientation"] = quaternionToJson(output.pose.orientation);
    result["velocity"] = vectorToJson(output.velocity);
    result["angularVelocity"] = vectorToJson(output.angularVelocity);
    result["acceleration"] = vectorToJson(output.acceleration);
    result["status"] = trackingStatusName(output.status);
    // Without a global pose the key is not added at all, rather than written as null.
    if (output.globalPose) {
        const vexolan::GnssVioOutput &global = *output.globalPose;
        result["globalPose"] = {
            {"coordinates",
                {{"altitude", global.coordinates.altitude}, {"latitude", global.coordinates.latitude},
                    {"longitude", global.coordinates.longitude}}},
            {"enuPositionCovariance", array3x3ToJson(global.enuPositionCovariance)},
            {"orientation", quaternionToJson(global.orientation)},
            {"velocity", vectorToJson(global.velocity)},
            {"velocityCovariance", array3x3ToJson(global.velocityCovariance)},
        };
    }
    // Compact, with non-ASCII characters left unescaped.
    return result.dump(-1, ' ', false);
}

} // namespace api
