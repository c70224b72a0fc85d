#ifndef VEXOLAN_TRACKER_STEREO_RECTIFIER_HPP
#define VEXOLAN_TRACKER_STEREO_RECTIFIER_HPP

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

struct Camera;
struct CameraIntrinsics;

// The rectified cameras of a stereo pair, whose image rows are epipolar lines,
// and the matrix that turns a disparity into a 3D point.
struct StereoRectifier {
    virtual ~StereoRectifier();
    // First and second rectified camera; each rotates its rays back into the
    // unrectified frame of its camera.
    virtual std::array<std::shared_ptr<const Camera>, 2> getRectifiedCameras() const = 0;
    // Maps (u, v, disparity, 1) of the first rectified image to the homogeneous
    // point in the first camera's unrectified frame.
    virtual Eigen::Matrix4d getDisparityToDepth() const = 0;

    // imuToCameras holds the IMU-to-camera transforms of the first and second camera.
    static std::unique_ptr<StereoRectifier> build(int width, int height, const CameraIntrinsics &first,
        const CameraIntrinsics &second, const std::vector<Eigen::Matrix4d> &imuToCameras,
        const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
