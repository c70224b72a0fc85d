/*
 * Adapts the tracker's camera model to the public Camera interface. Pixels, rays and matrices are
 * converted between public value types and Eigen on the way in and out, while the projection
 * itself is left to the shared tracker camera. The two matrix getters are built from that camera's
 * intrinsics on each call, so they describe the linear part only and carry no distortion.
 */
#include "api/camera_impl.hpp"

#include <utility>

namespace vexolan {

Camera::~Camera() = default;

// Only the focal lengths and the principal point are taken from the matrix; a skew entry and the
// bottom row have no effect.
std::unique_ptr<Camera> Camera::buildPinhole(const std::array<std::array<double, 3>, 3> &intrinsicMatrix, int width,
    int height) {
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = intrinsicMatrix[0][0];
    intrinsics.focalLengthY = intrinsicMatrix[1][1];
    intrinsics.principalPointX = intrinsicMatrix[0][2];
    intrinsics.principalPointY = intrinsicMatrix[1][2];
    intrinsics.model = 0;
    return std::make_unique<api::CameraImpl>(tracker::Camera::build(intrinsics, width, height));
}

} // namespace vexolan

namespace api {

CameraImpl::CameraImpl(std::shared_ptr<const tracker::Camera> camera) : camera(std::move(camera)) {}

bool CameraImpl::pixelToRay(const vexolan::PixelCoordinates &pixel, vexolan::Vector3d &ray) const {
    Eigen::Vector3d r;
    // The ray is written whatever the result, so callers must test the return value before using
    // it.
    const bool valid = camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), r);
    ray = {r.x(), r.y(), r.z()};
    return valid;
}

bool CameraImpl::rayToPixel(const vexolan::Vector3d &ray, vexolan::PixelCoordinates &pixel) const {
    Eigen::Vector2d p;
    const bool valid = camera->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), p);
    pixel = {static_cast<float>(p.x()), static_cast<float>(p.y())};
    return valid;
}

std::array<std::array<double, 3>, 3> CameraImpl::getIntrinsicMatrix() const {
    const tracker::CameraIntrinsics intrinsics = camera->getIntrinsics();
    return {{{intrinsics.focalLengthX, 0, intrinsics.principalPointX},
        {0, intrinsics.focalLengthY, intrinsics.principalPointY},
        {0, 0, 1}}};
}

// Needs a non-zero image size and nearPlane different from farPlane, as both are divided by.
// Example for the depth row with near 1 and far 3: the entries are 2 and -3, so depth 1 gives (2 -
// 3) / 1 = -1 and depth 3 gives (6 - 3) / 3 = 1.
std::array<std::array<double, 4>, 4> CameraImpl::getProjectionMatrixOpenGL(double nearPlane, double farPlane) const {
    const tracker::CameraIntrinsics intrinsics = camera->getIntrinsics();
    const double fx = intrinsics.focalLengthX, fy = intrinsics.focalLengthY;
    const double cx = intrinsics.principalPointX, cy = intrinsics.principalPointY;
    int width = 0, height = 0;
    camera->getImageSize(width, height);
    const double w = width, h = height, n = nearPlane, f = farPlane;
    // Image columns map to [-1, 1] left to right, rows to [1, -1] top to bottom; the
    // clip w is the depth, which runs from -1 at the near plane to +1 at the far one.
    return {{{2 * fx / w, 0, 2 * cx / w - 1, 0},
        {0, -2 * fy / h, 1 - 2 * cy / h, 0},
        {0, 0, (n + f) / (f - n), -2 * f * n / (f - n)},
        {0, 0, 1, 0}}};
}

} // namespace api
