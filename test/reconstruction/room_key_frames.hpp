#ifndef VEXOLAN_TEST_RECONSTRUCTION_ROOM_KEY_FRAMES_HPP
#define VEXOLAN_TEST_RECONSTRUCTION_ROOM_KEY_FRAMES_HPP

// Key frames of the generator's room as the SLAM mapper hands them to the dense reconstruction:
// a pinhole camera turning around inside the room, each view with the depth cloud of its pixels.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "slam/public_clouds.hpp"
#include "slam/public_frames.hpp"
#include "tools/synthetic/room.hpp"
#include "util/point_cloud.hpp"
#include "vexolan/camera.hpp"
#include "vexolan/mapping.hpp"

namespace reconstruction_test {

struct RoomKeyFrames {
    // The pinhole camera of every view: image size in pixels and focal length in pixels.
    static constexpr int kWidth = 640, kHeight = 480;
    static constexpr double kFocal = 400;

    RoomKeyFrames() : room(Eigen::Vector3d(-2.0, -1.5, 0.0), Eigen::Vector3d(2.0, 1.5, 2.5), 7) {}

    // Camera-to-world of view k of n: the camera at (0.3, -0.2, 1.2) turning around the vertical
    // in n / 2 steps, pitched down and then up at each. Camera axes: x right, y down, z forward.
    static Eigen::Matrix4d cameraToWorld(int k, int n) {
        const double yaw = 2 * M_PI * (k / 2) / std::max(1, n / 2);
        const double pitch = (k % 2 ? 0.55 : -0.55);
        // Forward along world x at yaw 0, image down along world -z.
        Eigen::Matrix3d base;
        base << 0, 0, 1, -1, 0, 0, 0, -1, 0;
        const Eigen::Matrix3d R = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix() * base *
                                  Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()).toRotationMatrix();
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = R;
        m.topRightCorner<3, 1>() = Eigen::Vector3d(0.3, -0.2, 1.2);
        return m;
    }

    // The cloud of a grid of about `points` pixels of the camera.
    vexolan::mapping::KeyFrame keyFrame(std::int64_t id, const Eigen::Matrix4d &cameraToWorld, int points,
        bool colors = false) const {
        const int width = kWidth, height = kHeight;
        const double focal = kFocal;
        const double step = std::sqrt(double(width) * height / points);
        auto cloud = std::make_shared<util::PointCloud>();
        const Eigen::Vector3d centre = cameraToWorld.topRightCorner<3, 1>();
        const Eigen::Matrix3d R = cameraToWorld.topLeftCorner<3, 3>();
        for (double y = step / 2; y < height; y += step) {
            for (double x = step / 2; x < width; x += step) {
                const Eigen::Vector3d ray((x - width / 2.0) / focal, (y - height / 2.0) / focal, 1.0);
                int plane = -1;
                Eigen::Vector3d hit;
                if (!room.intersect(centre, R * ray, plane, hit)) continue;
                cloud->positions.push_back((R.transpose() * (hit - centre)).cast<float>());
                if (colors) {
                    const auto grey = static_cast<std::uint8_t>(std::clamp(room.intensity(plane, hit), 1.0, 255.0));
                    cloud->colors.addRgb(grey, grey, grey);
                }
            }
        }
        vexolan::mapping::KeyFrame keyFrame;
        keyFrame.id = id;
        auto frameSet = std::make_shared<slam::FrameSetWrapper>(nullptr);
        auto frame = std::make_shared<vexolan::mapping::Frame>();
        frame->cameraPose.camera = vexolan::Camera::buildPinhole(
            {{{focal, 0, width / 2.0}, {0, focal, height / 2.0}, {0, 0, 1}}}, width, height);
        std::array<std::array<double, 4>, 4> rows;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) rows[r][c] = cameraToWorld(r, c);
        }
        frame->cameraPose.pose = vexolan::Pose::fromMatrix(double(id), rows);
        frameSet->primaryFrame = frame;
        keyFrame.frameSet = frameSet;
        keyFrame.pointCloud = std::make_shared<slam::PointCloudWrapper>(cloud);
        return keyFrame;
    }

    std::vector<vexolan::mapping::KeyFrame> keyFrames(int count, int points, bool colors = false) const {
        std::vector<vexolan::mapping::KeyFrame> list;
        for (int k = 0; k < count; ++k) list.push_back(keyFrame(k + 1, cameraToWorld(k, count), points, colors));
        return list;
    }

    // Distance of a point from the nearest face of the room.
    double distanceToFaces(const Eigen::Vector3d &p) const {
        const Eigen::Vector3d lower = room.minCorner(), upper = room.maxCorner();
        const Eigen::Vector3d outside = (lower - p).cwiseMax(p - upper).cwiseMax(0.0);
        if (outside.squaredNorm() > 0) return outside.norm();
        return std::min((p - lower).minCoeff(), (upper - p).minCoeff());
    }

    synthetic::Room room;
};

} // namespace reconstruction_test

#endif
