#ifndef VEXOLAN_TEST_ODOMETRY_ROOM_SCENE_HPP
#define VEXOLAN_TEST_ODOMETRY_ROOM_SCENE_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "test/odometry/stereo_track_scene.hpp"
#include "tools/synthetic/recording_writer.hpp"
#include "tools/synthetic/rig.hpp"
#include "tools/synthetic/room.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame.hpp"
#include "tracker/track.hpp"
#include "util/lidar_sample.hpp"
#include "util/quaternion_math.hpp"
#include "vexolan/types.hpp"

namespace room_scene {

// How far track points lie from the landmarks their pixels see.
struct TrackPointErrors {
    // Metres, one per point.
    std::vector<double> errors;
    // The largest error of points within 2.5 m of the camera: stereo depth
    // errors grow with the square of the distance, so near points are held tightly.
    double nearWorst = 0;

    double ninetiethPercentile() const {
        std::vector<double> sorted = errors;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0.0 : sorted[sorted.size() * 9 / 10];
    }
};

// The lidar sits 12 cm above the IMU, pitched down and turned about z, so
// that a calibration applied the wrong way round shows.
inline Eigen::Matrix4d lidarToImu() {
    return util::rigidTransform(
        (Eigen::AngleAxisd(0.6, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()))
            .toRotationMatrix(),
        Eigen::Vector3d(0.02, -0.03, 0.12));
}

// Walks a scene's IMU from time 0 to `seconds`: imu(t, sample) at every
// sample and frame(t) after the sample of every frame time.
template <typename Imu, typename Frame>
void walk(StereoTrackScene &scene, double seconds, int imuRate, int frameRate, Imu imu, Frame frame) {
    const int samples = static_cast<int>(seconds * imuRate);
    for (int j = 0; j <= samples; ++j) {
        const double t = static_cast<double>(j) / imuRate;
        imu(t, scene.imu(t));
        if (j % (imuRate / frameRate) == 0) frame(t);
    }
}

// What a lidar and a visual positioning service see of the recording room
// (the stereo track scene's own, seed 1) from the scene's rig at its true poses.
class RoomViews {
public:
    // The scene must outlive the views.
    explicit RoomViews(const StereoTrackScene &scene) : scene(scene) {}

    const synthetic::Room &room() const { return recordingRoom; }

    Eigen::Matrix4d trueCameraToWorld(double t) const {
        const synthetic::MotionState state = scene.trajectory().at(t);
        return synthetic::cameraToWorld(scene.rig()[0], state.imuToWorld, state.position);
    }

    // A one-row scan of 1500 returns over [t - 0.1, t - 0.002] by a lidar
    // mounted at lidarToImu(), at its true pose for each return.
    std::shared_ptr<util::LidarSample> scan(double t) const {
        const Eigen::Matrix4d mount = lidarToImu();
        auto sample = std::make_shared<util::LidarSample>();
        sample->model = 0;
        sample->time = t - 0.1;
        sample->lastPointTime = t - 0.002;
        for (int i = 0; i < 1500; ++i) {
            const double pointTime = t - 0.1 + 0.098 * i / 1499.0;
            const synthetic::MotionState state = scene.trajectory().at(pointTime);
            const Eigen::Matrix4d lidarToWorld = util::rigidTransform(state.imuToWorld, state.position) * mount;
            const double azimuth = 0.37 * i, elevation = 0.6 * std::sin(0.11 * i);
            const Eigen::Vector3d d(std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth),
                std::sin(elevation));
            int plane = 0;
            Eigen::Vector3d hit;
            if (!recordingRoom.intersect(
                    lidarToWorld.topRightCorner<3, 1>(), lidarToWorld.topLeftCorner<3, 3>() * d, plane, hit))
                continue;
            const Eigen::Vector3d p = (lidarToWorld.inverse() * hit.homogeneous()).head<3>();
            util::LidarSample::Point point;
            point.x = static_cast<float>(p.x());
            point.y = static_cast<float>(p.y());
            point.z = static_cast<float>(p.z());
            point.time = pointTime;
            sample->points.push_back(point);
        }
        return sample;
    }

    // Distance from a world point to the nearest face of the room.
    double faceDistance(const Eigen::Vector3d &p) const {
        double nearest = 1e9;
        for (const synthetic::RoomPlane &plane : recordingRoom.planes())
            nearest = std::min(nearest, std::abs(plane.normal.dot(p - plane.origin)));
        return nearest;
    }

    // The largest face distance of a cloud in the first camera's coordinates,
    // put in the room with the camera's true pose at t.
    double worstFaceDistance(const std::vector<Eigen::Vector3f> &cameraPoints, double t) const {
        const Eigen::Matrix4d cameraToWorld = trueCameraToWorld(t);
        double worst = 0;
        for (const Eigen::Vector3f &p : cameraPoints)
            worst = std::max(worst, faceDistance((cameraToWorld * p.cast<double>().homogeneous()).head<3>()));
        return worst;
    }

    // Where the first camera's true ray through a pixel at t meets the room.
    bool landmark(double t, const Eigen::Vector2d &pixel, Eigen::Vector3d &point) const {
        const Eigen::Matrix4d cameraToWorld = trueCameraToWorld(t);
        Eigen::Vector3d ray;
        int plane = 0;
        return scene.rig()[0].model->pixelToRay(pixel, ray) &&
               recordingRoom.intersect(
                   cameraToWorld.topRightCorner<3, 1>(), cameraToWorld.topLeftCorner<3, 3>() * ray, plane, point);
    }

    // A point of the filter's world, where the filter puts the IMU at t, moved
    // into the room by the true IMU pose at t.
    Eigen::Vector3d filterToRoom(const Eigen::Vector3d &point, const Eigen::Matrix3d &filterImuToWorld,
        const Eigen::Vector3d &filterPosition, double t) const {
        const synthetic::MotionState truth = scene.trajectory().at(t);
        return truth.imuToWorld * (filterImuToWorld.transpose() * (point - filterPosition)) + truth.position;
    }

    // Adds the error of a track point of the filter's world, seen at a pixel
    // of the first camera at t, against where that pixel's true ray meets the
    // room; false when it meets none.
    bool addTrackPointError(TrackPointErrors &out, double t, const Eigen::Vector2d &pixel,
        const Eigen::Vector3d &point, const Eigen::Matrix3d &filterImuToWorld,
        const Eigen::Vector3d &filterPosition) const {
        Eigen::Vector3d seen;
        if (!landmark(t, pixel, seen)) return false;
        out.errors.push_back((filterToRoom(point, filterImuToWorld, filterPosition, t) - seen).norm());
        if ((seen - trueCameraToWorld(t).topRightCorner<3, 1>()).norm() < 2.5)
            out.nearWorst = std::max(out.nearWorst, out.errors.back());
        return true;
    }

    // VPS matches of room points seen by the first camera at its true pose at
    // t, on a grid of 6 x 5 pixels, their world points moved by `shift`.
    std::vector<vexolan::CameraRayTo3DMatch> vpsMatches(
        double t, const Eigen::Vector3d &shift = Eigen::Vector3d::Zero()) const {
        const synthetic::RigCamera &camera = scene.rig()[0];
        std::vector<vexolan::CameraRayTo3DMatch> matches;
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 5; ++j) {
                Eigen::Vector3d ray, point;
                const Eigen::Vector2d pixel(camera.width * (i + 0.5) / 6.0, camera.height * (j + 0.5) / 5.0);
                if (!camera.model->pixelToRay(pixel, ray) || !landmark(t, pixel, point)) continue;
                point += shift;
                matches.push_back({{ray.x(), ray.y(), ray.z()}, {point.x(), point.y(), point.z()}});
            }
        }
        return matches;
    }

private:
    const StereoTrackScene &scene;
    synthetic::Room recordingRoom = synthetic::createRecordingRoom(1);
};

// The frame number and time of every frame the back end saw, the clouds it
// published and the pose of every output it made, delivered or not.
struct CloudSink : odometry::DebugSink {
    struct Cloud {
        int frameNumber;
        std::vector<Eigen::Vector3f> positions;
        int flag;
    };
    void reportFrame(double t, const odometry::VioAdapter &, const tracker::FrameSet &frameSet) override {
        frameTimes[frameSet.frameNumber] = t;
    }
    void addPointCloud(int frameNumber, const std::vector<Eigen::Vector3f> &positions, const util::ColorArray *,
        int flag) override {
        clouds.push_back({frameNumber, positions, flag});
    }
    void reportOutputPose(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &) override {
        poses.emplace_back(t, position);
    }
    // With the tracker's publishing on: the first camera's pixel of every
    // track it saw, by frame number and track id.
    void publishTracks(const std::vector<tracker::Track> &tracks) override {
        for (const tracker::Track &track : tracks) {
            if (!tracker::isValid(track.status[0])) continue;
            trackPixels[{track.frameNumber, track.id}] = Eigen::Vector2d(track.point[0].x, track.point[0].y);
        }
    }
    // The frame number of the frame at time t, or -1.
    int frameAt(double t) const {
        for (const auto &[frameNumber, time] : frameTimes) {
            if (time == t) return frameNumber;
        }
        return -1;
    }
    std::map<int, double> frameTimes;
    std::map<std::pair<int, int>, Eigen::Vector2d> trackPixels;
    std::vector<Cloud> clouds;
    // Time and position of every output.
    std::vector<std::pair<double, Eigen::Vector3d>> poses;
};

} // namespace room_scene

#endif
