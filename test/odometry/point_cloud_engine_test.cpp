#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"
#include "test/odometry/stereo_track_scene.hpp"
#include "tools/synthetic/recording_writer.hpp"
#include "tools/synthetic/room.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame.hpp"
#include "util/lidar_sample.hpp"
#include "util/parameters.hpp"
#include "vexolan/types.hpp"

namespace {

constexpr int imuRate = 200;
constexpr int frameRate = 20;
constexpr double restSeconds = 2.0;

Eigen::Matrix4d rigid(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.topRightCorner<3, 1>() = t;
    return T;
}

// The lidar sits 12 cm above the IMU, pitched down and turned about z.
const Eigen::Matrix4d lidarToImu = rigid(
    (Eigen::AngleAxisd(0.6, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()))
        .toRotationMatrix(),
    Eigen::Vector3d(0.02, -0.03, 0.12));

// The frame number and time of every frame the back end saw, and the clouds it published.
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
    std::map<int, double> frameTimes;
    std::vector<Cloud> clouds;
    // Time and position of every output the session made, delivered or not.
    std::vector<std::pair<double, Eigen::Vector3d>> poses;
};

// A hand-held walk through the recording room after two seconds at rest,
// seen as pre-tracked stereo frame sets by the filter session, with a lidar
// of one scanning row whose scans of 0.1 s end just before each frame.
struct EngineRun {
    odometry::Parameters parameters;
    std::unique_ptr<StereoTrackScene> scene;
    synthetic::Room room = synthetic::createRecordingRoom(1);
    std::unique_ptr<odometry::Control> control;
    CloudSink sink;
    odometry::DebugAPI hook{&sink};
    // What the test reads of each delivered output; the outputs themselves
    // hold pooled buffers and are not kept.
    struct DeliveredOutput {
        double time;
        Eigen::Vector3d position;
        // World to IMU, w first.
        Eigen::Vector4d orientation;
        std::vector<odometry::PointFeature> points;
    };
    std::vector<DeliveredOutput> outputs;

    EngineRun() {
        parameters.odometry.vioThread = false;
        parameters.odometry.useLidar = true;
        parameters.lidars.push_back({});
        Eigen::Map<Eigen::Matrix4d>(parameters.lidars[0].imuToLidar.data()) = lidarToImu.inverse();
    }

    void build() {
        StereoTrackScene::Options options;
        options.pixelNoise = 0.1;
        scene = std::make_unique<StereoTrackScene>(
            parameters, synthetic::createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), restSeconds), options);
        control = odometry::Control::build(
            parameters,
            [this](const odometry::Output &output) {
                outputs.push_back({output.time, output.pose.position, output.pose.orientation,
                    output.pointCloud ? *output.pointCloud : std::vector<odometry::PointFeature>()});
            },
            nullptr);
        control->connectDebugAPI(hook);
    }

    // A scan of 1500 returns over [t - 0.1, t - 0.002], the lidar at its true pose for each return.
    std::shared_ptr<util::LidarSample> scan(double t) const {
        auto sample = std::make_shared<util::LidarSample>();
        sample->model = 0;
        sample->time = t - 0.1;
        sample->lastPointTime = t - 0.002;
        for (int i = 0; i < 1500; ++i) {
            const double pointTime = t - 0.1 + 0.098 * i / 1499.0;
            const synthetic::MotionState state = scene->trajectory().at(pointTime);
            const Eigen::Matrix4d lidarToWorld = rigid(state.imuToWorld, state.position) * lidarToImu;
            const double azimuth = 0.37 * i, elevation = 0.6 * std::sin(0.11 * i);
            const Eigen::Vector3d d(std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth),
                std::sin(elevation));
            int plane = 0;
            Eigen::Vector3d hit;
            if (!room.intersect(lidarToWorld.topRightCorner<3, 1>(), lidarToWorld.topLeftCorner<3, 3>() * d, plane, hit))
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

    // Feeds IMU samples up to `seconds` and a frame set every 1/frameRate s;
    // perFrame runs after each frame set has been added.
    template <typename PerFrame>
    void run(double seconds, PerFrame perFrame) {
        const int samples = static_cast<int>(seconds * imuRate);
        for (int j = 0; j <= samples; ++j) {
            const double t = static_cast<double>(j) / imuRate;
            const synthetic::ImuSample sample = scene->imu(t);
            control->addGyro(t, sample.gyro);
            control->addAcc(t, sample.acc);
            if (j % (imuRate / frameRate) != 0) continue;
            control->addFrameSet(scene->nextFrameSet(t));
            perFrame(t);
        }
    }

    // Distance from a world point to the nearest face of the room.
    double faceDistance(const Eigen::Vector3d &p) const {
        double nearest = 1e9;
        for (const synthetic::RoomPlane &plane : room.planes())
            nearest = std::min(nearest, std::abs(plane.normal.dot(p - plane.origin)));
        return nearest;
    }

    // VPS matches of room points seen by the first camera at its true pose at
    // t, on a grid of 6 x 5 pixels, their world points moved by `shift`.
    std::vector<vexolan::CameraRayTo3DMatch> vpsMatches(
        double t, const Eigen::Vector3d &shift = Eigen::Vector3d::Zero()) const {
        const Eigen::Matrix4d cameraToWorld = trueCameraToWorld(t);
        const synthetic::RigCamera &camera = scene->rig()[0];
        std::vector<vexolan::CameraRayTo3DMatch> matches;
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 5; ++j) {
                Eigen::Vector3d ray, point;
                int plane = 0;
                const Eigen::Vector2d pixel(camera.width * (i + 0.5) / 6.0, camera.height * (j + 0.5) / 5.0);
                if (!camera.model->pixelToRay(pixel, ray)) continue;
                if (!room.intersect(cameraToWorld.topRightCorner<3, 1>(), cameraToWorld.topLeftCorner<3, 3>() * ray,
                        plane, point))
                    continue;
                point += shift;
                matches.push_back({{ray.x(), ray.y(), ray.z()}, {point.x(), point.y(), point.z()}});
            }
        }
        return matches;
    }

    Eigen::Matrix4d trueCameraToWorld(double t) const {
        const synthetic::MotionState state = scene->trajectory().at(t);
        return synthetic::cameraToWorld(scene->rig()[0], state.imuToWorld, state.position);
    }
};

TEST(PointCloudEngineTest, LidarCloudsInTheCameraFrameLieOnTheRoomWhileWalking) {
    EngineRun run;
    run.build();
    // Each scan reaches the engine three frames after it ended, as a lidar driver delivers it late.
    std::vector<std::shared_ptr<util::LidarSample>> scans;
    run.run(restSeconds + 4.0, [&](double t) {
        scans.push_back(run.scan(t));
        if (scans.size() > 3) run.control->addLidar(scans[scans.size() - 4]);
    });

    int processed = 0, raw = 0;
    double worstMoving = 0, worstRawAtRest = 0;
    for (const CloudSink::Cloud &cloud : run.sink.clouds) {
        const auto frame = run.sink.frameTimes.find(cloud.frameNumber);
        ASSERT_NE(frame, run.sink.frameTimes.end());
        const Eigen::Matrix4d cameraToWorld = run.trueCameraToWorld(frame->second);
        double worst = 0;
        for (const Eigen::Vector3f &p : cloud.positions) {
            const Eigen::Vector3d world = (cameraToWorld * p.cast<double>().homogeneous()).head<3>();
            worst = std::max(worst, run.faceDistance(world));
        }
        if (cloud.flag == 0) {
            ++processed;
            EXPECT_GT(cloud.positions.size(), 100u);
            worstMoving = std::max(worstMoving, worst);
        } else if (frame->second < restSeconds - 0.2) {
            ++raw;
            worstRawAtRest = std::max(worstRawAtRest, worst);
        }
    }
    EXPECT_GT(processed, 80);
    EXPECT_GT(raw, 10);
    EXPECT_LT(worstMoving, 0.03);
    EXPECT_LT(worstRawAtRest, 0.03);
}

// With 0.1 px of pixel noise the stereo points of far landmarks scatter by
// more than 10 cm; nine in ten points and every point within 2.5 m stay within it.
TEST(PointCloudEngineTest, TrackPointsLieOnTheirLandmarks) {
    EngineRun run;
    run.parameters.odometry.computeTrackPointCloud = true;
    run.parameters.odometry.useLidar = false;
    run.build();
    run.run(restSeconds + 4.0, [](double) {});

    ASSERT_GT(run.outputs.size(), 50u);
    std::size_t checked = 0;
    std::vector<double> errors;
    double nearWorst = 0;
    for (std::size_t k = 0; k < run.outputs.size(); ++k) {
        const EngineRun::DeliveredOutput &output = run.outputs[k];
        // The filter's IMU pose carries its points into the IMU frame, the true pose into the room.
        const Eigen::Vector4d &q = output.orientation;
        const Eigen::Matrix3d filterImuToWorld = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix().transpose();
        const synthetic::MotionState truth = run.scene->trajectory().at(output.time);
        const Eigen::Matrix4d cameraToWorld = run.trueCameraToWorld(output.time);
        for (const odometry::PointFeature &point : output.points) {
            EXPECT_EQ(point.kind, 1);
            const Eigen::Vector3d imu = filterImuToWorld.transpose() * (point.position - output.position);
            const Eigen::Vector3d world = truth.imuToWorld * imu + truth.position;
            // The landmark is where the pixel's true ray meets the room.
            Eigen::Vector3d ray;
            ASSERT_TRUE(run.scene->rig()[0].model->pixelToRay(
                Eigen::Vector2d(point.pixel[0], point.pixel[1]), ray));
            int plane = 0;
            Eigen::Vector3d landmark;
            ASSERT_TRUE(run.room.intersect(cameraToWorld.topRightCorner<3, 1>(),
                cameraToWorld.topLeftCorner<3, 3>() * ray, plane, landmark));
            errors.push_back((world - landmark).norm());
            // Stereo depth errors grow with the square of the distance: near points are held tightly.
            if ((landmark - cameraToWorld.topRightCorner<3, 1>()).norm() < 2.5) nearWorst = std::max(nearWorst, errors.back());
            ++checked;
        }
    }
    ASSERT_GT(checked, 1000u);
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() * 9 / 10], 0.1);
    EXPECT_LT(nearWorst, 0.1);
}

// Without any other anchor the odometry starts in a frame of its own, 1.5 m
// and a heading away from the room's. VPS matches of room points, given with
// every other frame from the first second on, pull it onto the room: after
// three seconds of them the outputs stay within 10 cm of the true positions
// (the walk moves up to 1.5 m/s, and each sample corrects only the trail pose
// nearest its time). Matches that far from the filter's belief fail its
// chi-square gate, which is there to refuse wrong matches of an anchored
// filter; with no anchor the gate is switched off.
TEST(PointCloudEngineTest, VpsMatchesPullTheOdometryOntoTheirMap) {
    EngineRun run;
    run.parameters.odometry.useLidar = false;
    run.parameters.odometry.useVps = true;
    run.parameters.odometry.vpsGate = -1.0;
    run.build();
    const double vpsStart = 1.0, settled = vpsStart + 3.0;
    int frame = 0;
    run.run(restSeconds + 4.0, [&](double t) {
        if (t < vpsStart || frame++ % 2 != 0) return;
        run.control->addVps(t, run.vpsMatches(t));
    });

    int before = 0, checked = 0;
    double worst = 0;
    for (const auto &[t, position] : run.sink.poses) {
        const double error = (position - run.scene->trajectory().at(t).position).norm();
        if (t < vpsStart) {
            EXPECT_GT(error, 1.0);
            ++before;
        } else if (t >= settled) {
            worst = std::max(worst, error);
            ++checked;
        }
    }
    EXPECT_GT(before, 5);
    EXPECT_GT(checked, 20);
    EXPECT_LT(worst, 0.1);
}

// With anchoring-only external poses the first pose, 10 cm off, anchors the
// odometry and later poses are ignored; VPS matches of the room then pull it
// onto the truth. A VPS sample whose matches are all rejected, here shifted by
// 5 m, makes the anchor doubtful: the next pose, 0.5 m off, anchors the
// odometry again and the outputs jump onto it. After an accepted sample in its
// place that same pose is ignored.
TEST(PointCloudEngineTest, RejectedVpsSampleLetsTheNextExternalPoseAnchorAgain) {
    const Eigen::Vector3d firstOffset(0.06, -0.08, 0.0), secondOffset(0.3, 0.4, 0.0);
    const double firstPoseTime = 0.5, vpsStart = 1.0, vpsEnd = 4.0, secondPoseTime = 4.2, end = 5.0;
    struct Case {
        const char *name;
        // Metres along the first camera's x axis, across its view.
        double lastVpsShift;
        bool reanchors;
    };
    const Case cases[] = {
        {"rejected VPS sample", 5.0, true},
        {"accepted VPS sample", 0.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineRun run;
        run.parameters.odometry.useLidar = false;
        run.parameters.odometry.useVps = true;
        run.parameters.odometry.useExternalPoses = true;
        run.parameters.odometry.externalPoseAlignOnly = true;
        run.build();
        const auto addPose = [&](double t, const Eigen::Vector3d &offset) {
            const synthetic::MotionState truth = run.scene->trajectory().at(t);
            odometry::SampleSync::PoseSample pose;
            pose.time = t;
            pose.position = truth.position + offset;
            const Eigen::Quaterniond q(truth.imuToWorld);
            pose.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
            pose.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
            pose.orientationVariance = 0.01;
            run.control->addAbsolutePose(pose);
        };
        int frame = 0;
        run.run(end, [&](double t) {
            const bool vpsFrame = frame++ % 2 == 0;
            if (std::abs(t - firstPoseTime) < 1e-9) addPose(t, firstOffset);
            if (std::abs(t - secondPoseTime) < 1e-9) addPose(t, secondOffset);
            // The last sample comes at vpsEnd; from then on only the poses anchor.
            if (t < vpsStart || t > vpsEnd + 1e-9 || !vpsFrame) return;
            const double shift = t > vpsEnd - 1e-9 ? c.lastVpsShift : 0.0;
            run.control->addVps(
                t, run.vpsMatches(t, run.trueCameraToWorld(t).topLeftCorner<3, 3>() * Eigen::Vector3d(shift, 0, 0)));
        });

        int anchored = 0, corrected = 0, after = 0;
        double worstAnchored = 0, worstCorrected = 0, worstAfter = 0;
        for (const auto &[t, position] : run.sink.poses) {
            const Eigen::Vector3d truth = run.scene->trajectory().at(t).position;
            if (t > firstPoseTime + 0.1 && t < vpsStart) {
                // At rest on the first pose.
                worstAnchored = std::max(worstAnchored, (position - truth - firstOffset).norm());
                ++anchored;
            } else if (t >= vpsEnd - 1.0 && t < secondPoseTime) {
                worstCorrected = std::max(worstCorrected, (position - truth).norm());
                ++corrected;
            } else if (t > secondPoseTime + 0.1 && t <= end - 0.3) {
                const Eigen::Vector3d expected = c.reanchors ? truth + secondOffset : truth;
                worstAfter = std::max(worstAfter, (position - expected).norm());
                ++after;
            }
        }
        RecordProperty(std::string(c.reanchors ? "rejected" : "accepted") + "WorstCorrected",
            std::to_string(worstCorrected));
        RecordProperty(std::string(c.reanchors ? "rejected" : "accepted") + "WorstAfter", std::to_string(worstAfter));
        EXPECT_GT(anchored, 5);
        EXPECT_GT(corrected, 15);
        EXPECT_GT(after, 5);
        EXPECT_LT(worstAnchored, 0.02);
        // The runs reach some 2 cm on the VPS matches and 1 cm after the second pose.
        EXPECT_LT(worstCorrected, 0.05);
        EXPECT_LT(worstAfter, 0.05);
    }
}

} // namespace
