/*
 * Builds the JSON lines for sensor samples, satellite fixes, poses and dropped frames. The
 * LineTemplates constructor parses each line shape once, and a builder copies the shape it needs
 * and overwrites the values, so nothing of one line can leak into the next. Sensor-style lines put
 * the time into the copied template, while pose builders fill an inner object and then wrap it
 * under a key with the time beside it. The result is still a JSON value: serialize turns it into
 * text, without the newline that ends a line in the file.
 */
#include "recorder/line_templates.hpp"

namespace recorder {
namespace {

using json = nlohmann::json;

json vector3(const vexolan::Vector3d &v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

json orientation(const vexolan::Quaternion &q) { return {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}}; }

// Row by row, so an identity matrix of doubles becomes
// [[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]], the same nesting as the covariance placeholders in
// the templates.
json matrix(const Matrix3x3 &m) {
    json rows = json::array();
    for (const auto &row : m) rows.push_back({row[0], row[1], row[2]});
    return rows;
}

// Three plain numbers in braces make a JSON array: (1.5, 0, -2) gives [1.5,0.0,-2.0]. Sensor
// values, rays and points use this form, poses the keyed one of vector3.
json array3(const vexolan::Vector3d &v) { return {v.x, v.y, v.z}; }

} // namespace

// A literal that is not valid JSON throws here, when the templates are built, and not at the first
// line that uses it. The key order in the literals does not reach the output, because
// nlohmann::json keeps object keys sorted.
LineTemplates::LineTemplates()
    : gyroscope(json::parse(R"({"time":0.0,"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]}})")),
      accelerometer(json::parse(R"({"time":0.0,"sensor":{"type":"accelerometer","values":[0.0,0.0,0.0]}})")),
      gnss(json::parse(R"({"time":0.0,"gps":{"latitude":0.0,"longitude":0.0,"altitude":0.0,"accuracy":0.0,)"
                       R"("enuPositionCovariance":[[0,0,0],[0,0,0],[0,0,0]]}})")),
      altitude(json::parse(R"({"time":0.0,"sensor":{"type":"altitude","values":[0.0]}})")),
      vps(json::parse(R"({"time":0.0,"vps":{"rays":[],"points":[]}})")),
      cameraParameters(json::parse(
          R"({"focalLengthX":0.0,"focalLengthY":0.0,"principalPointX":0.0,"principalPointY":0.0})")),
      cameraObject(json::parse(R"({"cameraInd":0})")),
      depthObject(json::parse(R"({"cameraInd":0,"width":0,"height":0,"colorFormat":"","depthScale":0.0,)"
                              R"("aligned":false,"features":[]})")),
      frameLine(json::parse(R"({"time":0.0,"number":0,"frames":[]})")),
      poseWithVelocity(json::parse(R"({"position":{"x":0.0,"y":0.0,"z":0.0},)"
                                   R"("orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},)"
                                   R"("velocity":{"x":0.0,"y":0.0,"z":0.0}})")),
      pose(json::parse(R"({"position":{"x":0.0,"y":0.0,"z":0.0},"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0}})")),
      externalPose(json::parse(R"({"position":{"x":0.0,"y":0.0,"z":0.0},)"
                               R"("orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},)"
                               R"("positionCovariance":[[0,0,0],[0,0,0],[0,0,0]],"orientationVariance":-1.0})")),
      droppedFrame(json::parse(R"({"time":0.0,"droppedFrame":true})")), version(json::parse(R"({"version":"1.0.0"})")) {
}

// Serves both gyroscope and accelerometer: the "type" text comes from the template passed in, so
// the caller has to pick the one that matches its values.
json imuLine(const json &lineTemplate, double t, const vexolan::Vector3d &values) {
    json line = lineTemplate;
    line["time"] = t;
    line["sensor"]["values"] = array3(values);
    return line;
}

json gnssLine(const LineTemplates &templates, double t, const vexolan::WgsCoordinates &coordinates,
    const Matrix3x3 &enuPositionCovariance, double accuracy) {
    json line = templates.gnss;
    line["time"] = t;
    // A reference into the copied line, so the assignments below change the line itself.
    json &fix = line["gps"];
    fix["latitude"] = coordinates.latitude;
    fix["longitude"] = coordinates.longitude;
    fix["altitude"] = coordinates.altitude;
    fix["accuracy"] = accuracy;
    fix["enuPositionCovariance"] = matrix(enuPositionCovariance);
    return line;
}

json altitudeLine(const LineTemplates &templates, double t, float altitude) {
    json line = templates.altitude;
    line["time"] = t;
    // The braces make a list of one, so 12.5 is stored as [12.5], the list shape other sensor
    // lines have. The widened float keeps its exact value: 0.1f prints as 0.10000000149011612.
    line["sensor"]["values"] = {static_cast<double>(altitude)};
    return line;
}

json vpsLine(const LineTemplates &templates, double t, const std::vector<vexolan::CameraRayTo3DMatch> &matches) {
    json line = templates.vps;
    line["time"] = t;
    json &rays = line["vps"]["rays"];
    json &points = line["vps"]["points"];
    // Both arrays grow together, so entry i of "rays" and entry i of "points" belong to the same
    // match. Without matches both stay empty and the line is still made.
    for (const vexolan::CameraRayTo3DMatch &match : matches) {
        rays.push_back(array3(match.ray));
        points.push_back(array3(match.point));
    }
    return line;
}

json poseLine(const LineTemplates &templates, const std::string &name, const vexolan::Pose &pose) {
    json object = templates.pose;
    object["position"] = vector3(pose.position);
    object["orientation"] = orientation(pose.orientation);
    // Both inner pairs start with a string, which makes the outer braces a JSON object and not an
    // array; the name becomes a top-level key.
    return {{name, object}, {"time", pose.time}};
}

json poseWithVelocityLine(const LineTemplates &templates, const std::string &name, const vexolan::Pose &pose,
    const vexolan::Vector3d &velocity) {
    json object = templates.poseWithVelocity;
    object["position"] = vector3(pose.position);
    object["orientation"] = orientation(pose.orientation);
    object["velocity"] = vector3(velocity);
    return {{name, object}, {"time", pose.time}};
}

json externalPoseLine(const LineTemplates &templates, const vexolan::Pose &pose, const Matrix3x3 &positionCovariance,
    double orientationVariance) {
    json object = templates.externalPose;
    object["position"] = vector3(pose.position);
    object["orientation"] = orientation(pose.orientation);
    object["positionCovariance"] = matrix(positionCovariance);
    object["orientationVariance"] = orientationVariance;
    return {{"externalPose", object}, {"time", pose.time}};
}

json droppedFrameLine(const LineTemplates &templates, double t) {
    json line = templates.droppedFrame;
    line["time"] = t;
    return line;
}

// Indent -1 keeps the text on one line, and a newline within a string comes out escaped, so a
// value never spans two lines. The false leaves non-ASCII characters as UTF-8.
std::string serialize(const json &line) { return line.dump(-1, ' ', false, json::error_handler_t::replace); }

} // namespace recorder
