#ifndef VEXOLAN_TOOLS_SYNTHETIC_RIG_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_RIG_HPP

#include "tracker/camera.hpp"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace synthetic {

// Lens models the generator can simulate.
enum class LensModel {
    // Pinhole with radial-tangential distortion (k1, k2, p1, p2, k3).
    RadialTangential,
    // Kannala-Brandt equidistant fisheye with four coefficients.
    KannalaBrandt,
};

// One camera of the rig, as the calibration file describes it.
struct RigCamera {
    // Model name of the calibration file ("brown-conrady" or "kannala-brandt4").
    std::string modelName;
    // Intrinsics and distortion, in the engine's own record.
    tracker::CameraIntrinsics intrinsics;
    // Image size, pixels.
    int width = 0, height = 0;
    // Transform from IMU coordinates to this camera's coordinates (x right, y down, z forward).
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    // The engine's camera model built from `intrinsics`.
    std::shared_ptr<const tracker::Camera> model;
};

// A 752×480 grey camera rig: one camera, or a stereo pair with a 0.11 m
// baseline. Camera 0 looks along the IMU's forward (x) axis, slightly turned
// and offset, so the camera-to-IMU transform is not a pure axis permutation;
// camera 1 sits to its right, turned by a fraction of a degree.
std::vector<RigCamera> createRig(LensModel lens, bool stereo);

// Camera-to-world transform of a rig camera for an IMU pose.
Eigen::Matrix4d cameraToWorld(const RigCamera &camera, const Eigen::Matrix3d &imuToWorld,
    const Eigen::Vector3d &imuPosition);

} // namespace synthetic

#endif
