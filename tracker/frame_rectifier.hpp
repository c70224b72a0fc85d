#ifndef VEXOLAN_TRACKER_FRAME_RECTIFIER_HPP
#define VEXOLAN_TRACKER_FRAME_RECTIFIER_HPP

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

// Appends to every frame set one frame per undistorted image of its first
// camera or first two cameras, with the target camera, marked primary and
// standing in for its source frame; a stereo pair's first frame also gets the
// disparity-to-depth matrix of the rectified pair.
class FrameRectifier {
public:
    virtual ~FrameRectifier();
    // imuToCameras holds the calibration's IMU-to-camera matrices, indexed like the frames.
    virtual void rectify(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;

    // Set up from the first frame set of the stream: the frames with an image
    // then are the ones rectified from then on.
    static std::unique_ptr<FrameRectifier> build(const FrameSet &first,
        const std::vector<Eigen::Matrix4d> &imuToCameras, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
