#ifndef VEXOLAN_TRACKER_CAMERA_BASE_HPP
#define VEXOLAN_TRACKER_CAMERA_BASE_HPP

#include "tracker/camera.hpp"

#include <Eigen/Core>

namespace tracker {

// State and operations shared by every camera model: image size and camera
// matrix. Only the model sources derive from it; everything else builds cameras
// with Camera::build and uses the Camera interface.
class CameraBase : public Camera {
public:
    // Refuses a focal length or principal point that is not finite.
    CameraBase(const CameraIntrinsics &intrinsics, int width, int height);

    bool isValidPixel(const Eigen::Vector2d &pixel) const override;
    double getFocalLength() const override;
    void getImageSize(int &width, int &height) const override;
    Eigen::Matrix3d getRotation() const override;

protected:
    // The bounds test alone, on coordinates rounded half away from zero.
    bool isInsideImage(const Eigen::Vector2d &pixel) const;
    // The intrinsics record every model reports: K's entries and the default field of view.
    CameraIntrinsics baseIntrinsics(int model) const;
    // Recomputes Kinv after a model has changed K.
    void updateInverse();

    // K⁻¹ (px, py, 1): the point on the normalised image plane that a pixel shows.
    // Solved with divisions rather than multiplied by Kinv, so that the principal
    // point maps to exactly (0, 0).
    Eigen::Vector2d pixelToPlane(const Eigen::Vector2d &pixel) const {
        const double y = (pixel.y() - K(1, 2)) / K(1, 1);
        return Eigen::Vector2d((pixel.x() - K(0, 2) - K(0, 1) * y) / K(0, 0), y);
    }
    // The first two rows of K (x, y, 1): the pixel of a normalised image-plane point.
    Eigen::Vector2d planeToPixel(const Eigen::Vector2d &point) const {
        return Eigen::Vector2d(K(0, 0) * point.x() + K(0, 1) * point.y() + K(0, 2), K(1, 1) * point.y() + K(1, 2));
    }

    // Image width, pixels.
    int width;
    // Image height, pixels.
    int height;
    // Camera matrix [[fx, s, cx], [0, fy, cy], [0, 0, 1]].
    Eigen::Matrix3d K;
    // Inverse of K.
    Eigen::Matrix3d Kinv;
};

} // namespace tracker

#endif
