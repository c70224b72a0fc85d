#ifndef VEXOLAN_TEST_API_RIG_CALIBRATION_HPP
#define VEXOLAN_TEST_API_RIG_CALIBRATION_HPP

#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "tools/synthetic/rig.hpp"

namespace rig_calibration {

// A transform as the calibration JSON gives it: row by row.
inline nlohmann::json rows(const Eigen::Matrix4d &m) {
    nlohmann::json json = nlohmann::json::array();
    for (int r = 0; r < 4; ++r) json.push_back({m(r, 0), m(r, 1), m(r, 2), m(r, 3)});
    return json;
}

// The calibration JSON of a synthetic rig's cameras; a test adds its own keys.
inline nlohmann::json cameras(const std::vector<synthetic::RigCamera> &rig) {
    nlohmann::json cameras = nlohmann::json::array();
    for (const synthetic::RigCamera &camera : rig) {
        const tracker::CameraIntrinsics &k = camera.intrinsics;
        cameras.push_back({{"model", camera.modelName}, {"focalLengthX", k.focalLengthX},
            {"focalLengthY", k.focalLengthY}, {"principalPointX", k.principalPointX},
            {"principalPointY", k.principalPointY}, {"distortionCoefficients", k.distortionCoefficients},
            {"imageWidth", camera.width}, {"imageHeight", camera.height}, {"imuToCamera", rows(camera.imuToCamera)}});
    }
    return nlohmann::json{{"cameras", cameras}};
}

} // namespace rig_calibration

#endif
