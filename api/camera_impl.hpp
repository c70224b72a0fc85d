#ifndef VEXOLAN_API_CAMERA_IMPL_HPP
#define VEXOLAN_API_CAMERA_IMPL_HPP

#include <memory>

#include "tracker/camera.hpp"
#include "vexolan/camera.hpp"

namespace api {

// The public camera over a tracker camera model: what outputs, frame inputs and
// Camera::buildPinhole hand to callers.
class CameraImpl : public vexolan::Camera {
public:
    explicit CameraImpl(std::shared_ptr<const tracker::Camera> camera);

    bool pixelToRay(const vexolan::PixelCoordinates &pixel, vexolan::Vector3d &ray) const override;
    bool rayToPixel(const vexolan::Vector3d &ray, vexolan::PixelCoordinates &pixel) const override;
    std::array<std::array<double, 3>, 3> getIntrinsicMatrix() const override;
    std::array<std::array<double, 4>, 4> getProjectionMatrixOpenGL(double nearPlane,
        double farPlane) const override;

    // The lens model behind the public camera.
    const tracker::Camera &trackerCamera() const { return *camera; }

private:
    // The tracker's camera model; immutable.
    std::shared_ptr<const tracker::Camera> camera;
};

} // namespace api

#endif
