/*
 * Predicts where image points of one frame appear in another by giving each a 3D position and
 * projecting it into the target camera. While tracking, that position comes from the adapter's
 * track or, failing that, from the pixel's ray at a fixed depth. Before tracking, only the camera
 * extrinsics can relate two frames. The output runs parallel to the input points.
 */
#include "odometry/feature_prediction.hpp"

#include <Eigen/Core>

#include "odometry/vio_adapter.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "util/checked_access.hpp"
#include "util/parameters.hpp"

namespace odometry {

void predictFeatures(const VioAdapter &adapter, const Parameters &parameters, const std::vector<cv::Point2f> &points,
    const std::vector<int> &trackIds, const tracker::Frame &fromFrame, const tracker::Frame &toFrame,
    int fromPrevious, int toPrevious, std::vector<cv::Point2f> &predicted) {
    // Cleared before points is read, so the two must not be the same vector.
    predicted.clear();
    const Eigen::Matrix4d fromMatrix = fromFrame.getCameraMatrix();
    const Eigen::Matrix4d toMatrix = toFrame.getCameraMatrix();
    const double depth = parameters.tracker.predictionDepth;
    const tracker::Camera &fromCamera = *fromFrame.camera;
    const tracker::Camera &toCamera = *toFrame.camera;

    const auto project = [&](const Eigen::Matrix4d &toCameraMatrix, const Eigen::Vector3d &point, cv::Point2f &out) {
        const Eigen::Vector3d inCamera = (toCameraMatrix * point.homogeneous()).head<3>();
        Eigen::Vector2d pixel;
        // On failure out keeps the input pixel it was initialised with, so a point that cannot be
        // projected is predicted not to move.
        if (!toCamera.rayToPixel(inCamera, pixel)) return;
        out = cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
    };

    if (!adapter.isTracking()) {
        // Without tracking there is no motion estimate to link different times, so the points are
        // returned unmoved.
        if (fromPrevious != 0 || toPrevious != 0) {
            predicted = points;
            return;
        }
        // Two cameras of one frame set: only the extrinsics relate them.
        const Eigen::Matrix4d fromToTo = toMatrix * fromMatrix.inverse();
        for (const cv::Point2f &point : points) {
            cv::Point2f &out = predicted.emplace_back(point);
            Eigen::Vector3d ray;
            if (!fromCamera.pixelToRay(Eigen::Vector2d(point.x, point.y), ray)) continue;
            project(fromToTo, depth * ray, out);
        }
        return;
    }

    const Eigen::Matrix4d cameraToWorld =
        fromPrevious ? adapter.getPreviousCameraToWorld(fromMatrix) : adapter.getCameraToWorld(fromMatrix);
    const Eigen::Matrix4d worldToCamera =
        toPrevious ? adapter.getPreviousWorldToCamera(toMatrix) : adapter.getWorldToCamera(toMatrix);
    const bool triangulate = !parameters.tracker.useStereo;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const cv::Point2f &point = points[i];
        cv::Point2f &out = predicted.emplace_back(point);
        Eigen::Vector3d world;
        // Track ids are read only while tracking, through a checked access, and there must then be
        // one for each point.
        if (!adapter.getTrackPosition(util::at(trackIds, i), triangulate, depth, -1, -1, world)) {
            Eigen::Vector3d ray;
            if (!fromCamera.pixelToRay(Eigen::Vector2d(point.x, point.y), ray)) continue;
            world = (cameraToWorld * (depth * ray).homogeneous()).head<3>();
        }
        project(worldToCamera, world, out);
    }
}

} // namespace odometry
