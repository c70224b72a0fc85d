/*
 * Draws random points on the room's faces and keeps those that a camera sees. Each candidate is
 * picked by face area, projected into the image, held against the border and finally checked with
 * a ray from the camera, cheapest rejections first. The draws come from the caller's random
 * source, so rejected candidates advance it too.
 */
#include "tools/synthetic/landmarks.hpp"

namespace synthetic {

bool projectToPixel(const tracker::Camera &camera, const Eigen::Matrix4d &cameraToWorld,
    const Eigen::Vector3d &point, Eigen::Vector2d &pixel) {
    const Eigen::Matrix3d worldToCameraRotation = cameraToWorld.topLeftCorner<3, 3>().transpose();
    const Eigen::Vector3d inCamera = worldToCameraRotation * (point - cameraToWorld.topRightCorner<3, 1>());
    // Written as a negated comparison so that a NaN depth is rejected as well.
    if (!(inCamera.z() > 0) || !camera.rayToPixel(inCamera, pixel)) return false;
    return camera.isValidPixel(pixel);
}

std::vector<Landmark> sampleVisibleLandmarks(const Room &room, const tracker::Camera &camera,
    const Eigen::Matrix4d &cameraToWorld, int count, double border, RandomSource &random) {
    int width = 0, height = 0;
    camera.getImageSize(width, height);
    // Face areas, so that every square metre of the room is equally likely.
    const std::vector<RoomPlane> &planes = room.planes();
    std::vector<double> areas;
    double totalArea = 0;
    for (const RoomPlane &plane : planes) {
        const double area = plane.uExtent * plane.vExtent;
        areas.push_back(area);
        totalArea += area;
    }
    const Eigen::Vector3d origin = cameraToWorld.topRightCorner<3, 1>();
    std::vector<Landmark> landmarks;
    for (long tries = 0; static_cast<int>(landmarks.size()) < count && tries < 200L * count; ++tries) {
        // Walks the faces, subtracting areas until the rest fits. With areas 48, 24 and 18, a pick
        // of 60 leaves 12 after the first face and lands on the second. The index bound keeps a
        // pick that rounding leaves too large on the last face.
        double pick = random.uniform(0, totalArea);
        int index = 0;
        while (index + 1 < static_cast<int>(planes.size()) && pick >= areas[index]) pick -= areas[index++];
        const RoomPlane &plane = planes[index];
        Landmark landmark;
        landmark.plane = index;
        landmark.point = plane.origin + random.uniform(0, plane.uExtent) * plane.uAxis +
            random.uniform(0, plane.vExtent) * plane.vAxis;
        if (!projectToPixel(camera, cameraToWorld, landmark.point, landmark.pixel)) continue;
        // Pixel centres are integers, so the last column is width - 1: a width of 640 and a border
        // of 10 keep x from 10 to 629.
        if (landmark.pixel.x() < border || landmark.pixel.y() < border || landmark.pixel.x() > width - 1 - border ||
            landmark.pixel.y() > height - 1 - border) {
            continue;
        }
        // The room is convex, so a point in view is hidden only when it is not
        // the first surface along its ray, which happens only at face edges.
        int firstPlane = -1;
        Eigen::Vector3d firstPoint;
        if (!room.intersect(origin, landmark.point - origin, firstPlane, firstPoint) || firstPlane != index) continue;
        landmarks.push_back(landmark);
    }
    return landmarks;
}

} // namespace synthetic
