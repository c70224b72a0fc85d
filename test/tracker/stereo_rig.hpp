#ifndef VEXOLAN_TEST_TRACKER_STEREO_RIG_HPP
#define VEXOLAN_TEST_TRACKER_STEREO_RIG_HPP

#include "tracker/camera.hpp"
#include "util/quaternion_math.hpp"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace test_rig {

constexpr int WIDTH = 752;
constexpr int HEIGHT = 480;

// A stereo rig of two slightly distorted cameras 0.11 m apart, as a common 752x480 module.
inline std::shared_ptr<const tracker::Camera> rigCamera(double focal) {
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = focal;
    intrinsics.focalLengthY = focal + 1;
    intrinsics.principalPointX = 370;
    intrinsics.principalPointY = 242;
    intrinsics.distortionCoefficients = {-0.28, 0.07, 0.0002};
    return tracker::Camera::build(intrinsics, WIDTH, HEIGHT);
}

// The rig's IMU-to-camera matrices: the second camera slightly turned and 0.11 m to the right.
inline std::vector<Eigen::Matrix4d> rigMatrices() {
    const Eigen::Matrix3d slightlyTurned =
        Eigen::AngleAxisd(0.01, Eigen::Vector3d(0.1, 1, 0).normalized()).toRotationMatrix();
    return {Eigen::Matrix4d::Identity(), util::rigidTransform(slightlyTurned, Eigen::Vector3d(-0.11, 0.001, 0))};
}

// cv::remap tables that resample source-camera images into the target camera:
// for each target pixel the source position of its ray, (-1, -1) where there is none.
inline void remapTables(const tracker::Camera &source, const tracker::Camera &target, cv::Mat &mapX, cv::Mat &mapY) {
    int width = 0, height = 0;
    target.getImageSize(width, height);
    mapX.create(height, width, CV_32FC1);
    mapY.create(height, width, CV_32FC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Eigen::Vector3d ray;
            Eigen::Vector2d pixel(-1, -1);
            if (target.pixelToRay(Eigen::Vector2d(x, y), ray)) source.rayToPixel(ray, pixel);
            mapX.at<float>(y, x) = static_cast<float>(pixel.x());
            mapY.at<float>(y, x) = static_cast<float>(pixel.y());
        }
    }
}

} // namespace test_rig

#endif
