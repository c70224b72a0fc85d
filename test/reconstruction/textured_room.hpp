#ifndef VEXOLAN_TEST_RECONSTRUCTION_TEXTURED_ROOM_HPP
#define VEXOLAN_TEST_RECONSTRUCTION_TEXTURED_ROOM_HPP

// Key frames of the generator's room with colour images, as the SLAM mapper hands them to a
// textured reconstruction: a 640x480 pinhole camera turning around inside the room, each view with
// the coloured depth cloud of a grid of its pixels and its rendered image as the colour frame.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "slam/public_clouds.hpp"
#include "slam/public_frames.hpp"
#include "tools/synthetic/renderer.hpp"
#include "tools/synthetic/room.hpp"
#include "tracker/camera.hpp"
#include "util/point_cloud.hpp"
#include "vexolan/bitmap.hpp"
#include "vexolan/camera.hpp"
#include "vexolan/mapping.hpp"

namespace reconstruction_test {

class TexturedRoom {
public:
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 480;
    static constexpr double FOCAL = 400;

    TexturedRoom()
        : room(Eigen::Vector3d(-2.0, -1.5, 0.0), Eigen::Vector3d(2.0, 1.5, 2.5), 7),
          trackerCamera(tracker::Camera::build(intrinsics(), WIDTH, HEIGHT)), renderer(room, *trackerCamera),
          camera(vexolan::Camera::buildPinhole({{{FOCAL, 0, WIDTH / 2.0}, {0, FOCAL, HEIGHT / 2.0}, {0, 0, 1}}},
                                               WIDTH, HEIGHT)) {}

    // Camera-to-world of view k of n: the camera at (0.3, -0.2, 1.2) turning around the vertical
    // in n / 2 steps, pitched down and then up at each. Camera axes: x right, y down, z forward.
    static Eigen::Matrix4d cameraToWorld(int k, int n) {
        const double yaw = 2 * M_PI * (k / 2) / std::max(1, n / 2);
        const double pitch = (k % 2 ? 0.55 : -0.55);
        Eigen::Matrix3d base;
        base << 0, 0, 1, -1, 0, 0, 0, -1, 0;
        const Eigen::Matrix3d r = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() * base *
                                  Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()).toRotationMatrix();
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = r;
        m.topRightCorner<3, 1>() = Eigen::Vector3d(0.3, -0.2, 1.2);
        return m;
    }

    // A key frame whose cloud holds about `points` pixels; without `withImage` it has no colour frame.
    vexolan::mapping::KeyFrame keyFrame(std::int64_t id, const Eigen::Matrix4d &cameraToWorld, int points,
                                        bool withImage = true) const {
        const double step = std::sqrt(double(WIDTH) * HEIGHT / points);
        auto cloud = std::make_shared<util::PointCloud>();
        const Eigen::Vector3d centre = cameraToWorld.topRightCorner<3, 1>();
        const Eigen::Matrix3d r = cameraToWorld.topLeftCorner<3, 3>();
        for (double y = step / 2; y < HEIGHT; y += step) {
            for (double x = step / 2; x < WIDTH; x += step) {
                const Eigen::Vector3d ray((x - WIDTH / 2.0) / FOCAL, (y - HEIGHT / 2.0) / FOCAL, 1.0);
                int plane = -1;
                Eigen::Vector3d hit;
                if (!room.intersect(centre, r * ray, plane, hit)) continue;
                cloud->positions.push_back((r.transpose() * (hit - centre)).cast<float>());
                const auto grey = static_cast<std::uint8_t>(std::clamp(room.intensity(plane, hit), 1.0, 255.0));
                cloud->colors.addRgb(grey, grey, grey);
            }
        }
        auto frameSet = std::make_shared<slam::FrameSetWrapper>(nullptr);
        auto frame = std::make_shared<vexolan::mapping::Frame>();
        frame->cameraPose.camera = camera;
        std::array<std::array<double, 4>, 4> rows;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) rows[i][j] = cameraToWorld(i, j);
        }
        frame->cameraPose.pose = vexolan::Pose::fromMatrix(double(id), rows);
        frameSet->primaryFrame = frame;
        if (withImage) {
            auto rgbFrame = std::make_shared<vexolan::mapping::Frame>(*frame);
            auto image = vexolan::Bitmap::create(WIDTH, HEIGHT, vexolan::ColorFormat::GRAY);
            cv::Mat pixels = image->asOpenCV();
            renderer.render(cameraToWorld, pixels);
            rgbFrame->image = std::move(image);
            frameSet->rgbFrame = rgbFrame;
        }
        vexolan::mapping::KeyFrame keyFrame;
        keyFrame.id = id;
        keyFrame.frameSet = frameSet;
        keyFrame.pointCloud = std::make_shared<slam::PointCloudWrapper>(cloud);
        return keyFrame;
    }

    // Key frames 1 .. count; from index `firstWithoutImage` on (when not negative) without colour frame.
    std::vector<vexolan::mapping::KeyFrame> keyFrames(int count, int points, int firstWithoutImage = -1) const {
        std::vector<vexolan::mapping::KeyFrame> list;
        for (int k = 0; k < count; ++k) {
            const bool withImage = firstWithoutImage < 0 || k < firstWithoutImage;
            list.push_back(keyFrame(k + 1, cameraToWorld(k, count), points, withImage));
        }
        return list;
    }

    // The room's intensity at the face point nearest to p, and that face's distance.
    double intensityNear(const Eigen::Vector3d &p, double &distance) const {
        int nearest = 0;
        distance = INFINITY;
        for (int i = 0; i < static_cast<int>(room.planes().size()); ++i) {
            const synthetic::RoomPlane &plane = room.planes()[static_cast<std::size_t>(i)];
            const double d = std::abs((p - plane.origin).dot(plane.normal));
            if (d < distance) {
                distance = d;
                nearest = i;
            }
        }
        const synthetic::RoomPlane &plane = room.planes()[static_cast<std::size_t>(nearest)];
        return room.intensity(nearest, p - (p - plane.origin).dot(plane.normal) * plane.normal);
    }

    synthetic::Room room;

private:
    static tracker::CameraIntrinsics intrinsics() {
        tracker::CameraIntrinsics k;
        k.focalLengthX = k.focalLengthY = FOCAL;
        k.principalPointX = WIDTH / 2.0;
        k.principalPointY = HEIGHT / 2.0;
        return k;
    }

    std::unique_ptr<tracker::Camera> trackerCamera;
    synthetic::Renderer renderer;
    std::shared_ptr<const vexolan::Camera> camera;
};

} // namespace reconstruction_test

#endif
