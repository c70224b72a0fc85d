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
#include "test/odometry/filter_orientation.hpp"
#include "test/odometry/room_scene.hpp"
#include "test/odometry/stereo_track_scene.hpp"
#include "tools/synthetic/trajectory.hpp"
#include "tracker/debug_api.hpp"
#include "util/lidar_sample.hpp"
#include "util/parameters.hpp"
#include "vexolan/types.hpp"

namespace {

constexpr int imuRate = 200;
constexpr int frameRate = 20;
constexpr double restSeconds = 2.0;

using room_scene::CloudSink;

// A hand-held walk through the recording room after two seconds at rest,
// seen as pre-tracked stereo frame sets by the filter session, with a lidar
// of one scanning row whose scans of 0.1 s end just before each frame.
struct EngineRun {
    odometry::Parameters parameters;
    std::unique_ptr<StereoTrackScene> scene;
    std::unique_ptr<room_scene::RoomViews> views;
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
        Eigen::Map<Eigen::Matrix4d>(parameters.lidars[0].imuToLidar.data()) = room_scene::lidarToImu().inverse();
    }

    void build() {
        StereoTrackScene::Options options;
        options.pixelNoise = 0.1;
        scene = std::make_unique<StereoTrackScene>(
            parameters, synthetic::createHandHeldTrajectory(Eigen::Vector3d(0, 0, 1.5), restSeconds), options);
        views = std::make_unique<room_scene::RoomViews>(*scene);
        control = odometry::Control::build(
            parameters,
            [this](const odometry::Output &output) {
                outputs.push_back({output.time, output.pose.position, output.pose.orientation,
                    output.pointCloud ? *output.pointCloud : std::vector<odometry::PointFeature>()});
            },
            nullptr);
        control->connectDebugAPI(hook);
    }

    // Feeds IMU samples up to `seconds` and a frame set every 1/frameRate s;
    // perFrame runs after each frame set has been added.
    template <typename PerFrame>
    void run(double seconds, PerFrame perFrame) {
        room_scene::walk(
            *scene, seconds, imuRate, frameRate,
            [&](double t, const synthetic::ImuSample &sample) {
                control->addGyro(t, sample.gyro);
                control->addAcc(t, sample.acc);
            },
            [&](double t) {
                control->addFrameSet(scene->nextFrameSet(t));
                perFrame(t);
            });
    }
};

TEST(PointCloudEngineTest, LidarCloudsInTheCameraFrameLieOnTheRoomWhileWalking) {
    EngineRun run;
    run.build();
    // Each scan reaches the engine three frames after it ended, as a lidar driver delivers it late.
    std::vector<std::shared_ptr<util::LidarSample>> scans;
    run.run(restSeconds + 4.0, [&](double t) {
        scans.push_back(run.views->scan(t));
        if (scans.size() > 3) run.control->addLidar(scans[scans.size() - 4]);
    });

    int processed = 0, raw = 0;
    double worstMoving = 0, worstRawAtRest = 0;
    for (const CloudSink::Cloud &cloud : run.sink.clouds) {
        const auto frame = run.sink.frameTimes.find(cloud.frameNumber);
        ASSERT_NE(frame, run.sink.frameTimes.end());
        const double worst = run.views->worstFaceDistance(cloud.positions, frame->second);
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
    room_scene::TrackPointErrors errors;
    for (const EngineRun::DeliveredOutput &output : run.outputs) {
        const Eigen::Matrix3d filterImuToWorld = filter_orientation::imuToWorld(output.orientation);
        for (const odometry::PointFeature &point : output.points) {
            EXPECT_EQ(point.kind, 1);
            ASSERT_TRUE(run.views->addTrackPointError(errors, output.time,
                Eigen::Vector2d(point.pixel[0], point.pixel[1]), point.position, filterImuToWorld, output.position));
        }
    }
    ASSERT_GT(errors.errors.size(), 1000u);
    EXPECT_LT(errors.ninetiethPercentile(), 0.1);
    EXPECT_LT(errors.nearWorst, 0.1);
}

// Without any other anchor the odometry starts in a frame of its own, 1.5 m
// and a heading away from the room's. VPS matches of room points, given with
// every other frame from the first second on, pull it onto the room: after
// three seconds of them the outputs stay within 10 cm of the true positions.
// Not closer: a pull of 1.5 m and 0.3 rad is far beyond what one sample's
// linearised updates take in, the less so as the filter's initial covariance
// pins its own frame, so the first samples leave much of it in the velocity
// and IMU biases (near 0.1 rad/s of gyroscope and 0.3 m/s^2 of accelerometer
// bias), which decay slowly and carry the walk a few centimetres off between
// samples. An anchoring pose first avoids that (the test below).
// Matches that far from the filter's belief fail its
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
        run.control->addVps(t, run.views->vpsMatches(t));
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
            run.control->addVps(t, run.views->vpsMatches(t,
                run.views->trueCameraToWorld(t).topLeftCorner<3, 3>() * Eigen::Vector3d(shift, 0, 0)));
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
        EXPECT_LT(worstCorrected, 0.03);
        EXPECT_LT(worstAfter, 0.05);
    }
}

} // namespace
