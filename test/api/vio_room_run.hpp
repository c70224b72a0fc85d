#ifndef VEXOLAN_TEST_API_VIO_ROOM_RUN_HPP
#define VEXOLAN_TEST_API_VIO_ROOM_RUN_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/internal_api.hpp"
#include "api/vio_builder.hpp"
#include "test/api/rig_calibration.hpp"
#include "test/odometry/room_scene.hpp"
#include "test/odometry/stereo_track_scene.hpp"
#include "tools/synthetic/rig.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "tracker/debug_api.hpp"
#include "util/parameters.hpp"
#include "vexolan/input_frame.hpp"
#include "vexolan/output.hpp"
#include "vexolan/vio.hpp"

namespace vio_room {

// The rig's cameras and the lidar as the calibration JSON gives them.
inline std::string calibrationJson(const std::vector<synthetic::RigCamera> &rig, const Eigen::Matrix4d &imuToLidar) {
    nlohmann::json calibration = rig_calibration::cameras(rig);
    calibration["lidars"] =
        nlohmann::json::array({{{"model", "Livox MID-70"}, {"imuToLidar", rig_calibration::rows(imuToLidar)}}});
    return calibration.dump();
}

// A motion played `factor` times faster after `from` seconds: rates scale
// with the factor, accelerations with its square, so IMU samples stay exact.
class SpedUpTrajectory : public synthetic::Trajectory {
public:
    SpedUpTrajectory(std::unique_ptr<synthetic::Trajectory> base, double factor, double from)
        : base(std::move(base)), factor(factor), from(from) {}

    synthetic::MotionState at(double time) const override {
        if (time <= from) return base->at(time);
        synthetic::MotionState state = base->at(from + factor * (time - from));
        state.time = time;
        state.velocity *= factor;
        state.angularVelocity *= factor;
        state.acceleration *= factor * factor;
        state.angularAcceleration *= factor * factor;
        return state;
    }

private:
    std::unique_ptr<synthetic::Trajectory> base;
    double factor;
    double from;
};

// The stereo track scene's hand-held walk through the recording room, after
// two seconds at rest, given to the public engine as pre-tracked stereo
// features at 10 Hz with IMU samples at 200 Hz. The calibration carries the
// mounted lidar of the room's scans; the engine's debug clouds and poses and
// what the test reads of every delivered output are kept.
class VioRoomRun {
public:
    static constexpr int imuRate = 200;
    static constexpr int frameRate = 10;
    static constexpr double restSeconds = 2.0;

    // What the test reads of a delivered output; the outputs themselves are
    // pooled records and are not held.
    struct Delivered {
        double time;
        Eigen::Vector3d position;
        Eigen::Matrix3d imuToWorld;
        std::vector<vexolan::FeaturePoint> points;
    };

    // `yaml` is added to the configuration; the scene draws `trackCount` tracks
    // with `pixelNoise` pixels of noise and plays the walk `speedFactor` times
    // faster once it starts.
    explicit VioRoomRun(
        const std::string &yaml, int trackCount = 60, double speedFactor = 1.0, double pixelNoise = 0.1) {
        StereoTrackScene::Options options;
        options.pixelNoise = pixelNoise;
        options.trackCount = trackCount;
        scene = std::make_unique<StereoTrackScene>(parameters,
            std::make_unique<SpedUpTrajectory>(
                synthetic::createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), restSeconds), speedFactor,
                restSeconds),
            options);
        views = std::make_unique<room_scene::RoomViews>(*scene);
        vexolan::Vio::Builder builder = vexolan::Vio::builder()
                                            .setConfigurationYAML("vioThread: false\n" + yaml)
                                            .setCalibrationJSON(calibrationJson(
                                                scene->rig(), room_scene::lidarToImu().inverse()));
        vio = api::buildVio(builder);
        vio->setOutputCallback([this](std::shared_ptr<const vexolan::VioOutput> output) {
            const vexolan::Quaternion &q = output->pose.orientation;
            const vexolan::Vector3d &p = output->pose.position;
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back({output->pose.time, Eigen::Vector3d(p.x, p.y, p.z),
                Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix(), output->pointCloud});
        });
        vio->connectDebugAPI(hook);
    }

    // The engine delivers outputs to the run's own members until it is gone.
    ~VioRoomRun() { vio.reset(); }

    // Feeds IMU samples up to `seconds` and a frame every 1/frameRate s, its
    // tag the frame's index; perFrame(t) runs after each frame.
    template <typename PerFrame>
    void run(double seconds, PerFrame perFrame) {
        room_scene::walk(
            *scene, seconds, imuRate, frameRate,
            [&](double t, const synthetic::ImuSample &sample) {
                vio->addGyro(t, {sample.gyro.x(), sample.gyro.y(), sample.gyro.z()});
                vio->addAcc(t, {sample.acc.x(), sample.acc.y(), sample.acc.z()});
            },
            [&](double t) {
                addFrame(t);
                perFrame(t);
            });
    }

    // An external pose of the IMU at t, its true pose moved by `offset`.
    void addPose(double t, const Eigen::Vector3d &offset) {
        const synthetic::MotionState truth = scene->trajectory().at(t);
        const Eigen::Quaterniond q(truth.imuToWorld);
        vexolan::Pose pose;
        pose.time = t;
        const Eigen::Vector3d p = truth.position + offset;
        pose.position = {p.x(), p.y(), p.z()};
        pose.orientation = {q.x(), q.y(), q.z(), q.w()};
        vexolan::Vio::Matrix3d covariance{};
        for (int i = 0; i < 3; ++i) covariance[i][i] = 0.01;
        vio->addAbsolutePose(pose, covariance, 0.01);
    }

    // Destroys the engine, which delivers every output still queued.
    const std::vector<Delivered> &finish() {
        vio.reset();
        return delivered;
    }

    // Read by the scene at every call; the defaults, as the engine's.
    odometry::Parameters parameters;
    std::unique_ptr<StereoTrackScene> scene;
    std::unique_ptr<room_scene::RoomViews> views;
    room_scene::CloudSink sink;
    odometry::DebugAPI hook{&sink};
    std::unique_ptr<api::InternalAPI> vio;

private:
    void addFrame(double t) {
        const std::vector<tracker::Track> &tracks = scene->observe(t);
        features.clear();
        for (const tracker::Track &track : tracks) {
            features.push_back({track.id, track.point[0].x, track.point[0].y, track.point[1].x, track.point[1].y});
        }
        const synthetic::RigCamera &camera = scene->rig()[0];
        vio->addStereoFeatures(t, camera.width, camera.height, features.data(), features.size(), frameCount++);
    }

    std::vector<vexolan::StereoFeature> features;
    int frameCount = 0;
    std::mutex mutex;
    std::vector<Delivered> delivered;
};

} // namespace vio_room

#endif
