/*
 * Derives one camera's world pose from an output's pose and the camera lists stored with that
 * output.
 */
#include "api/output_camera_pose.hpp"

#include <cstddef>

#include "util/checked_access.hpp"

namespace api {

vexolan::CameraPose outputCameraPose(const vexolan::Pose &outputPose, const std::vector<Array4x4> &cameraToOutput,
    const std::vector<std::shared_ptr<const vexolan::Camera>> &outputCameras, int index) {
    // Widened to an unsigned size, a negative index fails the bound checks as well.
    const std::size_t i = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(index));
    const Array4x4 &cameraToOutputMatrix = util::at(cameraToOutput, i);
    const std::shared_ptr<const vexolan::Camera> &camera = util::at(outputCameras, i);
    // Applied right to left: camera to output point, then to world. With an unrotated output at
    // (1, 0, 0) and a camera offset of (0, 0, 0.2), the camera lands at (1, 0, 0.2).
    const Eigen::Matrix4d cameraToWorld = fromArray4x4(outputPose.asMatrix()) * fromArray4x4(cameraToOutputMatrix);
    vexolan::CameraPose result;
    result.pose = vexolan::Pose::fromMatrix(outputPose.time, toArray4x4(cameraToWorld));
    result.camera = camera;
    return result;
}

} // namespace api
