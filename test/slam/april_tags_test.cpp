/*
 * Renders a tag scene for a stereo pair, runs the AprilTag component on it and compares what
 * enters the map with the known poses. A typical test fills the parameters, writes the tag file,
 * builds the component, calls shoot() to draw the images and open key frame 1, and then calls
 * detect(), which takes the frame set and stores landmarks and observations in the map. Further
 * tests cover a colour camera with a depth image, running without a tag file, a repeated tag,
 * definitions that end the process, and the choice of mode.
 */
#include "slam/april_tags.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <apriltag/tag36h11.h>
}

#include "slam/map.hpp"
#include "test/slam/april_tag_scene.hpp"
#include "test/support/temporary_folder.hpp"
#include "test/tracker/frame_fixtures.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/image.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/parameters.hpp"

namespace {

// Drawing, camera models and prepared images share these values, so the pictures agree with the
// calibration. A tag 0.2 m wide at 0.4 m covers 400 × 0.2 / 0.4 = 200 pixels.
constexpr double FOCAL = 400;
constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
// Camera 1 sits 0.1 m along camera 0's x.
const util::Pose KEY_FRAME_TO_CAMERA1(Eigen::Vector3d(-0.1, 0, 0), Eigen::Quaterniond::Identity());

util::Pose tiltedPose(const Eigen::Vector3d &position, double angle, const Eigen::Vector3d &axis) {
    return util::Pose(position, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// The angle of the rotation between the two orientations, in radians; angularDistance expects unit
// quaternions.
double angleBetween(const util::Pose &a, const util::Pose &b) {
    return a.orientation.normalized().angularDistance(b.orientation.normalized());
}

// A stereo key frame looking at tags; the tag family and the parameters live as
// long as the component built from them.
class AprilTagScene : public ::testing::Test {
protected:
    AprilTagScene() : config(tracker::FrameSetConfig::build()) {
        // This family serves the renderer; the component is told its family by name through the
        // parameters or the tag file.
        family = tag36h11_create();
        parameters.slam.aprilTagEnabled = true;
        parameters.slam.useLandmarks = true;
        parameters.slam.useVioAbsolutePrior = false;
        parameters.slam.aprilTagFamily = "tag36h11";
        parameters.tracker.stereoOverlapMode = 1;
        frameSet.resize(2);
        for (int i = 0; i < 2; ++i) {
            tracker::Frame &frame = *frameSet.frames[i];
            frame.camera = test_fixtures::pinhole(FOCAL, WIDTH, HEIGHT);
            frame.setWidth(WIDTH);
            frame.setHeight(HEIGHT);
            // The configuration gives roles only to frames with pixels.
            frame.bitmap = test_fixtures::greyBitmap(WIDTH, HEIGHT, 255);
        }
        Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
        // The same -0.1 shift as in KEY_FRAME_TO_CAMERA1. The frame set and the map each hold the
        // stereo geometry, and the drawn images follow it too, so these must change together.
        secondToFirst(0, 3) = -0.1;
        config->configure(frameSet, {Eigen::Matrix4d::Identity(), secondToFirst}, {}, parameters);
        frameSet.config = config;
        // Camera numbers in the map match the indices in frameSet.frames; the tests compare an
        // observation's cameraId with them.
        map->addCamera(0).model = slam::Camera::Model::buildWrapped(parameters.slam, frameSet.frames[0]->camera);
        slam::Camera &second = map->addCamera(1);
        second.pose = KEY_FRAME_TO_CAMERA1;
        second.model = slam::Camera::Model::buildWrapped(parameters.slam, frameSet.frames[1]->camera);
    }
    ~AprilTagScene() override { tag36h11_destroy(family); }

    // Every tag of firstFamily, except the later ones when otherFamily is given.
    std::string definitionFile(const std::vector<slam_test::PlacedTag> &tags, const std::string &otherFamily = "",
        const std::string &firstFamily = "tag36h11") {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i < tags.size(); ++i) {
            // The matrix is written as four rows, with the translation in the last column.
            const Eigen::Matrix4d m = tags[i].tagToWorld.toMatrix();
            nlohmann::json rows = nlohmann::json::array();
            for (int r = 0; r < 4; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2), m(r, 3)});
            // The first tag keeps firstFamily even when otherFamily is given, so a mixed file
            // needs at least two tags.
            const std::string name = i > 0 && !otherFamily.empty() ? otherFamily : firstFamily;
            list.push_back({{"id", tags[i].id}, {"size", tags[i].size}, {"family", name}, {"tagToWorld", rows}});
        }
        return folder.write("tags.json", list.dump());
    }

    // Renders what each camera sees of the tags from the key frame's pose and
    // opens key frame 1 there; a camera not in `seeing` gets a blank image.
    void shoot(const std::vector<slam_test::PlacedTag> &tags, const util::Pose &keyFrameToWorld,
        std::vector<bool> seeing = {true, true}) {
        // Camera 1's pose is the key frame's pose composed with the inverse of key frame to
        // camera, which puts it 0.1 m along the key frame's x.
        const util::Pose cameraToWorld[2] = {
            keyFrameToWorld, util::composePoses(keyFrameToWorld, util::invertPose(KEY_FRAME_TO_CAMERA1))};
        for (int i = 0; i < 2; ++i) {
            // Without tags the renderer gives a plain white picture.
            const std::vector<slam_test::PlacedTag> shown = seeing[i] ? tags : std::vector<slam_test::PlacedTag>{};
            frameSet.frames[i]->bitmap =
                test_fixtures::bitmapOf(slam_test::renderTags(*family, shown, cameraToWorld[i], FOCAL, WIDTH, HEIGHT));
        }
        // Lets a test shoot again under the same number 1: the former key frame is dropped first.
        // Landmarks are not removed here.
        if (map->currentKeyFrame()) map->discardCurrentKeyFrame();
        slam::KeyFrame &keyFrame = map->beginKeyFrame(1);
        keyFrame.pose = keyFrameToWorld;
        // Both poses start out the same; a test that needs another vioPose sets it after shoot().
        keyFrame.vioPose = keyFrameToWorld;
    }

    apriltag_family_t *family;
    odometry::Parameters parameters;
    std::shared_ptr<tracker::FrameSetConfig> config;
    tracker::FrameSet frameSet;
    std::unique_ptr<slam::Map> map = slam::Map::build();
    test_support::TemporaryFolder folder;
};

TEST_F(AprilTagScene, TheRefinedCameraPoseMatchesTheTruthFromEitherCamera) {
    struct Case {
        const char *name;
        std::vector<bool> seeing;
        int expectedCamera;
        bool expectedDepth;
    };
    const Case cases[] = {
        {"both cameras", {true, true}, 0, true},
        {"camera 0 only", {true, false}, 0, false},
        {"camera 1 only", {false, true}, 1, false},
    };
    const slam_test::PlacedTag tag{5, 0.2, tiltedPose(Eigen::Vector3d(1, 2, 3), 0.5, Eigen::Vector3d(0, 1, 0))};
    parameters.slam.aprilTagPath = definitionFile({tag});
    // The tag 0.4 m ahead (200 pixels wide), seen a little from the side.
    const util::Pose cameraInTag = tiltedPose(Eigen::Vector3d(0.03, -0.02, -0.4), 0.15, Eigen::Vector3d(1, -2, 0.5));
    // cameraInTag is the pose of camera 0 in the tag's frame, and camera 0 shares the key frame's
    // pose.
    const util::Pose keyFrameToWorld = util::composePoses(tag.tagToWorld, cameraInTag);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto tags = slam::AprilTag::build(parameters, nullptr);
        shoot({tag}, keyFrameToWorld, c.seeing);
        tags->detect(frameSet, *map);
        ASSERT_TRUE(map->hasLandmark(5));
        // The landmark's pose comes from the definition file and not from the image, hence the
        // tight bound.
        EXPECT_LT((map->landmark(5).pose.position - tag.tagToWorld.position).norm(), 1e-12);
        ASSERT_EQ(map->landmark(5).corners.size(), 4u);
        // Corner 1 is at plus half the tag's size in both x and y.
        EXPECT_LT((map->landmark(5).corners[1] - tag.tagToWorld.transformPoint(Eigen::Vector3d(0.1, 0.1, 0))).norm(),
            1e-6);
        ASSERT_TRUE(map->hasLandmarkObservation(1, 5));
        const slam::LandmarkObservation &observation = map->landmarkObservation(1, 5);
        // Camera 0 is expected whenever it sees the tag, and camera 1 otherwise. Corner depths are
        // expected just when both cameras see it.
        EXPECT_EQ(observation.cameraId, c.expectedCamera);
        EXPECT_EQ(observation.hasDepth, c.expectedDepth);

        const util::Pose truth = c.expectedCamera == 0
                                     ? keyFrameToWorld
                                     : util::composePoses(keyFrameToWorld, util::invertPose(KEY_FRAME_TO_CAMERA1));
        // tagPose is the camera's pose in the tag's frame, so composing it with tagToWorld gives
        // the camera in the world.
        const util::Pose estimated = util::composePoses(tag.tagToWorld, observation.tagPose);
        EXPECT_LT((estimated.position - truth.position).norm(), 0.01);
        EXPECT_LT(angleBetween(estimated, truth), M_PI / 180);
        if (c.expectedDepth) {
            ASSERT_EQ(observation.cornerDepths.size(), 4u);
            const util::Pose worldToCamera = util::invertPose(truth);
            for (int i = 0; i < 4; ++i) {
                // The depth of a corner is its straight distance from the camera centre, not its
                // z.
                const double distance =
                    worldToCamera.transformPoint(map->landmark(5).corners[i]).norm();
                EXPECT_NEAR(observation.cornerDepths[i], distance, 0.01) << "corner " << i;
            }
        }
        // The map is shared by the cases; without this the next hasLandmark() could pass on the
        // landmark of the case before.
        map->removeLandmark(5);
    }
}

// A prepared image that only hands over its pixels (the colour image of a
// depth camera) or, without pixels, stands for the depth image.
class HandedOverImage : public tracker::CpuImage {
public:
    // A null bitmap makes hasOwnPixels() false, which marks the depth image; a null depth makes
    // getRange() give -1.
    HandedOverImage(std::shared_ptr<util::Bitmap> bitmap, std::shared_ptr<const tracker::Camera> camera,
        std::shared_ptr<tracker::DepthFrame> depth, int index)
        : CpuImage(WIDTH, HEIGHT, index),
          bitmap(std::move(bitmap)), camera(std::move(camera)), depth(std::move(depth)) {}
    void detectFeatures(const std::vector<cv::Point2f> &, int, std::vector<cv::Point2f> &,
        odometry::FrameVisualization *) override {}
    void trackFrom(Image &, const std::vector<cv::Point2f> &, std::vector<cv::Point2f> &,
        std::vector<tracker::TrackStatus> &, bool, int) override {}
    float getRange(const Eigen::Vector2f &pixel) const override { return depth ? depth->getRange(pixel) : -1; }
    bool hasOwnPixels() const override { return bitmap != nullptr; }
    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck() const override { return false; }
    bool differsFrom(Image &) override { return true; }
    util::Bitmap *getBitmapPointer() override { return bitmap.get(); }
    std::shared_ptr<const tracker::Camera> getCamera() const override { return camera; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth; }
    void getDebugImage(cv::Mat &, int) override {}
    // Follows the bitmap without a check, so it must not be called on an image made without
    // pixels.
    cv::Mat &getMat() override { return bitmap->getOpenCvMat(); }

private:
    std::shared_ptr<util::Bitmap> bitmap;
    std::shared_ptr<const tracker::Camera> camera;
    std::shared_ptr<tracker::DepthFrame> depth;
};

TEST_F(AprilTagScene, AColourImageWithADepthImageTakesCornerDepthsFromIt) {
    const slam_test::PlacedTag tag{5, 0.2, tiltedPose(Eigen::Vector3d(1, 2, 3), 0.5, Eigen::Vector3d(0, 1, 0))};
    parameters.slam.aprilTagPath = definitionFile({tag});
    auto tags = slam::AprilTag::build(parameters, nullptr);
    // Square on to the tag 0.4 m away, so that every depth pixel holds 400 mm.
    const util::Pose keyFrameToWorld =
        util::composePoses(tag.tagToWorld, util::Pose(Eigen::Vector3d(0.02, 0.01, -0.4), Eigen::Quaterniond::Identity()));
    // Camera 1 gets a blank picture, so corner depths cannot come from a stereo match.
    shoot({tag}, keyFrameToWorld, {true, false});
    auto camera = frameSet.frames[0]->camera;
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::build(parameters);
    // The factor 0.001 turns the stored 400 into 0.4 m. Depth and colour share one camera with an
    // identity transform between them, so a colour pixel and the depth pixel at the same place
    // belong together.
    depth->reset(WIDTH, HEIGHT, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
    auto depthImage = test_fixtures::depthBitmap(WIDTH, HEIGHT);
    depthImage->getOpenCvMat().setTo(400);
    depth->setDepthImage(depthImage, nullptr);
    frameSet.images[0] = std::make_shared<HandedOverImage>(frameSet.frames[0]->bitmap, camera, depth, 0);
    frameSet.images[1] = std::make_shared<HandedOverImage>(nullptr, camera, nullptr, 1);

    tags->detect(frameSet, *map);
    ASSERT_TRUE(map->hasLandmarkObservation(1, 5));
    const slam::LandmarkObservation &observation = map->landmarkObservation(1, 5);
    EXPECT_EQ(observation.cameraId, 0);
    ASSERT_TRUE(observation.hasDepth);
    const util::Pose worldToCamera = util::invertPose(keyFrameToWorld);
    for (int i = 0; i < 4; ++i) {
        // The depth image holds z, while corner depths are distances along the ray. The corner at
        // (-0.1, -0.1) is 0.12 and 0.11 m off the camera's axis, so its distance is the root of
        // 0.0144 + 0.0121 + 0.16, about 0.432 m; the bound of 0.005 would catch a plain 0.4.
        const double distance = worldToCamera.transformPoint(map->landmark(5).corners[i]).norm();
        EXPECT_NEAR(observation.cornerDepths.at(i), distance, 0.005) << "corner " << i;
    }
    const util::Pose estimated = util::composePoses(tag.tagToWorld, observation.tagPose);
    EXPECT_LT((estimated.position - keyFrameToWorld.position).norm(), 0.01);
    EXPECT_LT(angleBetween(estimated, keyFrameToWorld), M_PI / 180);
}

TEST_F(AprilTagScene, WithoutLandmarksNothingEntersTheMap) {
    const slam_test::PlacedTag tag{5, 0.2, util::Pose()};
    parameters.slam.aprilTagPath = definitionFile({tag});
    // The tag is defined and in plain view, so the empty map comes from this setting alone.
    parameters.slam.useLandmarks = false;
    auto tags = slam::AprilTag::build(parameters, nullptr);
    shoot({tag}, util::Pose(Eigen::Vector3d(0, 0, -0.4), Eigen::Quaterniond::Identity()));
    tags->detect(frameSet, *map);
    EXPECT_EQ(map->landmarkCount(), 0u);
}

TEST_F(AprilTagScene, WithoutAFileTheConfiguredAnchorAloneIsKept) {
    parameters.tracker.useStereo = false;
    parameters.slam.aprilTagId = 7;
    parameters.slam.aprilTagSize = 0.2f;
    auto tags = slam::AprilTag::build(parameters, nullptr);
    const util::Pose facing(Eigen::Vector3d(0, 0, -0.4), Eigen::Quaterniond::Identity());
    // Tag 3 is in view but is not the configured anchor 7, so it must leave no landmark.
    shoot({{3, 0.2, util::Pose()}}, facing);
    tags->detect(frameSet, *map);
    EXPECT_EQ(map->landmarkCount(), 0u);

    shoot({{7, 0.2, util::Pose()}}, facing);
    // The odometry's pose in the world that the anchor defines: upright at the origin.
    const util::Pose anchorToWorld(Eigen::Vector3d::Zero(),
        Eigen::Quaterniond(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX())));
    // Set after shoot(), which gives the key frame its pose in the tag's frame. The anchor's world
    // is turned by 90 degrees about x against that frame.
    map->currentKeyFrame()->vioPose = util::composePoses(anchorToWorld, facing);
    tags->detect(frameSet, *map);
    ASSERT_TRUE(map->hasLandmark(7));
    // The default anchor stands upright at the origin: tag y is world -z.
    const util::Pose &anchor = map->landmark(7).pose;
    EXPECT_LT(anchor.position.norm(), 1e-12);
    // Turning (0, 1, 0) by -90 degrees about x gives (0, 0, -1).
    EXPECT_TRUE((anchor.orientation * Eigen::Vector3d::UnitY()).isApprox(-Eigen::Vector3d::UnitZ(), 1e-12));

    parameters.slam.aprilTagId = -1;
    parameters.slam.aprilTagSize = -1;
    auto unsized = slam::AprilTag::build(parameters, nullptr);
    // build() accepts the negative size; detect() is where it ends the process. A death test runs
    // its statement in a child process, so the map of this test is untouched.
    EXPECT_DEATH(unsized->detect(frameSet, *map), "Vexolan ERROR: Invalid aprilTagSize: -1.000000");
}

TEST_F(AprilTagScene, ATagTwiceInOneImageWarnsOnceAndCountsOnce) {
    parameters.tracker.useStereo = false;
    const slam_test::PlacedTag left{5, 0.2, util::Pose(Eigen::Vector3d(-0.15, 0, 0), Eigen::Quaterniond::Identity())};
    const slam_test::PlacedTag right{5, 0.2, util::Pose(Eigen::Vector3d(0.15, 0, 0), Eigen::Quaterniond::Identity())};
    parameters.slam.aprilTagPath = definitionFile({left});
    auto tags = slam::AprilTag::build(parameters, nullptr);
    // At 0.5 m the tags are 160 pixels wide with centres 120 pixels left and right of the middle,
    // so 80 pixels of white part the black squares and both can be found.
    shoot({left, right}, util::Pose(Eigen::Vector3d(0, 0, -0.5), Eigen::Quaterniond::Identity()));
    testing::internal::CaptureStderr();
    tags->detect(frameSet, *map);
    const std::string warnings = testing::internal::GetCapturedStderr();
    const std::string warning = "Vexolan WARN: Detected AprilTag with id=5 multiple times in the same image!";
    const std::size_t first = warnings.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(warnings.find(warning, first + 1), std::string::npos);
    // Both sightings share number 5, so the key frame keeps one observation.
    EXPECT_EQ(map->observedLandmarks(1).size(), 1u);
}

TEST_F(AprilTagScene, BadDefinitionsStopTheBuild) {
    struct Case {
        const char *name;
        // Each case changes the shared parameters just before its checks, so it must overwrite or
        // clear what the case before left there.
        std::function<void()> prepare;
        const char *message;
    };
    const slam_test::PlacedTag a{1, 0.2, util::Pose()};
    const slam_test::PlacedTag b{2, 0.2, util::Pose()};
    const Case cases[] = {
        {"two families", [&] { parameters.slam.aprilTagPath = definitionFile({a, b}, "tag25h9"); },
            "All AprilTags must have the same family!"},
        {"no tags", [&] { parameters.slam.aprilTagPath = folder.write("none.json", "[]"); },
            "AprilTag: 0 markers defined in .*none.json!"},
        {"unknown family", [&] { parameters.slam.aprilTagPath = definitionFile({a, b}, "", "tag99"); },
            "Unrecognized tag family name: tag99."},
        {"unknown default family", [&] {
             // With the path cleared, no file names a family and the one from the parameters is
             // used.
             parameters.slam.aprilTagPath.clear();
             parameters.slam.aprilTagFamily = "tag99h1";
         },
            "Unrecognized tag family name: tag99h1."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // The message is matched as a regular expression, which lets .* stand for the path of the
        // temporary folder.
        EXPECT_DEATH(slam::AprilTag::build(parameters, nullptr), c.message);
        // Building the back end makes the same checks before any key frame.
        EXPECT_DEATH(slam::AprilTag::refuseBadDefinitions(parameters), c.message);
    }
}

TEST(AprilTagMode, PlainPairsRunStereoAndDepthImagesDepth) {
    using slam::AprilTagMode;
    struct Case {
        const char *name;
        // The five flags stand in the order of the arguments of aprilTagMode().
        bool useStereo, hasFirst, hasSecond, firstPixels, secondPixels;
        AprilTagMode mode;
    };
    const Case cases[] = {
        {"frames without prepared images", true, false, false, false, false, AprilTagMode::STEREO},
        {"plain stereo pair", true, true, true, true, true, AprilTagMode::STEREO},
        {"colour image with depth image", true, true, true, true, false, AprilTagMode::DEPTH},
        {"single prepared image", true, true, false, true, false, AprilTagMode::MONO},
        {"first image without pixels", true, true, true, false, true, AprilTagMode::MONO},
        {"stereo off", false, true, true, true, true, AprilTagMode::MONO},
    };
    for (const Case &c : cases) {
        // With stereo on, two images with pixels, or no prepared images at all, give STEREO. When
        // both images exist but just the first has pixels, the mode is DEPTH; the remaining cases
        // fall back to MONO.
        EXPECT_EQ(slam::aprilTagMode(c.useStereo, c.hasFirst, c.hasSecond, c.firstPixels, c.secondPixels), c.mode)
            << c.name;
    }
    // Corner numbers run from 0 to 3, so 4 is the first one past the end.
    EXPECT_DEATH(slam::aprilTagCorner(4, 1.0), "AprilTag: invalid corner id: 4");
}

} // namespace
