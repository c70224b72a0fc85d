#ifndef VEXOLAN_API_OUTPUT_CAMERA_POSE_HPP
#define VEXOLAN_API_OUTPUT_CAMERA_POSE_HPP

#include <memory>
#include <vector>

#include "api/conversions.hpp"
#include "vexolan/camera.hpp"

namespace api {

// The pose of camera `index` of an output whose output point has the pose
// `outputPose`: its camera-to-world matrix is asMatrix(outputPose) times the
// camera's camera-to-output transform, and it shares the output's camera object.
// An index outside either list (a negative one included) throws std::out_of_range
// "invalid vector subscript".
vexolan::CameraPose outputCameraPose(const vexolan::Pose &outputPose, const std::vector<Array4x4> &cameraToOutput,
    const std::vector<std::shared_ptr<const vexolan::Camera>> &outputCameras, int index);

} // namespace api

#endif
