#ifndef VEXOLAN_TOOLS_SYNTHETIC_RENDERER_HPP
#define VEXOLAN_TOOLS_SYNTHETIC_RENDERER_HPP

#include "tools/synthetic/room.hpp"
#include "tracker/camera.hpp"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace synthetic {

// Renders grey images of a room through one camera model by casting the ray
// of every pixel centre. The rays are computed once through the lens model;
// each frame only rotates them, so any lens costs the same per frame.
class Renderer {
public:
    // The room must outlive the renderer.
    Renderer(const Room &room, const tracker::Camera &camera);

    // Renders the view from `cameraToWorld` into an 8-bit image of the
    // camera's size, splitting the rows over `threads` threads. Pixels whose
    // lens model gives no ray are black.
    void render(const Eigen::Matrix4d &cameraToWorld, cv::Mat &image, int threads = 1) const;

private:
    void renderRows(const Eigen::Matrix4d &cameraToWorld, cv::Mat &image, int firstRow, int endRow) const;

    // A face of the box in single precision. Faces are axis-aligned, so a ray
    // leaves the box through the face of the axis whose bound it reaches first.
    struct Face {
        // World coordinates of the texture's columns and rows, and their values at texel 0.
        int uCoordinate, vCoordinate;
        float uOrigin, vOrigin;
        const cv::Mat *texture;
    };

    // Faces by axis and side: [2 a] at the lower bound of axis a, [2 a + 1] at the upper.
    std::array<Face, 6> faces;
    Eigen::Vector3f lower, upper;
    int width = 0, height = 0;
    // Unit ray of each pixel in camera coordinates, row by row; NaN where the lens has none.
    std::vector<Eigen::Vector3f> rays;
};

} // namespace synthetic

#endif
