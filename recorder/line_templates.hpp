#ifndef VEXOLAN_RECORDER_LINE_TEMPLATES_HPP
#define VEXOLAN_RECORDER_LINE_TEMPLATES_HPP

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder/recorder.hpp"

namespace recorder {

// The fixed shapes of the lines of "data.jsonl", parsed once: a template's keys
// are the keys its line always carries.
struct LineTemplates {
    LineTemplates();

    nlohmann::json gyroscope, accelerometer, gnss, altitude, vps, cameraParameters, cameraObject, depthObject,
        frameLine, poseWithVelocity, pose, externalPose, droppedFrame, version;
};

// Lines other than frame lines, each filled into a copy of its template.
nlohmann::json imuLine(const nlohmann::json &lineTemplate, double t, const vexolan::Vector3d &values);
nlohmann::json gnssLine(const LineTemplates &templates, double t, const vexolan::WgsCoordinates &coordinates,
    const Matrix3x3 &enuPositionCovariance, double accuracy);
nlohmann::json altitudeLine(const LineTemplates &templates, double t, float altitude);
nlohmann::json vpsLine(const LineTemplates &templates, double t,
    const std::vector<vexolan::CameraRayTo3DMatch> &matches);
nlohmann::json poseLine(const LineTemplates &templates, const std::string &name, const vexolan::Pose &pose);
nlohmann::json poseWithVelocityLine(const LineTemplates &templates, const std::string &name,
    const vexolan::Pose &pose, const vexolan::Vector3d &velocity);
nlohmann::json externalPoseLine(const LineTemplates &templates, const vexolan::Pose &pose,
    const Matrix3x3 &positionCovariance, double orientationVariance);
nlohmann::json droppedFrameLine(const LineTemplates &templates, double t);

// Compact text of a line; strings that are not valid UTF-8 get U+FFFD in
// place of their bad bytes rather than losing the line.
std::string serialize(const nlohmann::json &line);

} // namespace recorder

#endif
