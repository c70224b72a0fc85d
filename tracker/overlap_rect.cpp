/*
 * Maps pixels from one camera's image into another's and, from four such mappings, bounds the
 * region both cameras see. computeOverlapRect sends the midpoints of frame A's edges through
 * projectPixelToFrame, which turns a pixel into a ray, carries it through the IMU frame into B's
 * camera and projects it there. A midpoint that misses B's image leaves its side of the rectangle
 * at B's border.
 */
#include "tracker/overlap_rect.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <limits>

#include "tracker/camera.hpp"
#include "tracker/frame.hpp"

namespace tracker {

bool projectPixelToFrame(const Eigen::Vector2d &pixel, Eigen::Vector2d &out, const Frame &frameA,
    const Frame &frameB, float depth) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    out = Eigen::Vector2d(INF, INF);
    // Without a lens model nothing can be projected, so the pair shows no overlap.
    if (!frameA.camera || !frameB.camera) return false;
    // The result of pixelToRay is not looked at: a model that fails without writing the ray leaves
    // these NaNs, which the finiteness test catches.
    Eigen::Vector3d ray = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    frameA.camera->pixelToRay(pixel, ray);
    if (!ray.allFinite()) return false;
    const Eigen::Matrix4d imuToA = frameA.getCameraMatrix();
    const Eigen::Matrix4d imuToB = frameB.getCameraMatrix();
    Eigen::Vector3d inB;
    if (depth < 0) {
        inB = imuToB.topLeftCorner<3, 3>() * imuToA.topLeftCorner<3, 3>().inverse() * ray;
    } else {
        const Eigen::Matrix4d aToB = imuToB * imuToA.inverse();
        inB = (aToB * (static_cast<double>(depth) * ray).homogeneous()).head<3>();
    }
    // If this call writes nothing, out keeps its infinities, which fail the upper bounds below.
    frameB.camera->rayToPixel(inB, out);
    return out.x() >= 0 && out.x() < static_cast<double>(frameB.getImageWidth()) && out.y() >= 0 &&
        out.y() < static_cast<double>(frameB.getImageHeight());
}

bool computeOverlapRect(std::size_t camera, std::size_t otherCamera, const Frame &frameA, const Frame &frameB,
    OverlapRect &out, float depth) {
    const int widthA = frameA.getImageWidth();
    const int heightA = frameA.getImageHeight();
    out = {camera, otherCamera, 0, 0, static_cast<float>(frameB.getImageWidth()),
        static_cast<float>(frameB.getImageHeight())};
    bool found = false;
    Eigen::Vector2d projected;
    if (projectPixelToFrame(Eigen::Vector2d(0, heightA / 2), projected, frameA, frameB, depth)) {
        out.x0 = static_cast<float>(projected.x());
        found = true;
    }
    // x0 is settled first because the right edge counts only beyond it. With 640x480 images, a
    // left midpoint landing at x = 100 and a right one at x = 740 give 100 to 640.
    if (projectPixelToFrame(Eigen::Vector2d(widthA, heightA / 2), projected, frameA, frameB, depth) &&
        projected.x() > out.x0) {
        out.x1 = static_cast<float>(projected.x());
        found = true;
    }
    if (projectPixelToFrame(Eigen::Vector2d(widthA / 2, 0), projected, frameA, frameB, depth)) {
        out.y0 = static_cast<float>(projected.y());
        found = true;
    }
    if (projectPixelToFrame(Eigen::Vector2d(widthA / 2, heightA), projected, frameA, frameB, depth) &&
        projected.y() > out.y0) {
        out.y1 = static_cast<float>(projected.y());
        found = true;
    }
    return found;
}

} // namespace tracker
