/*
 * Checks map points made from rendered images against the room those images show, so the expected
 * distance is known along any ray. The fixture tests run detection and triangulation by hand, for
 * a stereo pair and for two single views; a third test feeds a hand-made match to mono
 * triangulation to probe its error limit, and the last lets a key frame creator do the whole job
 * from tracks and images. In each, the frame set is configured first, because the map cameras, the
 * triangulator and the creator are built from it. New map points take their ids from a counter
 * that the test owns and passes by pointer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "slam/key_frame_creator.hpp"
#include "slam/map.hpp"
#include "slam/orb.hpp"
#include "slam/triangulator.hpp"
#include "test/odometry/stereo_track_scene.hpp"
#include "test/slam/rendered_scene.hpp"
#include "test/slam/rig_scene.hpp"
#include "tools/synthetic/recording_writer.hpp"
#include "util/parameters.hpp"

namespace {

using slam_test::median;
using slam_test::RenderedRig;
using slam_test::transformPoint;

constexpr double DEPTH = 2.0;

// A wide room whose far wall stands 2 m ahead of the first camera at the IMU's
// origin: that wall fills the view.
synthetic::Room wallRoom() {
    const synthetic::RigCamera first = synthetic::createRig(synthetic::LensModel::RadialTangential, true)[0];
    // The camera sits away from the IMU, so the wall is placed from the camera centre: element (0,
    // 3) is that centre's world x. The room then spans from 1 m behind the centre to 2 m ahead of
    // it.
    const double centreX =
        synthetic::cameraToWorld(first, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero())(0, 3);
    return synthetic::Room(Eigen::Vector3d(centreX - 1.0, -5, -4), Eigen::Vector3d(centreX + DEPTH, 5, 4), 11);
}

// Holds the room, the rig that renders it, and the map and id counter the triangulator writes to.
// A test configures a frame set, calls addMapCameras, builds the triangulator and then begins a
// key frame.
struct RenderedWall : ::testing::Test {
    RenderedWall() : room(wallRoom()), rig(room) { parameters.tracker.stereoOverlapMode = 1; }

    // The map's cameras for the frame set's frames, placed relative to the first one.
    void addMapCameras(const tracker::FrameSet &frameSet, std::size_t count) {
        // Starts a new map, so references to cameras or key frames of an earlier one end here;
        // call this before beginKeyFrame. The frame set must already be configured, as its frames
        // supply the camera models.
        map = slam::Map::build();
        for (std::size_t c = 0; c < count; ++c) {
            slam::Camera &camera = map->addCamera(static_cast<int>(c));
            camera.model = slam::Camera::Model::buildWrapped(parameters.slam, frameSet.frames[c]->camera);
            // Goes from the first camera's coordinates to the IMU's and on to camera c's. For c =
            // 0 the product is the identity, up to rounding, so the map's body frame is the first
            // camera.
            camera.pose =
                util::poseFromMatrix(rig.cameras[c].imuToCamera * rig.cameras[0].imuToCamera.inverse());
        }
    }

    // Builds a new detector for the size of the given image on each call, so two views are
    // detected independently of each other.
    std::vector<slam::MultiLevelKeyPoint> detect(const cv::Mat &image) const {
        auto descriptors = slam::Descriptors::build(parameters.slam);
        auto detector = descriptors->createDetector(image.cols, image.rows, parameters.tracker);
        std::vector<slam::MultiLevelKeyPoint> keyPoints;
        detector->detect(image, keyPoints);
        return keyPoints;
    }

    // Median range error of the map points, whose positions are in the frame of
    // a camera placed at cameraToWorld.
    double medianRangeError(const std::vector<int> &ids, const Eigen::Matrix4d &cameraToWorld) const {
        // The range error is relative: 0.01 at a true distance of 2 m is 2 cm. Taking the median
        // lets a minority of bad points, including those whose ray misses the room and counts as
        // infinite, pass without hiding a general error. With no ids the median is infinite, so an
        // upper bound on it fails.
        std::vector<double> errors;
        for (int id : ids) {
            const Eigen::Vector3d point = transformPoint(cameraToWorld, map->mapPoint(id, true).position);
            errors.push_back(rig.rangeError(cameraToWorld, point));
        }
        return median(errors);
    }

    float focalLength() const { return static_cast<float>(rig.cameras[0].model->getFocalLength()); }

    // Must stay declared before rig: members are initialised in declaration order, and rig keeps a
    // reference to this room and not a copy.
    synthetic::Room room;
    RenderedRig rig;
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map;
    // The triangulator gets a pointer to this counter. It starts at 1, so the ids given out so far
    // are 1 to nextMapPointId - 1.
    int nextMapPointId = 1;
};

// Both views come from one IMU pose at the origin, so the true camera pose for judging the points
// is the first camera's.
TEST_F(RenderedWall, StereoPointsOfARenderedPairLieOnTheWall) {
    tracker::FrameSet frameSet;
    std::shared_ptr<tracker::FrameSetConfig> config;
    rig.configure(frameSet, config, 2, Eigen::Vector3d::Zero(), parameters);
    addMapCameras(frameSet, 2);
    auto triangulator = slam::Triangulator::build(frameSet, &nextMapPointId, parameters);
    slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
    std::vector<slam::MultiLevelKeyPoint> keyPoints = detect(frameSet.frames[0]->bitmap->getOpenCvMat());
    // Counted before the call, which is handed keyPoints itself, so that the yield below refers to
    // the full detection.
    const std::size_t detected = keyPoints.size();
    std::vector<slam::MultiLevelKeyPoint> nonOverlap;
    std::vector<std::int32_t> ids;
    const std::size_t created = triangulator->triangulateStereo(*map, frameSet, map->camera(0), map->camera(1),
        focalLength(), keyPoints, nonOverlap, ids, keyFrame);
    // More than half of the detected key points must become map points: with 101 detected, 101 / 2
    // is 50 and at least 51 are needed. This also keeps the median from resting on a handful of
    // points.
    ASSERT_GT(created, detected / 2);
    EXPECT_LT(medianRangeError(std::vector<int>(ids.begin(), ids.end()), rig.cameraToWorld(0, Eigen::Vector3d::Zero())),
        0.01);
}

// Two single views 0.3 m apart replace the stereo pair. At the 2 m wall that baseline shifts a
// point by 0.3 / 2 = 0.15 on the normalised image plane.
TEST_F(RenderedWall, MonoPointsOfKeyFramesThirtyCentimetresApartLieOnTheWall) {
    constexpr double step = 0.3;
    const Eigen::Matrix4d previousCamera = rig.cameraToWorld(0, Eigen::Vector3d::Zero());
    // The rig moves along the camera's own x axis, to its right.
    const Eigen::Vector3d currentImu = step * previousCamera.block<3, 1>(0, 0);
    // The IMU keeps its identity orientation in both views, so the camera moves by exactly the
    // IMU's displacement and does not turn.
    const Eigen::Matrix4d currentCamera = rig.cameraToWorld(0, currentImu);
    tracker::FrameSet previous, current;
    std::shared_ptr<tracker::FrameSetConfig> previousConfig, currentConfig;
    rig.configure(previous, previousConfig, 1, Eigen::Vector3d::Zero(), parameters);
    rig.configure(current, currentConfig, 1, currentImu, parameters);
    // The map camera is taken from the current view, the one in whose frame the new points are
    // expressed and later judged.
    addMapCameras(current, 1);

    const std::vector<slam::MultiLevelKeyPoint> previousKeyPoints = detect(previous.frames[0]->bitmap->getOpenCvMat());
    const std::vector<slam::MultiLevelKeyPoint> currentKeyPoints = detect(current.frames[0]->bitmap->getOpenCvMat());
    std::vector<cv::DMatch> matches;
    slam::Descriptors::build(parameters.slam)->match(previousKeyPoints, currentKeyPoints, matches);
    // Drops weak matches before triangulation, as a wrong pair would give a point off the wall; a
    // distance of exactly 40 is kept. The previous view is the query side and the current view the
    // train side, the same order in which the key points are passed below.
    matches.erase(std::remove_if(matches.begin(), matches.end(), [](const cv::DMatch &m) { return m.distance > 40; }),
        matches.end());

    auto triangulator = slam::Triangulator::build(current, &nextMapPointId, parameters);
    slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
    // Maps previous camera coordinates to current ones. The camera moved 0.3 m to its right, so
    // the translation is about (-0.3, 0, 0): old points appear further left.
    const util::Pose previousToCurrent = util::poseFromMatrix(currentCamera.inverse() * previousCamera);
    const std::size_t created = triangulator->triangulateMono(*map, map->camera(0), focalLength(), matches,
        previousKeyPoints, currentKeyPoints, previousToCurrent, keyFrame);
    ASSERT_GT(created, 50u);
    std::vector<int> ids;
    // No id list is passed to triangulateMono, so the ids are recovered from the counter, which
    // started at 1 and was used for this call alone.
    for (int id = 1; id < nextMapPointId; ++id) ids.push_back(id);
    EXPECT_LT(medianRangeError(ids, currentCamera), 0.03);
}

} // namespace

namespace {

// The limit test of mono triangulation at its boundary: a point whose larger
// normalised-plane error equals the square of the limit is still accepted.
TEST(TriangulationLimitTest, ErrorEqualToTheSquaredLimitIsAccepted) {
    odometry::Parameters parameters;
    tracker::FrameSet frameSet;
    std::shared_ptr<tracker::FrameSetConfig> config;
    const cv::Mat image(480, 752, CV_8UC1, cv::Scalar(128));
    slam_test::configureMono(frameSet, config, image, parameters);
    auto map = slam::Map::build();
    slam::Camera &camera = map->addCamera(0);
    camera.model = slam::Camera::Model::buildWrapped(parameters.slam, frameSet.frames[0]->camera);
    int nextMapPointId = 1;
    auto triangulator = slam::Triangulator::build(frameSet, &nextMapPointId, parameters);
    slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
    // The same motion as a camera that moved 0.3 to its right without turning.
    const util::Pose previousToCurrent(Eigen::Vector3d(-0.3, 0, 0), Eigen::Quaterniond::Identity());
    // The same motion the triangulator forms from the camera's (identity) pose.
    const Eigen::Matrix4d motion =
        util::composePoses(util::composePoses(camera.pose, previousToCurrent), util::invertPose(camera.pose))
            .toMatrix();

    // Key points are made by hand, with one level each, so that their pixel positions are under
    // full control.
    auto keyPoint = [](float x, float y) {
        slam::MultiLevelKeyPoint k;
        k.x = x;
        k.y = y;
        k.levels.resize(1);
        return k;
    };
    // Follows the camera model from pixel to ray. The error computed from these rays has to agree
    // with the triangulator's practically to the last bit, so changing the types or steps here can
    // move the test off the boundary. EXPECT is used because a failing ASSERT returns without a
    // value, which a lambda returning a vector cannot do.
    auto ray = [&](const slam::MultiLevelKeyPoint &k) {
        const float pixel[2] = {k.x, k.y};
        float model[2];
        double r[3];
        EXPECT_TRUE(camera.model->imageToModel(pixel, model) && camera.model->unprojectToRay(model, r));
        return Eigen::Vector3d(r[0], r[1], r[2]);
    };
    const std::vector<cv::DMatch> match = {cv::DMatch(0, 0, 0.0f)};
    int tried = 0, found = 0;
    // Small vertical disagreements between the views give errors of many sizes;
    // those that are exactly the square of a double test the boundary.
    for (int k = 1; k <= 200 && found < 3; ++k) {
        const std::vector<slam::MultiLevelKeyPoint> previous = {keyPoint(400.0f, 250.0f)};
        // Between the views x goes from 400 to 332.5, a shift of 67.5 pixels; at a focal length of
        // 450 and a baseline of 0.3 that is a depth of 0.3 * 450 / 67.5 = 2. The y offset has no
        // counterpart in the motion, so it shows up as ray error.
        const float y = 250.0f + 0.01f * static_cast<float>(k);
        const std::vector<slam::MultiLevelKeyPoint> current = {keyPoint(332.5f, y)};
        const Eigen::Vector3d rayPrevious = ray(previous[0]), rayCurrent = ray(current[0]);
        Eigen::Vector3d x;
        ASSERT_TRUE(slam::triangulateTwoRays(rayCurrent, rayPrevious, motion, 0, 1e100, x));
        // The triangulated point x is in the current camera's frame; the inverse motion brings it
        // back to the previous one, so each view can be compared with its own ray.
        const Eigen::Matrix4d inverse = motion.inverse();
        const Eigen::Vector3d xPrevious = inverse.topLeftCorner<3, 3>() * x + inverse.topRightCorner<3, 1>();
        const double error = std::max(
            (rayPrevious.head<2>() / rayPrevious.z() - xPrevious.head<2>() / xPrevious.z()).squaredNorm(),
            (rayCurrent.head<2>() / rayCurrent.z() - x.head<2>() / x.z()).squaredNorm());
        // The square root is rounded, so squaring it need not return the error. An error of 0.25
        // gives 0.5 and exactly 0.25 again, while 2 gives a root whose square is slightly above 2;
        // such cases are skipped. A zero error is skipped too, since no smaller limit exists for
        // the second check.
        const double limit = std::sqrt(error);
        ++tried;
        if (!(error > 0) || limit * limit != error) continue;
        ++found;
        // The triangulator was built before the loop, so the test depends on it reading the limit
        // from this parameters object at each call.
        parameters.slam.triangulationMaxRayError = limit;
        EXPECT_EQ(triangulator->triangulateMono(*map, camera, 450.0f, match, previous, current, previousToCurrent,
                      keyFrame),
            1u)
            << "error " << error << " limit " << limit;
        // The next double below the limit: its square is less than the error, so the same match
        // must now give no point. Together the two calls pin the comparison down to one rounding
        // step.
        parameters.slam.triangulationMaxRayError = std::nextafter(limit, 0.0);
        EXPECT_EQ(triangulator->triangulateMono(*map, camera, 450.0f, match, previous, current, previousToCurrent,
                      keyFrame),
            0u)
            << "error " << error << " limit " << limit;
    }
    // Without this check the loop could pass after skipping all its candidates, with the boundary
    // never tested.
    EXPECT_EQ(found, 3) << "of " << tried;
}

} // namespace

namespace {

// A key frame of the room walk with ORB on: the frame set carries the rendered
// views of the room the tracks were drawn in.
TEST(RoomWalkKeyFrameTest, OrbMapPointsLieOnTheRoomAndTracksKeepTheirIds) {
    odometry::Parameters parameters;
    parameters.tracker.stereoOverlapMode = 1;
    // With no ORB features asked for, the ORB half of the test would have nothing to check.
    ASSERT_GT(parameters.slam.orbFeatures, 0u);
    StereoTrackScene::Options options;
    StereoTrackScene scene(parameters, synthetic::createRecordingTrajectory(), options);
    const synthetic::Room room = synthetic::createRecordingRoom(options.seed);
    // The rig refers to room, so room has to be a named object that outlives it.
    const RenderedRig rig(room);
    constexpr double t = 3.0;
    std::vector<tracker::Track> tracks = scene.observe(t);
    ASSERT_FALSE(tracks.empty());
    const synthetic::MotionState state = scene.trajectory().at(t);
    auto frameSet = std::make_shared<tracker::FrameSet>();
    std::shared_ptr<tracker::FrameSetConfig> config;
    rig.configure(*frameSet, config, 2, state.position, parameters, state.imuToWorld);
    const Eigen::Matrix4d firstCamera = rig.cameraToWorld(0, state.position, state.imuToWorld);

    // Each track's distance is the room's along its first pixel's ray.
    for (tracker::Track &track : tracks) {
        // A negative x in the second view marks a track that the second camera does not see:
        // point[1].x = -1 gives cameras {0, -1} and statuses {OBSERVED, NONE}.
        track.camera = {0, track.point[1].x >= 0 ? 1 : -1};
        track.status = {tracker::TrackStatus::OBSERVED,
            track.point[1].x >= 0 ? tracker::TrackStatus::OBSERVED : tracker::TrackStatus::NONE};
        Eigen::Vector3d ray;
        ASSERT_TRUE(rig.cameras[0].model->pixelToRay(Eigen::Vector2d(track.point[0].x, track.point[0].y), ray));
        int plane;
        Eigen::Vector3d hit;
        const Eigen::Vector3d centre = firstCamera.topRightCorner<3, 1>();
        // The pixel's ray is in camera coordinates, so it is rotated to the world before meeting
        // the room. The range stored below is the distance from the camera centre to the hit, not
        // the depth along the optical axis.
        ASSERT_TRUE(room.intersect(centre, firstCamera.topLeftCorner<3, 3>() * ray, plane, hit));
        track.range = static_cast<float>((hit - centre).norm());
    }

    slam::Slam::Input input;
    input.frameSet = frameSet;
    input.frameNumber = 7;
    slam::Slam::TrailPose pose;
    pose.frameNumber = 7;
    pose.time = t;
    const Eigen::Matrix4d worldToCamera = firstCamera.inverse();
    // Copies the 16 elements in Eigen's default column-major order, which puts the translation in
    // elements 12 to 14. The key frame position check below would catch a transposed matrix.
    std::copy(worldToCamera.data(), worldToCamera.data() + 16, pose.worldToCamera.begin());
    input.poseTrail.push_back(pose);
    input.tracks = tracks;

    auto map = slam::Map::build();
    int nextMapPointId = 1;
    auto creator = slam::KeyFrameCreator::build(&nextMapPointId, *frameSet, parameters, nullptr);
    creator->createKeyFrame(*map, input, false);
    const slam::KeyFrame *keyFrame = map->currentKeyFrame();
    ASSERT_NE(keyFrame, nullptr);
    EXPECT_LT((keyFrame->pose.position - firstCamera.topRightCorner<3, 1>()).norm(), 1e-9);
    // The test adds no cameras to the map, so both must come from the key frame creator.
    ASSERT_EQ(map->cameraCount(), 2u);

    const int trackPoints = static_cast<int>(tracks.size());
    std::vector<double> trackErrors, orbErrors;
    int orbPoints = 0;
    for (int id : map->observedMapPoints(keyFrame->id)) {
        // The pose trail gave the key frame its world pose, so map positions are already world
        // positions and are not transformed first, unlike in the fixture's tests.
        const double error = rig.rangeError(firstCamera, map->mapPoint(id, true).position);
        // Ids start at 1 and the track points are expected to come first, in track order. With 40
        // tracks, id 1 belongs to tracks[0], id 40 to tracks[39], and ids from 41 on are ORB
        // points.
        if (id <= trackPoints) {
            EXPECT_EQ(creator->trackIdOfMapPoint(id), tracks[id - 1].id);
            trackErrors.push_back(error);
        } else {
            ++orbPoints;
            EXPECT_TRUE(map->hasDescriptors(id)) << id;
            orbErrors.push_back(error);
        }
    }
    // Each track must have given a map point that the key frame observes.
    EXPECT_EQ(trackErrors.size(), tracks.size());
    EXPECT_GT(orbPoints, 100);
    // Track points get the tighter bound because their ranges were taken from the room itself; ORB
    // points have to find their depth from the images.
    EXPECT_LT(median(trackErrors), 1e-3);
    EXPECT_LT(median(orbErrors), 0.01);
}

} // namespace
