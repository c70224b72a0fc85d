/*
 * Checks the pair of images that RGBDFactory makes from a colour bitmap and a depth bitmap. The
 * first image owns the grey pixels and tracks by their content; the second shares those pixels and
 * receives features from the first through the measured depth. The scene is a flat wall with a
 * hole in its depth, so expected positions can be worked out by hand. Passing a null depth camera
 * means that the depth is already aligned with the colour image.
 */
#include "tracker/image.hpp"

#include "frame_fixtures.hpp"
#include "synthetic_images.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using test_fixtures::bitmapOf;
using test_fixtures::pinhole;
using tracker::TrackStatus;

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;
// Metres per raw depth unit: 2000 * 0.001 = 2 m.
constexpr double DEPTH_SCALE = 0.001;

class RGBDImageTest : public ::testing::Test {
protected:
    // A wall 2 m away with a hole at the top-left corner.
    RGBDImageTest() : depth(test_fixtures::depthBitmap(WIDTH, HEIGHT)) {
        depth->getOpenCvMat().setTo(2000);
        // The sub-matrix is a view of the same pixels, so this writes into depth itself. A raw
        // value of 0 means no measurement; feature (5, 5) in the first test falls into this
        // region.
        depth->getOpenCvMat()(cv::Rect(0, 0, 20, 20)).setTo(0);
    }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera = pinhole(100, 80, 60, WIDTH, HEIGHT);
    std::shared_ptr<util::Bitmap> depth;
    cv::Mat texture = test::smoothTexture(WIDTH, HEIGHT);
};

TEST_F(RGBDImageTest, WithoutADepthCameraTheDepthIsAlignedAndAPrivateCopy) {
    const tracker::Extrinsics extrinsics = {Eigen::Matrix4d::Identity()};
    auto factory = tracker::Image::RGBDFactory::build(parameters, extrinsics);
    auto pair = factory->createImages(camera, *bitmapOf(texture), nullptr, *depth, DEPTH_SCALE, extrinsics);
    tracker::Image &colour = *pair.first, &depthImage = *pair.second;
    // Wipes the caller's bitmap after the pair is made. A pair that still referred to it would
    // read 0 below instead of 2 m.
    depth->getOpenCvMat().setTo(0);

    EXPECT_EQ(colour.cameraIndex, 0);
    EXPECT_EQ(depthImage.cameraIndex, 1);
    EXPECT_EQ(colour.width, WIDTH);
    EXPECT_EQ(depthImage.getCamera(), camera);
    EXPECT_EQ(colour.getDepthCamera(), camera);
    EXPECT_EQ(colour.getDepthScale(), DEPTH_SCALE);
    EXPECT_NE(colour.getSharedDepthBitmap(), depth);
    EXPECT_NEAR(colour.getRange(Eigen::Vector2f(80, 60)), 2.0, 1e-5) << "the copy survives the caller's buffer";
    EXPECT_FALSE(depthImage.hasDisparity());
    EXPECT_TRUE(colour.hasOwnPixels());
    EXPECT_FALSE(depthImage.hasOwnPixels());
    EXPECT_FALSE(colour.allowsEpipolarCheck());
    EXPECT_FALSE(colour.isPreTracked());
    EXPECT_EQ(depthImage.getMat().data, colour.getMat().data) << "the colour image's pixels";
    EXPECT_EQ(cv::norm(colour.getMat(), texture, cv::NORM_INF), 0.0);

    // Aligned: features keep their pixel where there is depth.
    std::vector<cv::Point2f> points;
    std::vector<TrackStatus> statuses;
    // (50, 40) lies on the wall and (5, 5) in the hole. A feature without depth still gets an
    // output entry, with its old position and NOT_OBSERVED, so results stay aligned with the
    // input.
    depthImage.trackFrom(colour, {{50, 40}, {5, 5}}, points, statuses, false, 0);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_NEAR(points[0].x, 50, 1e-4);
    EXPECT_NEAR(points[0].y, 40, 1e-4);
    EXPECT_EQ(points[1], cv::Point2f(5, 5));
    EXPECT_EQ(statuses, std::vector<TrackStatus>({TrackStatus::OBSERVED, TrackStatus::NOT_OBSERVED}));
}

TEST_F(RGBDImageTest, ADepthCameraReceivesTheColourFeaturesThroughTheDepth) {
    // The depth camera is 10 cm to the right of the colour camera.
    Eigen::Matrix4d imuToDepth = Eigen::Matrix4d::Identity();
    // The matrix maps IMU coordinates, here equal to the colour camera's, into the depth camera,
    // so a camera 0.1 m to the right has -0.1 here.
    imuToDepth(0, 3) = -0.1;
    const tracker::Extrinsics extrinsics = {Eigen::Matrix4d::Identity(), imuToDepth};
    auto depthCamera = pinhole(100, 80, 60, WIDTH, HEIGHT);
    auto factory = tracker::Image::RGBDFactory::build(parameters, extrinsics);
    auto pair = factory->createImages(camera, *bitmapOf(texture), depthCamera, *depth, DEPTH_SCALE, extrinsics);
    EXPECT_EQ(pair.second->getCamera(), depthCamera);
    EXPECT_EQ(pair.first->getDepthCamera(), depthCamera);

    std::vector<cv::Point2f> points;
    std::vector<TrackStatus> statuses;
    // Pixel (100, 80) at z = 2 m is the point (0.4, 0.4, 2). In the depth camera it is (0.3, 0.4,
    // 2), which projects to x = 80 + 100 * 0.15 = 95 and y = 80.
    pair.second->trackFrom(*pair.first, {{80, 60}, {100, 80}}, points, statuses, false, 0);
    EXPECT_EQ(statuses, std::vector<TrackStatus>({TrackStatus::OBSERVED, TrackStatus::OBSERVED}));
    // 100 * 0.1 / 2 = 5 pixels to the left in the depth camera.
    EXPECT_NEAR(points[0].x, 75, 0.05);
    EXPECT_NEAR(points[0].y, 60, 0.05);
    // Off the axis the crossing is found to within a depth pixel's step.
    EXPECT_NEAR(points[1].x, 95, 0.2);
    EXPECT_NEAR(points[1].y, 80, 0.2);
}

TEST_F(RGBDImageTest, ColourImagesTrackAndCompareThroughTheirGreyImages) {
    const tracker::Extrinsics extrinsics = {Eigen::Matrix4d::Identity()};
    parameters.tracker.subPixelMaxIterations = 0;
    auto factory = tracker::Image::RGBDFactory::build(parameters, extrinsics);
    auto previous = factory->createImages(camera, *bitmapOf(texture), nullptr, *depth, DEPTH_SCALE, extrinsics);
    auto current = factory->createImages(camera, *bitmapOf(test::smoothTexture(WIDTH, HEIGHT, 1.5, 2.0)), nullptr,
        *depth, DEPTH_SCALE, extrinsics);
    auto same = factory->createImages(camera, *bitmapOf(texture), nullptr, *depth, DEPTH_SCALE, extrinsics);

    std::vector<cv::Point2f> points;
    std::vector<TrackStatus> statuses;
    // The current texture is the previous one shifted by (1.5, 2), so (70, 50) should arrive at
    // (71.5, 52).
    current.first->trackFrom(*previous.first, {{70, 50}}, points, statuses, false, 0);
    ASSERT_EQ(statuses, std::vector<TrackStatus>({TrackStatus::OBSERVED}));
    EXPECT_NEAR(points[0].x, 71.5, 0.1);
    EXPECT_NEAR(points[0].y, 52.0, 0.1);

    EXPECT_FALSE(same.first->differsFrom(*previous.first));
    EXPECT_TRUE(current.first->differsFrom(*previous.first));
    // The depth images report a difference although the colour images of the same two pairs
    // compare as equal.
    EXPECT_TRUE(same.second->differsFrom(*previous.second));

    std::vector<cv::Point2f> corners;
    current.first->detectFeatures({}, 10, corners, nullptr);
    EXPECT_FALSE(corners.empty());

    // The depth image shares the grey image: it outlives its colour image.
    const std::uint8_t *pixels = current.first->getMat().data;
    // The address had to be read before this reset, which destroys the colour image's handle on
    // the pixels.
    current.first.reset();
    EXPECT_EQ(current.second->getMat().data, pixels);
    EXPECT_EQ(current.second->getBitmapPointer()->getWidth(), WIDTH);
}

using RGBDImageDeathTest = RGBDImageTest;

TEST_F(RGBDImageDeathTest, DepthCameraImagesDetectNothing) {
    const tracker::Extrinsics extrinsics = {Eigen::Matrix4d::Identity()};
    auto factory = tracker::Image::RGBDFactory::build(parameters, extrinsics);
    auto pair = factory->createImages(camera, *bitmapOf(texture), nullptr, *depth, DEPTH_SCALE, extrinsics);
    std::vector<cv::Point2f> corners;
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run.
    EXPECT_DEATH(pair.second->detectFeatures({}, 10, corners, nullptr), "^Vexolan ERROR: x:82\n");
}

} // namespace
