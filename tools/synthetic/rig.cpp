#include "tools/synthetic/rig.hpp"

#include <Eigen/Geometry>

namespace synthetic {
namespace {

Eigen::Matrix3d smallRotation(double x, double y, double z) {
    const Eigen::Vector3d rotationVector(x, y, z);
    return Eigen::AngleAxisd(rotationVector.norm(), rotationVector.normalized()).toRotationMatrix();
}

Eigen::Matrix4d rigidTransform(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform.topLeftCorner<3, 3>() = rotation;
    transform.topRightCorner<3, 1>() = translation;
    return transform;
}

RigCamera makeCamera(LensModel lens, int index) {
    RigCamera camera;
    camera.width = 752;
    camera.height = 480;
    tracker::CameraIntrinsics &k = camera.intrinsics;
    // The two cameras differ slightly, as two real units of one design do.
    const double f = lens == LensModel::RadialTangential ? 400.0 : 330.0;
    k.focalLengthX = f + (index == 0 ? 2.3 : -0.4);
    k.focalLengthY = f + (index == 0 ? 1.1 : -1.1);
    k.principalPointX = index == 0 ? 374.2 : 378.5;
    k.principalPointY = index == 0 ? 241.7 : 238.6;
    if (lens == LensModel::RadialTangential) {
        camera.modelName = "brown-conrady";
        k.model = 2;
        // k1, k2, p1, p2, k3 of a wide-angle lens; the rational terms k4 to k6 are unused.
        k.distortionCoefficients = index == 0
            ? std::vector<double>{-0.27, 0.065, 3e-4, -2e-4, 0, 0, 0, 0}
            : std::vector<double>{-0.265, 0.062, -2e-4, 1e-4, 0, 0, 0, 0};
    } else {
        camera.modelName = "kannala-brandt4";
        k.model = 1;
        k.distortionCoefficients = index == 0 ? std::vector<double>{-0.012, 0.004, -0.0015, 0.0002}
                                              : std::vector<double>{-0.011, 0.0035, -0.0012, 0.00015};
    }
    camera.model = tracker::Camera::build(k, camera.width, camera.height);
    return camera;
}

} // namespace

std::vector<RigCamera> createRig(LensModel lens, bool stereo) {
    // IMU x forward, y left, z up; camera x right, y down, z forward.
    Eigen::Matrix3d imuAxesToCamera;
    imuAxesToCamera << 0, -1, 0,
        0, 0, -1,
        1, 0, 0;
    const Eigen::Matrix3d imuToCamera0 = smallRotation(0.02, -0.015, 0.01) * imuAxesToCamera;
    // Camera centres in IMU coordinates: camera 0 ahead and to the left of the IMU.
    const Eigen::Vector3d centre0(0.04, 0.055, -0.012);

    std::vector<RigCamera> cameras;
    cameras.push_back(makeCamera(lens, 0));
    cameras.back().imuToCamera = rigidTransform(imuToCamera0, -imuToCamera0 * centre0);
    if (stereo) {
        const Eigen::Matrix3d imuToCamera1 = smallRotation(-0.004, 0.006, 0.003) * imuToCamera0;
        // 0.11 m along camera 0's x axis (to the right), plus a small assembly offset.
        const Eigen::Vector3d centre1 =
            centre0 + imuToCamera0.transpose() * Eigen::Vector3d(0.11, 0.0008, -0.0005);
        cameras.push_back(makeCamera(lens, 1));
        cameras.back().imuToCamera = rigidTransform(imuToCamera1, -imuToCamera1 * centre1);
    }
    return cameras;
}

Eigen::Matrix4d cameraToWorld(
    const RigCamera &camera, const Eigen::Matrix3d &imuToWorld, const Eigen::Vector3d &imuPosition) {
    return rigidTransform(imuToWorld, imuPosition) * camera.imuToCamera.inverse();
}

} // namespace synthetic
