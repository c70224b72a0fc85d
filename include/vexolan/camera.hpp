#ifndef VEXOLAN_CAMERA_HPP
#define VEXOLAN_CAMERA_HPP

#include <array>
#include <memory>

#include "vexolan/export.hpp"
#include "vexolan/types.hpp"

namespace vexolan {

// The intrinsic calibration of one camera of the rig. When the input images are
// distorted, the intrinsic and projection matrices describe the undistorted or
// rectified image that the tracker sees. Immutable, so it may be shared freely.
class VEXOLAN_API Camera {
public:
    // The viewing ray of a pixel in the camera frame (x right, y down, z forward),
    // of whatever length the lens model gives; false when the pixel has no valid ray.
    virtual bool pixelToRay(const PixelCoordinates &pixel, Vector3d &ray) const = 0;
    // The pixel of a camera-frame ray; false when the ray does not project validly.
    virtual bool rayToPixel(const Vector3d &ray, PixelCoordinates &pixel) const = 0;
    // [[fx, 0, cx], [0, fy, cy], [0, 0, 1]], row-major (OpenCV convention);
    // distortion coefficients are not part of it.
    virtual std::array<std::array<double, 3>, 3> getIntrinsicMatrix() const = 0;
    // The OpenGL projection matrix of the camera with the given clipping distances:
    // depth nearPlane maps to -1, farPlane to +1, the top image row to +1. Equal
    // planes or an empty image give non-finite entries.
    virtual std::array<std::array<double, 4>, 4> getProjectionMatrixOpenGL(double nearPlane,
        double farPlane) const = 0;
    virtual ~Camera();

    // A distortion-free camera from a row-major intrinsic matrix; the skew K[0][1]
    // and the third row are ignored.
    static std::unique_ptr<Camera> buildPinhole(const std::array<std::array<double, 3>, 3> &intrinsicMatrix,
        int width, int height);
};

// The pose of one camera at a time, with its intrinsics.
struct VEXOLAN_API CameraPose {
    // Camera-to-world pose of the camera.
    Pose pose;
    // The camera's intrinsics, shared with the output that made the pose.
    std::shared_ptr<const Camera> camera;

    // The 4x4 camera-to-world matrix, as Pose::asMatrix of pose.
    std::array<std::array<double, 4>, 4> getCameraToWorldMatrix() const;
    // The general inverse of the camera-to-world matrix (non-finite for a zero quaternion).
    std::array<std::array<double, 4>, 4> getWorldToCameraMatrix() const;
    // The camera's position in world coordinates.
    Vector3d getPosition() const;
    // The world ray of a pixel: origin is the camera position, direction the camera
    // ray rotated into world coordinates (not normalised). Both are written even
    // when the camera reports the pixel invalid, which the result says.
    bool pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const;
    // The pixel of a world point; the camera's validity answer is the result.
    bool worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const;
};

} // namespace vexolan

#endif
