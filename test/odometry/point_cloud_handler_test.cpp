/*
 * Checks how the point-cloud handler turns lidar scans, stereo tracks and depth images into
 * clouds, together with two free helpers that read a pixel's colour and project map points into
 * cameras. The lidar tests pass scans and a motionless trail to addLidar, then inspect the output
 * cloud and the buffer it shrinks. The scene tests set their parameters and then call build(),
 * which makes a fresh stereo scene and handler. Published clouds travel through a DebugAPI into a
 * CloudRecorder, while a StubDepthFrame supplies depth whose ranges and colours can be worked out
 * by hand.
 */
#include "odometry/point_cloud_handler.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "odometry/point_cloud_colors.hpp"
#include "odometry/vio_adapter.hpp"
#include "test/odometry/trail_adapter.hpp"
#include "test/odometry/visual_scene.hpp"
#include "tracker/camera.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/depth_frame.hpp"
#include "util/bitmap.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace {

using trail_adapter::TrailAdapter;

// Keeps a copy of every cloud the handler publishes.
struct CloudRecorder : odometry::DebugSink {
    // The colored flag tells a null colour pointer from an empty colour array, which would look
    // the same in colors alone.
    struct Cloud {
        int frameNumber;
        std::vector<Eigen::Vector3f> positions;
        bool colored;
        util::ColorArray colors;
        int flag;
    };
    void addPointCloud(int frameNumber, const std::vector<Eigen::Vector3f> &positions, const util::ColorArray *colors,
        int flag) override {
        clouds.push_back({frameNumber, positions, colors != nullptr, colors ? *colors : util::ColorArray(), flag});
    }
    std::vector<Cloud> clouds;
};

// A depth frame that answers every pixel with a range of its own column / 100
// and holds a fixed cloud.
struct StubDepthFrame : tracker::DepthFrame {
    // Cleared by a test to reach the handler's path for a frame without depth, while the cloud
    // below still holds its points.
    bool hasDepth = true;
    util::PointCloud cloud;

    void reset(int, int, double, bool, const std::shared_ptr<const tracker::Camera> &,
        const std::shared_ptr<const tracker::Camera> &, const Eigen::Matrix4d &, const Eigen::Matrix4d *) override {}
    void setDepthImage(std::shared_ptr<util::Bitmap>, const tracker::StereoDisparity *) override {}
    // The range depends on the pixel's x alone, so a track at x = 250 must come back with 2.5 and
    // a lookup at another column shows.
    float getRange(const Eigen::Vector2f &pixel) const override { return pixel.x() / 100.0f; }
    float getPoint(const Eigen::Vector2f &, Eigen::Vector3d &) const override { return -1; }
    // Handed out by reference, so colours the handler writes are visible to the test through its
    // own pointer to the stub.
    util::PointCloud &getPointCloud() override { return cloud; }
    bool hasDepthImage() const override { return hasDepth; }
    std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<util::Bitmap> getDepthImage() const override { return nullptr; }
    double getDepthScale() const override { return 1.0; }
    std::shared_ptr<const tracker::Camera> getDepthCamera() const override { return nullptr; }
    float getPointAt(int, int, Eigen::Vector3f &) const override { return -1; }
    float getPointAtDepthPixel(int, int, Eigen::Vector3f &) const override { return -1; }
};

// One-point scans of the one-row lidar, told apart by the point's x.
std::shared_ptr<util::LidarSample> scanAt(double time, float x, int model = 0) {
    auto scan = std::make_shared<util::LidarSample>();
    scan->model = static_cast<std::uint32_t>(model);
    scan->time = time;
    util::LidarSample::Point point;
    point.x = x;
    point.y = 1.0f;
    // The point's own time falls inside the fixture's trail of 0 to 0.1 s, although the scan times
    // used for pruning, such as 1.0 or 4.0, lie far outside it.
    point.time = 0.05;
    // The fraction is deliberate input for the intensity colour check, which expects 7.5 to be cut
    // to 7.
    point.intensity = 7.5f;
    scan->points.push_back(point);
    return scan;
}

// With a motionless trail at the origin and an identity target transform, a point leaves addLidar
// with the x it came in with, so the tests can tell from the cloud which scan was used.
struct LidarHandlerFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::PointCloudHandler> handler;
    TrailAdapter adapter;
    util::PointCloud cloud;
    std::vector<std::shared_ptr<util::LidarSample>> samples;

    void SetUp() override {
        // Poses are added newest first, and the middle one matches the time that scanAt gives its
        // point.
        for (double t : {0.1, 0.05, 0.0}) adapter.add(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
        // This single entry calibrates model 0, the default of scanAt; higher model numbers have
        // no matrix.
        parameters.lidars.push_back({});
        handler = odometry::PointCloudHandler::build(parameters);
    }
};

// The handler takes the first scan at or after the requested time, or the last scan if there is
// none. Scans before the chosen one are dropped, the chosen one is removed once it is processed,
// and later ones stay for another call.
TEST_F(LidarHandlerFixture, TheBufferIsPrunedBySampleTimeAndTheProcessedScanLeaves) {
    struct Case {
        std::vector<double> times;
        // A negative time asks for the newest scan, whatever the scan times are.
        double time;
        // x of the processed scan (its index + 1), and the scans left after it.
        float processed;
        std::size_t left;
    };
    // For scans at 1, 2 and 3 s, time 1.5 skips the first, processes the second (x = 2) and leaves
    // one. Time 1.0 matches the first exactly, so two are left. Time 9.0 lies past them all and
    // falls back to the last.
    const std::vector<Case> cases = {
        {{1.0, 2.0, 3.0}, 2.5, 3.0f, 0},
        {{1.0, 2.0, 3.0}, -1.0, 3.0f, 0},
        {{1.0, 2.0, 3.0}, 1.5, 2.0f, 1},
        {{1.0, 2.0, 3.0}, 1.0, 1.0f, 2},
        {{1.0, 2.0, 3.0}, 9.0, 3.0f, 0},
        {{4.0}, 0.5, 1.0f, 0},
        {{4.0}, -1.0, 1.0f, 0},
    };
    for (const Case &c : cases) {
        samples.clear();
        for (std::size_t i = 0; i < c.times.size(); ++i) samples.push_back(scanAt(c.times[i], 1.0f + i));
        // The same cloud is reused for each case, so the size of 1 below also shows that addLidar
        // replaces its contents and does not append.
        handler->addLidar(adapter, samples, cloud, 3, c.time, Eigen::Matrix4d::Identity());
        ASSERT_EQ(cloud.positions.size(), 1u) << "at " << c.time;
        EXPECT_FLOAT_EQ(cloud.positions[0].x(), c.processed) << "at " << c.time;
        EXPECT_EQ(samples.size(), c.left) << "at " << c.time;
    }
}

TEST_F(LidarHandlerFixture, APointlessScanOrAnEmptyTrailLeavesTheScanBuffered) {
    samples = {scanAt(1.0, 1.0f), scanAt(2.0, 2.0f)};
    // The negative time below selects this newest scan, which now has nothing to place. The older
    // scan is pruned all the same, so one scan remains, the one at 2.0.
    samples.back()->points.clear();
    // Four stale points show that the cloud is emptied even when no scan can be processed.
    cloud.positions.assign(4, Eigen::Vector3f::Ones());
    handler->addLidar(adapter, samples, cloud, 3, -1.0, Eigen::Matrix4d::Identity());
    EXPECT_TRUE(cloud.positions.empty());
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]->time, 2.0);

    TrailAdapter empty;
    // With this single pose, where the fixture's trail has three, the handler is expected to place
    // nothing and to keep the scan for later.
    empty.add(0.1, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
    samples = {scanAt(1.0, 1.0f)};
    handler->addLidar(empty, samples, cloud, 3, -1.0, Eigen::Matrix4d::Identity());
    EXPECT_TRUE(cloud.positions.empty());
    EXPECT_EQ(samples.size(), 1u);
}

TEST_F(LidarHandlerFixture, AScanOfAnUncalibratedModelIsFatal) {
    // Model 3 is beyond the only calibration entry, index 0, and the message must report that
    // number.
    samples = {scanAt(1.0, 1.0f, 3)};
    // The death test runs the call in a child process and matches the text as a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH(handler->addLidar(adapter, samples, cloud, 3, -1.0, Eigen::Matrix4d::Identity()),
        "Vexolan ERROR: Missing `imuToLidar` matrix \\(kind 3\\). Include it in `calibration.json`.");
}

TEST_F(LidarHandlerFixture, TheHookGetsTheCloudAndTheRawScanPlacedWithTheInvertedCalibration) {
    // The lidar sits 0.5 m above the IMU, turned a quarter round about z.
    Eigen::Matrix4d lidarToImu = Eigen::Matrix4d::Identity();
    lidarToImu.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    lidarToImu(2, 3) = 0.5;
    // The parameter holds the IMU-to-lidar direction, so the mount is inverted before it is
    // stored, in Eigen's default column-major order. The handler was already built in SetUp, so
    // the result below also relies on it seeing later changes to the parameters.
    Eigen::Map<Eigen::Matrix4d>(parameters.lidars[0].imuToLidar.data()) = lidarToImu.inverse();
    parameters.odometry.lidarIntensityColors = true;
    // The rig stands 2 m along x, and the target frame is shifted 1 m along y.
    adapter = TrailAdapter();
    // The position is the same at all three times, so the expected result does not depend on how
    // poses are interpolated.
    for (double t : {0.1, 0.05, 0.0}) adapter.add(t, Eigen::Vector3d(2, 0, 0), Eigen::Matrix3d::Identity());
    Eigen::Matrix4d worldToTarget = Eigen::Matrix4d::Identity();
    worldToTarget(1, 3) = 1.0;

    CloudRecorder recorder;
    odometry::DebugAPI hook(&recorder);
    handler->connectDebugAPI(&hook);
    samples = {scanAt(1.0, 3.0f)};
    // An invalid return is not in the cloud, but the raw scan shows it.
    samples[0]->points.push_back(samples[0]->points[0]);
    // The copy keeps the coordinates of the first point, so its raw position must equal the same
    // expected value.
    samples[0]->points.back().valid = false;
    handler->addLidar(adapter, samples, cloud, 7, -1.0, worldToTarget);

    // The lidar point (3, 1, 0) is (-1, 3, 0.5) on the rig, (1, 3, 0.5) in the world, (1, 4, 0.5) in the target.
    const Eigen::Vector3f expected(1.0f, 4.0f, 0.5f);
    ASSERT_EQ(cloud.positions.size(), 1u);
    EXPECT_TRUE(cloud.positions[0].isApprox(expected, 1e-5f));
    // The finished cloud is published first with flag 0, then the raw scan with flag 1. Both are
    // in target coordinates.
    ASSERT_EQ(recorder.clouds.size(), 2u);
    EXPECT_EQ(recorder.clouds[0].flag, 0);
    EXPECT_EQ(recorder.clouds[0].frameNumber, 7);
    EXPECT_EQ(recorder.clouds[0].positions, cloud.positions);
    const CloudRecorder::Cloud &raw = recorder.clouds[1];
    EXPECT_EQ(raw.flag, 1);
    ASSERT_EQ(raw.positions.size(), 2u);
    EXPECT_TRUE(raw.positions[1].isApprox(expected, 1e-5f));
    ASSERT_TRUE(raw.colored);
    // Colours run parallel to positions, so the invalid return needs an entry too.
    ASSERT_EQ(raw.colors.size(), 2u);
    std::uint8_t rgb[3];
    raw.colors.getRgb(1, rgb);
    EXPECT_EQ(rgb[0], 7);
    EXPECT_TRUE(samples.empty());
}

// readColor returns the image's channel count, or 0 for a pixel outside it. A grey value is
// repeated into three bytes although the count is 1, and swapping exchanges the first and third
// bytes.
TEST(PointColorTest, PixelsAreReadByChannelCount) {
    // OpenCV takes rows before columns, so valid x runs from 0 to 2 and valid y from 0 to 1.
    cv::Mat gray(2, 3, CV_8UC1, cv::Scalar(9));
    cv::Mat bgr(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat bgra(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    struct Case {
        const cv::Mat *image;
        int x, y;
        bool swap;
        int channels;
        std::vector<int> bytes;
    };
    // The last three cases sit just outside the right, bottom and left edges: x = 3, y = 2 and x =
    // -1.
    const std::vector<Case> cases = {
        {&gray, 2, 1, false, 1, {9, 9, 9}},
        {&bgr, 0, 0, false, 3, {1, 2, 3}},
        {&bgr, 0, 0, true, 3, {3, 2, 1}},
        {&bgra, 1, 1, false, 4, {1, 2, 3, 4}},
        {&bgr, 3, 0, false, 0, {}},
        {&bgr, 0, 2, false, 0, {}},
        {&bgr, -1, 0, false, 0, {}},
    };
    for (const Case &c : cases) {
        std::uint8_t out[4] = {0, 0, 0, 0};
        EXPECT_EQ(odometry::readColor(*c.image, c.x, c.y, c.swap, out), c.channels) << c.x << ", " << c.y;
        // Only the listed bytes are compared, so the outside cases check the return value alone.
        for (std::size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]);
    }
    cv::Mat twoChannels(2, 3, CV_8UC2, cv::Scalar(1, 2));
    std::uint8_t out[4];
    // Pixel (0, 0) is inside the image, so the channel count is what stops the call.
    EXPECT_DEATH(odometry::readColor(twoChannels, 0, 0, false, out), "Vexolan ERROR: invalid number of channels");
}

// The stereo scene of the visual update with a point-cloud handler beside it.
struct SceneHandlerFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<visual_scene::Scene> scene;
    std::unique_ptr<odometry::PointCloudHandler> handler;
    CloudRecorder recorder;
    odometry::DebugAPI hook{&recorder};

    // Call this after setting the parameters. It may be called again within one test: the scene
    // and handler are replaced, and the new handler needs the hook connected again. The recorder
    // is not cleared.
    void build() {
        scene = std::make_unique<visual_scene::Scene>(parameters);
        scene->build(3);
        handler = odometry::PointCloudHandler::build(parameters);
        handler->connectDebugAPI(&hook);
        scene->rig.frameSet.config = scene->rig.config;
    }

    // Gives the first frame a plain (10, 20, 30) picture and a depth frame holding these points.
    std::shared_ptr<StubDepthFrame> colourAndDepthOfTheFirstFrame(const std::vector<Eigen::Vector3f> &positions) {
        tracker::Frame &first = *scene->rig.frameSet.frames[0];
        // The picture has the frame's own size, so a point that projects into the view finds a
        // pixel there.
        cv::Mat image(first.getImageHeight(), first.getImageWidth(), CV_8UC3, cv::Scalar(10, 20, 30));
        std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
        // copyTo keeps the destination's memory only if size and type match, which is why the
        // bitmap was created like the image.
        image.copyTo(bitmap->getOpenCvMat());
        first.bitmap = bitmap;
        auto depthFrame = std::make_shared<StubDepthFrame>();
        depthFrame->cloud.positions = positions;
        // The frame and the caller share this object, so a test can switch its depth off or read
        // its colours after the call.
        first.depthFrame = depthFrame;
        return depthFrame;
    }
};

TEST_F(SceneHandlerFixture, TrackPointsAreTheStereoPointsOfCameraZeroTracks) {
    build();
    std::unique_ptr<odometry::EKFVioAdapter> adapter =
        odometry::EKFVioAdapter::build(*scene->filter, *scene->trail, parameters);
    // One observation that starts in camera 1 must be left out.
    auto &observations = scene->trail->getFrame(0).observations;
    // Guards the use of begin() below and keeps the count check further down from passing on a
    // nearly empty frame.
    ASSERT_GT(observations.size(), 10u);
    const int skipped = observations.begin()->first;
    observations.begin()->second.cameraIndex[0] = 1;

    // Three leftover entries go in; the call must replace them, since their ids would be looked up
    // among the observations below.
    std::vector<odometry::PointFeature> points(3);
    handler->collectTrackPoints(*adapter, *scene->trail, *scene->rig.frames[0]->camera, scene->rig.frames,
        scene->rig.frameSet, points);
    // Not every observation has to yield a point, but more than half must.
    ASSERT_GT(points.size(), observations.size() / 2);
    const std::vector<Eigen::Vector3d> &landmarks = scene->generator->points();
    for (const odometry::PointFeature &point : points) {
        EXPECT_NE(point.trackId, skipped);
        EXPECT_EQ(point.kind, 1);
        double nearest = 1e9;
        for (const Eigen::Vector3d &landmark : landmarks) nearest = std::min(nearest, (landmark - point.position).norm());
        // Each point must lie within 1 cm of some landmark. The nearest one is searched for
        // because no link from track id to landmark is used here.
        EXPECT_LT(nearest, 0.01) << "track " << point.trackId;
        const Eigen::Vector2d &pixel = observations.at(point.trackId).camera[0].pixel;
        EXPECT_FLOAT_EQ(point.pixel[0], static_cast<float>(pixel.x()));
    }
    // The frame set has no prepared image to colour a cloud with.
    EXPECT_TRUE(recorder.clouds.empty());

    // This comes last because the checks above read the observations out of the trail.
    scene->trail->clear();
    EXPECT_THROW(handler->collectTrackPoints(*adapter, *scene->trail, *scene->rig.frames[0]->camera,
                     scene->rig.frames, scene->rig.frameSet, points),
        std::out_of_range);
}

// Ranges are filled in only if the stereo cloud is enabled, the input is rectified and two frames
// are given. The cases break one condition at a time.
TEST_F(SceneHandlerFixture, StereoRangesReachOnlyCameraZeroTracksOfAPairWhenSwitchedOn) {
    struct Case {
        bool enabled;
        bool rectified;
        std::size_t frameCount;
        bool ranged;
    };
    const std::vector<Case> cases = {
        {true, true, 2, true},
        {false, true, 2, false},
        {true, false, 2, false},
        {true, true, 1, false},
    };
    for (const Case &c : cases) {
        parameters.tracker.stereoDepthPointCloud = c.enabled;
        parameters.tracker.rectifiedInput = c.rectified;
        build();
        auto depthFrame = std::make_shared<StubDepthFrame>();
        scene->rig.frameSet.frames[0]->depthFrame = depthFrame;
        odometry::TrackerControl::Output output;
        output.tracks = scene->tracks;
        // A range of -1 marks a track as untouched, so a write where none is expected shows up.
        for (tracker::Track &track : output.tracks) track.range = -1.0f;
        // The first track now starts in camera 1 and must keep -1 even in the case where the
        // others get ranges.
        output.tracks[0].camera = {1, 0};
        std::vector<const tracker::Frame *> frames(scene->rig.frames.begin(),
            scene->rig.frames.begin() + static_cast<std::ptrdiff_t>(c.frameCount));
        handler->processFrameSet(scene->rig.frameSet, frames, output);
        EXPECT_EQ(output.tracks[0].range, -1.0f);
        for (std::size_t i = 1; i < output.tracks.size(); ++i) {
            const tracker::Track &track = output.tracks[i];
            // Exact comparison works because the stub does the same float division on the same
            // pixel.
            EXPECT_EQ(track.range, c.ranged ? track.point[0].x / 100.0f : -1.0f) << "track " << i;
        }
        scene->rig.frameSet.frames[0]->depthFrame.reset();
    }
}

TEST_F(SceneHandlerFixture, DepthCloudsAreColouredFromTheFirstImage) {
    parameters.tracker.depthImagePointCloud = true;
    build();
    // In front of the camera, behind it, and far outside its view.
    const std::shared_ptr<StubDepthFrame> depthFrame =
        colourAndDepthOfTheFirstFrame({{0.1f, 0.0f, 2.0f}, {0.0f, 0.0f, -2.0f}, {50.0f, 0.0f, 1.0f}});

    const std::vector<odometry::PointFeature> points;
    const std::unique_ptr<odometry::EKFVioAdapter> adapter =
        odometry::EKFVioAdapter::build(*scene->filter, *scene->trail, parameters);
    handler->addDepthImage(points, *adapter, scene->rig.frameSet, scene->rig.frames);
    // There is one colour per position, including points that cannot be seen. Those stay black so
    // that the indices of the two arrays keep matching.
    ASSERT_EQ(depthFrame->cloud.colors.size(), 3u);
    std::uint8_t rgb[3];
    depthFrame->cloud.colors.getRgb(0, rgb);
    // The bytes arrive in the order the picture stores them.
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{10, 20, 30}));
    depthFrame->cloud.colors.getRgb(1, rgb);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{0, 0, 0}));
    depthFrame->cloud.colors.getRgb(2, rgb);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(recorder.clouds.size(), 1u);
    EXPECT_EQ(recorder.clouds[0].positions.size(), 3u);
    EXPECT_EQ(recorder.clouds[0].colors.size(), 3u);

    // Without depth the hook sees an empty, colourless cloud.
    depthFrame->hasDepth = false;
    handler->addDepthImage(points, *adapter, scene->rig.frameSet, scene->rig.frames);
    ASSERT_EQ(recorder.clouds.size(), 2u);
    EXPECT_TRUE(recorder.clouds[1].positions.empty());
    EXPECT_FALSE(recorder.clouds[1].colored);

    // Switched off, nothing happens.
    parameters.tracker.depthImagePointCloud = false;
    // Depth is available again, which leaves the switch as the only reason for silence.
    depthFrame->hasDepth = true;
    handler->addDepthImage(points, *adapter, scene->rig.frameSet, scene->rig.frames);
    EXPECT_EQ(recorder.clouds.size(), 2u);
}

// A textured mesh finds its key frames' pictures only through coloured points,
// so texturing the mesh colours the depth clouds even when nobody asked for them.
TEST_F(SceneHandlerFixture, DepthCloudsAreColouredWhenTheMeshIsTextured) {
    struct Case {
        const char *name;
        bool depthImagePointCloud, useSlam, meshEnabled, meshTextures;
        bool coloured;
    };
    // Colours are expected if the depth cloud is asked for, or if SLAM, the mesh and its textures
    // are all on. Each of the three middle rows turns off one of those three.
    const std::vector<Case> cases = {
        {"textured SLAM mesh", false, true, true, true, true},
        {"untextured mesh", false, true, true, false, false},
        {"textures without the mesh", false, true, false, true, false},
        {"mesh settings without SLAM", false, false, true, true, false},
        {"asked for", true, false, false, false, true},
    };
    for (const Case &c : cases) {
        // All four switches are set in each round, so nothing carries over from the case before.
        parameters.tracker.depthImagePointCloud = c.depthImagePointCloud;
        parameters.slam.useSlam = c.useSlam;
        parameters.slam.meshEnabled = c.meshEnabled;
        parameters.slam.meshTextures = c.meshTextures;
        build();
        const std::shared_ptr<StubDepthFrame> depthFrame = colourAndDepthOfTheFirstFrame({{0.1f, 0.0f, 2.0f}});

        const std::vector<odometry::PointFeature> points;
        const std::unique_ptr<odometry::EKFVioAdapter> adapter =
            odometry::EKFVioAdapter::build(*scene->filter, *scene->trail, parameters);
        handler->addDepthImage(points, *adapter, scene->rig.frameSet, scene->rig.frames);
        ASSERT_EQ(depthFrame->cloud.colors.size(), c.coloured ? 1u : 0u) << c.name;
        if (c.coloured) {
            std::uint8_t rgb[3];
            depthFrame->cloud.colors.getRgb(0, rgb);
            EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{10, 20, 30})) << c.name;
        }
    }
}

TEST(ProjectPointsTest, EveryCameraGetsOneEntryPerPointInOrder) {
    synthetic_tracks::Rig rig(true);
    TrailAdapter adapter;
    // The IMU sits at the world origin without rotation, so IMU coordinates serve as world
    // coordinates for the points below.
    adapter.add(0.0, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
    // Points ahead of and behind the cameras, which look along the IMU's axes as the rig sets them.
    const Eigen::Matrix4d cameraToImu = rig.cameras[0].imuToCamera.inverse();
    // Positions are chosen in the first camera's coordinates and then moved to the world: z = 3
    // and z = 5 lie ahead, z = -3 behind.
    std::vector<odometry::SlamMapPoint> points(3);
    points[0].position = (cameraToImu * Eigen::Vector4d(0.1, 0.0, 3.0, 1.0)).head<3>();
    points[1].position = (cameraToImu * Eigen::Vector4d(0.0, 0.0, -3.0, 1.0)).head<3>();
    points[2].position = (cameraToImu * Eigen::Vector4d(-0.2, 0.1, 5.0, 1.0)).head<3>();
    // Wrong sizes on purpose: five cameras with two pixels each must become two cameras with
    // three.
    std::vector<std::vector<cv::Point2f>> pixels(5, std::vector<cv::Point2f>(2));
    odometry::projectPointsToCameras(adapter, rig.frames, points, pixels);
    ASSERT_EQ(pixels.size(), 2u);
    for (std::size_t camera = 0; camera < 2; ++camera) {
        ASSERT_EQ(pixels[camera].size(), 3u);
        // A point behind the camera gets (-1, -1) instead of being skipped, so pixel i still
        // belongs to point i.
        EXPECT_EQ(pixels[camera][1], cv::Point2f(-1.0f, -1.0f));
        for (std::size_t i : {0u, 2u}) {
            Eigen::Vector2d expected;
            const Eigen::Vector3d inCamera =
                (rig.cameras[camera].imuToCamera * points[i].position.homogeneous()).head<3>();
            // Asserted because the comparison below needs the expected pixel to have been filled
            // in.
            ASSERT_TRUE(rig.cameras[camera].model->rayToPixel(inCamera, expected));
            EXPECT_NEAR(pixels[camera][i].x, expected.x(), 1e-3);
            EXPECT_NEAR(pixels[camera][i].y, expected.y(), 1e-3);
        }
    }
    // Without cameras the old output must be cleared, not left over from the call before.
    odometry::projectPointsToCameras(adapter, {}, points, pixels);
    EXPECT_TRUE(pixels.empty());
}

} // namespace
