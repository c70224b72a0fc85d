/*
 * Casts each pixel's ray against the six faces of an axis-aligned box and looks up the texture
 * where it lands. The constructor files the faces by axis and side and stores one camera-space ray
 * per pixel. For each frame, render divides the rows among threads, and renderRows only reads that
 * stored state, in single precision. Both the constructor and renderRows compute the face index,
 * so their numbering must stay the same.
 */
#include "tools/synthetic/renderer.hpp"

#include "util/error.hpp"

#include <cmath>
#include <limits>
#include <thread>

namespace synthetic {
namespace {

// Index of the world axis that a unit axis vector runs along, -1 for none.
int axisOf(const Eigen::Vector3d &direction) {
    // In a unit vector, one component this close to 1 or -1 leaves the others practically zero, so
    // a single match settles the axis. The sign is ignored here.
    for (int a = 0; a < 3; ++a) {
        if (std::abs(std::abs(direction[a]) - 1) < 1e-12) return a;
    }
    return -1;
}

} // namespace

Renderer::Renderer(const Room &room, const tracker::Camera &camera) {
    lower = room.minCorner().cast<float>();
    upper = room.maxCorner().cast<float>();
    VEXOLAN_CHECK(room.planes().size() == 6, 9101);
    for (const RoomPlane &plane : room.planes()) {
        const int axis = axisOf(plane.normal);
        const int u = axisOf(plane.uAxis);
        const int v = axisOf(plane.vAxis);
        // The texture axes of every face point along increasing world coordinates.
        VEXOLAN_CHECK(axis >= 0 && u >= 0 && v >= 0 && plane.uAxis[u] > 0 && plane.vAxis[v] > 0, 9102);
        // Normals point inward, so a negative one marks the upper bound: the ceiling's (0, 0, -1)
        // gives 2 * 2 + 1 = 5.
        Face &face = faces[2 * axis + (plane.normal[axis] < 0 ? 1 : 0)];
        face.uCoordinate = u;
        face.vCoordinate = v;
        face.uOrigin = static_cast<float>(plane.origin[u]);
        face.vOrigin = static_cast<float>(plane.origin[v]);
        face.texture = &plane.texture;
    }
    camera.getImageSize(width, height);
    rays.resize(static_cast<std::size_t>(width) * height);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Eigen::Vector3d ray;
            const bool valid = camera.pixelToRay(Eigen::Vector2d(x, y), ray) && ray.allFinite();
            rays[static_cast<std::size_t>(y) * width + x] = valid ? ray.cast<float>() : Eigen::Vector3f(nan, nan, nan);
        }
    }
}

void Renderer::render(const Eigen::Matrix4d &cameraToWorld, cv::Mat &image, int threads) const {
    image.create(height, width, CV_8U);
    if (threads <= 1) {
        renderRows(cameraToWorld, image, 0, height);
        return;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // Multiplying before dividing makes each range end where the next begins, so no row is
        // missed or drawn twice: 480 rows on 7 threads split at 0, 68, 137 and so on.
        const int first = height * i / threads;
        const int end = height * (i + 1) / threads;
        // The bounds are copied because they end with this iteration; the references stay valid
        // because every worker is joined before returning.
        workers.emplace_back([&, first, end] { renderRows(cameraToWorld, image, first, end); });
    }
    for (std::thread &worker : workers) worker.join();
}

void Renderer::renderRows(const Eigen::Matrix4d &cameraToWorld, cv::Mat &image, int firstRow, int endRow) const {
    const Eigen::Matrix3f rotation = cameraToWorld.topLeftCorner<3, 3>().cast<float>();
    const Eigen::Vector3f origin = cameraToWorld.topRightCorner<3, 1>().cast<float>();
    const float inverseTexel = static_cast<float>(1.0 / Room::texelSize);
    // Signed distances from the origin to the lower and upper bound of each axis.
    const Eigen::Vector3f toLower = lower - origin;
    const Eigen::Vector3f toUpper = upper - origin;
    const float infinity = std::numeric_limits<float>::infinity();
    for (int y = firstRow; y < endRow; ++y) {
        unsigned char *out = image.ptr<unsigned char>(y);
        const Eigen::Vector3f *rayRow = rays.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const Eigen::Vector3f &cameraRay = rayRow[x];
            if (std::isnan(cameraRay.x())) {
                out[x] = 0;
                continue;
            }
            const Eigen::Vector3f d = rotation * cameraRay;
            // Ray parameter at which each axis reaches the bound it heads for.
            float best = infinity;
            int face = -1;
            for (int a = 0; a < 3; ++a) {
                if (d[a] == 0) continue;
                const bool up = d[a] > 0;
                const float t = (up ? toUpper[a] : toLower[a]) / d[a];
                if (t < best) {
                    best = t;
                    face = 2 * a + (up ? 1 : 0);
                }
            }
            // A negative distance means the camera is already past the bound this ray heads for.
            if (face < 0 || !(best >= 0)) {
                out[x] = 0;
                continue;
            }
            const Face &f = faces[face];
            // Metres from the texture's origin become texels: a hit at 0.5 on a face starting at
            // -3 gives 3.5 / 0.01 = 350.
            const float u = (origin[f.uCoordinate] + best * d[f.uCoordinate] - f.uOrigin) * inverseTexel;
            const float v = (origin[f.vCoordinate] + best * d[f.vCoordinate] - f.vOrigin) * inverseTexel;
            out[x] = static_cast<unsigned char>(sampleTexture(*f.texture, u, v) + 0.5f);
        }
    }
}

} // namespace synthetic
