#ifndef VEXOLAN_TEST_RECONSTRUCTION_TEXTURED_ROOM_HPP
#define VEXOLAN_TEST_RECONSTRUCTION_TEXTURED_ROOM_HPP

// The room's key frames with coloured clouds and, as colour frame, the image rendered from the
// primary camera's pose, as a textured reconstruction receives them.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "slam/public_frames.hpp"
#include "test/reconstruction/room_key_frames.hpp"
#include "tools/synthetic/renderer.hpp"
#include "tracker/camera.hpp"
#include "vexolan/bitmap.hpp"
#include "vexolan/mapping.hpp"

namespace reconstruction_test {

class TexturedRoom {
public:
    // The image size and focal length of the room's key frames.
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 480;
    static constexpr double FOCAL = 400;

    TexturedRoom()
        : trackerCamera(tracker::Camera::build(intrinsics(), WIDTH, HEIGHT)), renderer(views.room, *trackerCamera) {}

    // Key frames 1 .. count of about `points` points each; from index `firstWithoutImage` on
    // (when not negative) without colour frame.
    std::vector<vexolan::mapping::KeyFrame> keyFrames(int count, int points, int firstWithoutImage = -1) const {
        std::vector<vexolan::mapping::KeyFrame> list = views.keyFrames(count, points, true);
        for (int k = 0; k < count; ++k) {
            if (firstWithoutImage >= 0 && k >= firstWithoutImage) continue;
            vexolan::mapping::KeyFrame &keyFrame = list[static_cast<std::size_t>(k)];
            auto frameSet = std::make_shared<slam::FrameSetWrapper>(
                dynamic_cast<const slam::FrameSetWrapper &>(*keyFrame.frameSet));
            auto rgbFrame = std::make_shared<vexolan::mapping::Frame>(*frameSet->primaryFrame);
            auto image = vexolan::Bitmap::create(WIDTH, HEIGHT, vexolan::ColorFormat::GRAY);
            cv::Mat pixels = image->asOpenCV();
            renderer.render(RoomKeyFrames::cameraToWorld(k, count), pixels);
            rgbFrame->image = std::move(image);
            frameSet->rgbFrame = rgbFrame;
            keyFrame.frameSet = frameSet;
        }
        return list;
    }

    // The unit normal, into the room, of the room face nearest to p, and that face's distance.
    Eigen::Vector3d faceNormalNear(const Eigen::Vector3d &p, double &distance) const {
        const std::vector<synthetic::RoomPlane> &planes = views.room.planes();
        Eigen::Vector3d normal = Eigen::Vector3d::Zero();
        distance = INFINITY;
        for (const synthetic::RoomPlane &plane : planes) {
            const double d = std::abs((p - plane.origin).dot(plane.normal));
            if (d < distance) {
                distance = d;
                normal = plane.normal;
            }
        }
        return normal;
    }

    // The room's intensity at the face point nearest to p, and that face's distance.
    double intensityNear(const Eigen::Vector3d &p, double &distance) const {
        const std::vector<synthetic::RoomPlane> &planes = views.room.planes();
        std::size_t nearest = 0;
        distance = INFINITY;
        for (std::size_t i = 0; i < planes.size(); ++i) {
            const double d = std::abs((p - planes[i].origin).dot(planes[i].normal));
            if (d < distance) {
                distance = d;
                nearest = i;
            }
        }
        const synthetic::RoomPlane &plane = planes[nearest];
        return views.room.intensity(static_cast<int>(nearest), p - (p - plane.origin).dot(plane.normal) * plane.normal);
    }

private:
    static tracker::CameraIntrinsics intrinsics() {
        tracker::CameraIntrinsics k;
        k.focalLengthX = k.focalLengthY = FOCAL;
        k.principalPointX = WIDTH / 2.0;
        k.principalPointY = HEIGHT / 2.0;
        return k;
    }

    RoomKeyFrames views;
    std::unique_ptr<tracker::Camera> trackerCamera;
    synthetic::Renderer renderer;
};

} // namespace reconstruction_test

#endif
