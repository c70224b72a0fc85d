#include "tracker/tracker_control_output.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "odometry/feature_prediction.hpp"
#include "odometry/visual_stationarity.hpp"
#include "test/odometry/stub_vio_adapter.hpp"
#include "test/odometry/synthetic_tracks.hpp"
#include "test/tracker/flat_scene.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/parameters.hpp"

namespace {

using stub_adapter::StubAdapter;

// Tracks in camera 0 of the rig whose rays turn by a given angle from frame to frame.
struct StationarityFixture : ::testing::Test {
    odometry::Parameters parameters;
    synthetic_tracks::Rig rig{true};

    // count tracks, the first `turned` of them with rays turned by angleDegrees about the camera's y axis.
    std::vector<tracker::Track> tracks(int count, int turned, double angleDegrees) const {
        std::vector<tracker::Track> out;
        const Eigen::Matrix3d turn =
            Eigen::AngleAxisd(angleDegrees * M_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix();
        for (int i = 0; i < count; ++i) {
            Eigen::Vector3d ray(-0.3 + 0.02 * i, 0.1 - 0.005 * i, 1.0);
            if (i < turned) ray = turn * ray;
            Eigen::Vector2d pixel;
            EXPECT_TRUE(rig.cameras[0].model->rayToPixel(ray, pixel));
            tracker::Track &t = out.emplace_back();
            t.id = 100 + i;
            t.camera = {0, -1};
            t.status = {tracker::TrackStatus::OBSERVED, tracker::TrackStatus::NONE};
            t.point[0] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
        return out;
    }
};

TEST_F(StationarityFixture, StillTracksTurnStationaryAfterTheMinimumDuration) {
    odometry::VisualStationarity stationarity(parameters);
    bool moving = false, stationary = true;
    stationarity.update(tracks(30, 0, 0), rig.frames, 0.0, moving, stationary);
    EXPECT_TRUE(moving);
    EXPECT_FALSE(stationary);
    // Three of thirty turned by more than the limit: 90 % are still.
    stationarity.update(tracks(30, 3, 0.5), rig.frames, 0.125, moving, stationary);
    EXPECT_FALSE(moving);
    EXPECT_FALSE(stationary);
    stationarity.update(tracks(30, 30, 0.15), rig.frames, 0.25, moving, stationary);
    EXPECT_FALSE(moving);
    EXPECT_TRUE(stationary);
    // Four turned: below 90 %, the reference moves here.
    stationarity.update(tracks(30, 4, 0.5), rig.frames, 0.375, moving, stationary);
    EXPECT_TRUE(moving);
    EXPECT_FALSE(stationary);
}

// A rig that rests and then starts to turn ever faster: until the turn reaches
// the angle limit each frame adds far less than the limit, so only the
// reference kept from the rest can show the motion. Stationarity holds while
// the whole turn stays below the limit, ends on the first frame beyond it, and
// does not come back while the turn keeps growing by more than the limit
// within the minimum duration.
TEST_F(StationarityFixture, SlowlyGrowingTurnEndsStationarityOnceItPassesTheLimit) {
    odometry::VisualStationarity stationarity(parameters);
    const double limit = parameters.tracker.visualStationarityMaxAngle;
    const double duration = parameters.odometry.visualStationarityTime;
    const double frameInterval = 1.0 / 30, rest = 0.5;
    // Degrees turned tau seconds after the rest: 1 degree per second squared.
    const auto turn = [](double tau) { return tau > 0 ? tau * tau : 0.0; };
    bool moving = false, stationary = false;
    int stillWhileTurning = 0, crossings = 0;
    for (int frame = 0; frame * frameInterval <= rest + 2.0; ++frame) {
        const double t = frame * frameInterval;
        const double angle = turn(t - rest);
        stationarity.update(tracks(30, 30, angle), rig.frames, t, moving, stationary);
        if (frame == 0) continue;
        if (crossings == 0 && angle < 0.95 * limit) {
            EXPECT_FALSE(moving) << "at " << t;
            if (std::abs(t - duration) > 1e-6) {
                EXPECT_EQ(stationary, t > duration) << "at " << t;
            }
            if (angle > 0) {
                ++stillWhileTurning;
                ASSERT_LT(angle - turn(t - rest - frameInterval), 0.25 * limit);
            }
        } else if (angle > 1.05 * limit) {
            // From here on the turn grows by more than the limit within the duration.
            if (crossings++ == 0) {
                EXPECT_TRUE(moving) << "at " << t;
            }
            EXPECT_FALSE(stationary) << "at " << t;
        }
    }
    EXPECT_GT(stillWhileTurning, 5);
    EXPECT_GT(crossings, 40);
}

TEST_F(StationarityFixture, TooFewMatchesAreNeverStill) {
    odometry::VisualStationarity stationarity(parameters);
    bool moving = false, stationary = true;
    for (int frame = 0; frame < 10; ++frame) {
        stationarity.update(tracks(29, 0, 0), rig.frames, frame * 0.125, moving, stationary);
        EXPECT_TRUE(moving);
        EXPECT_FALSE(stationary);
    }
    // Unobserved first slots do not count either.
    std::vector<tracker::Track> lost = tracks(40, 0, 0);
    for (int i = 0; i < 11; ++i) lost[i].status[0] = tracker::TrackStatus::NOT_OBSERVED;
    stationarity.update(lost, rig.frames, 2.0, moving, stationary);
    stationarity.update(lost, rig.frames, 2.125, moving, stationary);
    EXPECT_TRUE(moving);
}

TEST_F(StationarityFixture, TrackOutsideTheFramesIsAnIndexError) {
    odometry::VisualStationarity stationarity(parameters);
    std::vector<tracker::Track> bad = tracks(1, 0, 0);
    bad[0].camera[0] = 2;
    bool moving = false, stationary = false;
    EXPECT_THROW(stationarity.update(bad, rig.frames, 0, moving, stationary), std::out_of_range);
}

// Feature prediction over the stereo rig.
struct PredictionFixture : StationarityFixture {
    StubAdapter adapter;
    std::vector<cv::Point2f> points = {{300, 200}, {420, 260}};
    std::vector<int> ids = {1, 2};
    std::vector<cv::Point2f> predicted;

    cv::Point2f project(int camera, const Eigen::Matrix4d &worldToCamera, const Eigen::Vector3d &world) const {
        Eigen::Vector2d pixel;
        EXPECT_TRUE(rig.cameras[camera].model->rayToPixel((worldToCamera * world.homogeneous()).head<3>(), pixel));
        return cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
    }
};

TEST_F(PredictionFixture, UntrackedStereoPredictionMovesByTheExtrinsicsAtThreeMetres) {
    odometry::predictFeatures(adapter, parameters, points, ids, *rig.frames[0], *rig.frames[1], 0, 0, predicted);
    ASSERT_EQ(predicted.size(), 2u);
    const Eigen::Matrix4d firstToSecond = rig.cameras[1].imuToCamera * rig.cameras[0].imuToCamera.inverse();
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector3d ray;
        ASSERT_TRUE(rig.cameras[0].model->pixelToRay(Eigen::Vector2d(points[i].x, points[i].y), ray));
        const cv::Point2f expected = project(1, firstToSecond, 3.0 * ray);
        EXPECT_NEAR(predicted[i].x, expected.x, 1e-3);
        EXPECT_NEAR(predicted[i].y, expected.y, 1e-3);
        // A 0.11 m baseline at 3 m: several pixels of disparity.
        EXPECT_GT(points[i].x - predicted[i].x, 5);
    }
    // Across frame sets nothing relates the poses while not tracking.
    odometry::predictFeatures(adapter, parameters, points, ids, *rig.frames[0], *rig.frames[0], 1, 0, predicted);
    EXPECT_EQ(predicted, points);
}

TEST_F(PredictionFixture, TrackedPredictionUsesKnownPositionsElseThePredictionDepth) {
    adapter.tracking = true;
    adapter.previous.topRightCorner<3, 1>() = Eigen::Vector3d(0, -0.2, 0);
    adapter.current.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    adapter.positions[1] = Eigen::Vector3d(5.0, 0.5, 0.2);
    odometry::predictFeatures(adapter, parameters, points, ids, *rig.frames[0], *rig.frames[0], 1, 0, predicted);
    const Eigen::Matrix4d M = rig.cameras[0].imuToCamera;
    const cv::Point2f known = project(0, adapter.getWorldToCamera(M), adapter.positions[1]);
    EXPECT_NEAR(predicted[0].x, known.x, 1e-3);
    EXPECT_NEAR(predicted[0].y, known.y, 1e-3);
    Eigen::Vector3d ray;
    ASSERT_TRUE(rig.cameras[0].model->pixelToRay(Eigen::Vector2d(points[1].x, points[1].y), ray));
    const Eigen::Vector3d lifted = (adapter.getPreviousCameraToWorld(M) * (3.0 * ray).homogeneous()).head<3>();
    const cv::Point2f unknown = project(0, adapter.getWorldToCamera(M), lifted);
    EXPECT_NEAR(predicted[1].x, unknown.x, 1e-3);
    EXPECT_NEAR(predicted[1].y, unknown.y, 1e-3);

    // A point behind the camera keeps its input position; short id lists are an index error.
    adapter.positions[1] = Eigen::Vector3d(-5.0, 0, 0);
    odometry::predictFeatures(adapter, parameters, points, ids, *rig.frames[0], *rig.frames[0], 0, 0, predicted);
    EXPECT_EQ(predicted[0], points[0]);
    ids.pop_back();
    EXPECT_THROW(odometry::predictFeatures(
                     adapter, parameters, points, ids, *rig.frames[0], *rig.frames[0], 0, 0, predicted),
        std::out_of_range);
}

// Keeps every list the tracker publishes.
struct Recorder : odometry::DebugSink {
    void publishTracks(const std::vector<tracker::Track> &tracks) override { ++lists; }
    int lists = 0;
};

TEST(TrackerControl, StaticSceneTurnsStationaryAndDroppedTracksDisappear) {
    test_fixtures::FlatScene scene(1);
    odometry::Parameters parameters;
    parameters.tracker.publishTracks = true;
    std::unique_ptr<odometry::TrackerControl> control = odometry::TrackerControl::build(parameters);
    Recorder recorder;
    odometry::DebugAPI hook(&recorder);
    control->connectDebugAPI(&hook);
    StubAdapter adapter;
    odometry::TrackerControl::Output output;
    output.moving = false;
    output.timeSinceLastFrame = 5;

    const auto step = [&](int frameNumber, bool visualize = false) {
        auto frameSet = scene.frames(cv::Point(0, 0), frameNumber, 0.125 * frameNumber);
        if (visualize) frameSet->visualization = std::make_unique<odometry::FrameVisualization>();
        control->apply(adapter, frameSet, output);
        return frameSet;
    };
    step(1);
    EXPECT_TRUE(output.moving);
    EXPECT_FALSE(output.stationary);
    EXPECT_EQ(output.timeSinceLastFrame, 0.0);
    step(2);
    EXPECT_EQ(output.timeSinceLastFrame, 0.125);
    // Tracks started by the second frame set appear from the third on, which
    // becomes the reference.
    step(3);
    ASSERT_GE(output.tracks.size(), 30u);
    EXPECT_TRUE(output.moving);
    EXPECT_GT(recorder.lists, 0);
    step(4);
    EXPECT_FALSE(output.moving);
    EXPECT_FALSE(output.stationary);
    const int dropped = output.tracks.front().id;
    control->dropTrack(dropped);
    const auto frameSet = step(5, true);
    EXPECT_FALSE(output.moving);
    EXPECT_TRUE(output.stationary);
    EXPECT_TRUE(std::none_of(output.tracks.begin(), output.tracks.end(),
        [&](const tracker::Track &t) { return t.id == dropped; }));
    EXPECT_EQ(frameSet->visualization->stereoTracks.size(), output.tracks.size());
    EXPECT_TRUE(output.descriptors.keyPoints.empty());
}

TEST(TrackerControl, MovingSceneNeverTurnsStationary) {
    test_fixtures::FlatScene scene(1);
    odometry::Parameters parameters;
    std::unique_ptr<odometry::TrackerControl> control = odometry::TrackerControl::build(parameters);
    StubAdapter adapter;
    odometry::TrackerControl::Output output;
    for (int frame = 1; frame <= 6; ++frame) {
        scene.motion = cv::Point(frame > 1 ? 3 : 0, 0);
        control->apply(adapter, scene.frames(cv::Point(3 * frame, 0), frame, 0.125 * frame), output);
        EXPECT_TRUE(output.moving);
        EXPECT_FALSE(output.stationary);
    }
    EXPECT_GE(output.tracks.size(), 30u);
}

} // namespace
