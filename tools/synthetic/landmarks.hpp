#ifndef VEXOLAN_TOOLS_SYNTHETIC_LANDMARKS_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_LANDMARKS_HPP

#include "tools/synthetic/random.hpp"
#include "tools/synthetic/room.hpp"
#include "tracker/camera.hpp"

#include <Eigen/Core>

#include <vector>

namespace synthetic {

// A point on a face of the room and where a camera sees it.
struct Landmark {
    // World coordinates, metres.
    Eigen::Vector3d point;
    // Index of the face it lies on.
    int plane = -1;
    // Pixel of its projection (integer values at pixel centres).
    Eigen::Vector2d pixel;
};

// Projects a world point into the camera at `cameraToWorld`; false when it is
// behind the camera, outside the lens model's domain or outside the image.
bool projectToPixel(const tracker::Camera &camera, const Eigen::Matrix4d &cameraToWorld,
    const Eigen::Vector3d &point, Eigen::Vector2d &pixel);

// Up to `count` points drawn uniformly over the room's faces that the camera
// at `cameraToWorld` sees at least `border` pixels inside its image. Drawing
// stops after 200 tries per requested point, so a camera that sees little of
// the room yields fewer.
std::vector<Landmark> sampleVisibleLandmarks(const Room &room, const tracker::Camera &camera,
    const Eigen::Matrix4d &cameraToWorld, int count, double border, RandomSource &random);

} // namespace synthetic

#endif
