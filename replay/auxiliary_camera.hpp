#ifndef VEXOLAN_REPLAY_AUXILIARY_CAMERA_HPP
#define VEXOLAN_REPLAY_AUXILIARY_CAMERA_HPP

#include <array>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tracker/camera.hpp"
#include "vexolan/camera.hpp"

// The colour camera of a recording's "rgb_video.mp4", which the estimator does
// not use but whose frames are handed out with the outputs.
struct AuxiliaryCamera {
    // Null when the calibration does not describe the camera.
    std::shared_ptr<const vexolan::Camera> camera;
    // The lens model behind `camera`.
    std::shared_ptr<const tracker::Camera> model;
    // Pose of the auxiliary camera in the frame of camera 0, row-major.
    std::array<std::array<double, 4>, 4> toPrimary = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
};

// Reads the first entry of the calibration's "auxiliary" array: "rgbToPrimary"
// (3 rows of 3 numbers, the rotation, or 4 rows of 4), "imageWidth",
// "imageHeight", the focal lengths and principal point, and optionally
// "distortionCoefficients" (the eight-coefficient Brown-Conrady model; without
// them the camera is a pinhole). No "auxiliary" key, or an empty array, gives
// no camera. A missing or malformed value, or one the camera cannot use, is a
// fatal error naming `file` (the calibration), the auxiliary camera and the field.
AuxiliaryCamera readAuxiliaryCamera(const nlohmann::json &calibration, const std::string &file = "calibration.json");

#endif
