/*
 * Builds tracker images from synthetic pictures through the image factory and checks what comes
 * out: pixels, camera, comparison, flow tracking, corner detection and stereo depth. The tests
 * share one path: set the fixture's parameters, build a factory from them, wrap a matrix in a
 * bitmap, create images and question them. Exact pixel checks use the maximum norm, where 0 means
 * that no pixel differs. The suite at the end expects the process to abort with a given message.
 */
#include "tracker/image.hpp"

#include "frame_fixtures.hpp"
#include "synthetic_images.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"
#include "util/point_cloud.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

using test_fixtures::bitmapOf;
using test_fixtures::pinhole;

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;
constexpr double FOCAL = 100;
constexpr double BASELINE = 0.1;

// The second camera BASELINE to the right of the first, as IMU-to-camera matrices.
tracker::Extrinsics stereoExtrinsics() {
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    // The matrix maps first-camera coordinates to the second camera, so placing that camera to the
    // right shifts points left: a point at x = 0 lands at x = -0.1.
    second(0, 3) = -BASELINE;
    return {Eigen::Matrix4d::Identity(), second};
}

// GoogleTest constructs this fixture anew for each test, so a parameter changed in one test is
// back at its default in the next.
class ImageFactoryTest : public ::testing::Test {
protected:
    // Images point at their factory's shared data: keep the factory while they live.
    std::unique_ptr<tracker::Image::Factory> factory() { return tracker::Image::Factory::build(parameters); }

    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera = pinhole(FOCAL, WIDTH / 2.0, HEIGHT / 2.0, WIDTH, HEIGHT);
    const tracker::Extrinsics extrinsics = {Eigen::Matrix4d::Identity()};
    const cv::Mat texture = test::blockTexture(WIDTH, HEIGHT, 7);
};

TEST_F(ImageFactoryTest, GreyInputWithoutUndistortionIsAPooledCopy) {
    auto images = factory();
    auto input = bitmapOf(texture);
    auto image = images->createImage(*input, camera, 0, extrinsics);
    EXPECT_EQ(image->width, WIDTH);
    EXPECT_EQ(image->height, HEIGHT);
    EXPECT_EQ(image->cameraIndex, 0);
    EXPECT_EQ(image->getCamera(), camera);
    EXPECT_NE(image->getBitmapPointer(), input.get());
    EXPECT_EQ(image->getSharedBitmap().get(), image->getBitmapPointer());
    EXPECT_EQ(image->getMat().data, image->getBitmapPointer()->getData()) << "a header, not a copy";
    // Clearing the input after the image exists shows that the pixels were copied: an image still
    // sharing the input's buffer would now read as black and fail the next line.
    input->getOpenCvMat().setTo(0);
    EXPECT_EQ(cv::norm(image->getMat(), texture, cv::NORM_INF), 0.0);
    EXPECT_TRUE(image->hasOwnPixels());
    EXPECT_FALSE(image->isPreTracked());
    EXPECT_TRUE(image->allowsEpipolarCheck());
    EXPECT_FALSE(image->hasDisparity());
    EXPECT_FALSE(image->getSharedDepthBitmap());
}

TEST_F(ImageFactoryTest, ColourInputIsConvertedRedFirstIgnoringAlpha) {
    cv::Mat rgba(HEIGHT, WIDTH, CV_8UC4);
    // The upper bound is exclusive, so bytes run from 0 to 255. Alpha is random too, so a
    // conversion that let it influence the grey value would show up.
    cv::randu(rgba, 0, 256);
    cv::Mat rgb;
    cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
    cv::Mat expected;
    // Red and blue have different weights in the grey formula, so reading the channels as blue
    // first would give other values than these.
    cv::cvtColor(rgba, expected, cv::COLOR_RGBA2GRAY);
    for (const cv::Mat &colour : {rgba, rgb}) {
        auto images = factory();
        // The temporary bitmap is destroyed at the end of this statement, so the checks below also
        // need the image to have pixels of its own.
        auto image = images->createImage(*bitmapOf(colour), camera, 0, extrinsics);
        ASSERT_EQ(image->getMat().type(), CV_8UC1);
        EXPECT_EQ(cv::norm(image->getMat(), expected, cv::NORM_INF), 0.0) << colour.channels() << " channels";
    }
}

TEST_F(ImageFactoryTest, UndistortedGreyInputIsTheUndistortersOutputWithoutACopy) {
    parameters.tracker.undistortImages = true;
    // Half the input width, so 80: the image, its bitmap and its camera must all report the new
    // size rather than 160.
    parameters.tracker.undistortTargetWidth = WIDTH / 2;
    auto images = factory();
    auto input = bitmapOf(texture);
    auto image = images->createImage(*input, camera, 0, extrinsics);
    int targetWidth = 0, targetHeight = 0;
    image->getCamera()->getImageSize(targetWidth, targetHeight);
    EXPECT_NE(image->getCamera(), camera);
    EXPECT_EQ(targetWidth, WIDTH / 2);
    EXPECT_EQ(image->width, targetWidth);
    EXPECT_EQ(image->height, targetHeight);
    EXPECT_EQ(image->getBitmapPointer()->getWidth(), targetWidth);

    // Colour after grey: converted first, as the undistorter serves grey images only.
    cv::Mat rgb;
    cv::cvtColor(texture, rgb, cv::COLOR_GRAY2RGB);
    auto colour = images->createImage(*bitmapOf(rgb), camera, 0, extrinsics);
    EXPECT_EQ(colour->getMat().type(), CV_8UC1);
    // A grey pixel turned into three equal channels converts back to the same value, so both
    // inputs reach the undistorter with identical pixels and the results must match exactly.
    EXPECT_EQ(cv::norm(colour->getMat(), image->getMat(), cv::NORM_INF), 0.0);
}

TEST_F(ImageFactoryTest, StereoPairsAreLeftFirstAndAMonoFactoryStillPreparesTheRightImage) {
    parameters.tracker.rectifiedInput = true;
    const cv::Mat right = test::blockTexture(WIDTH, HEIGHT, 8);
    auto images = factory();
    auto pair = images->createStereoImages(*bitmapOf(texture), *bitmapOf(right), camera, camera,
        stereoExtrinsics());
    EXPECT_EQ(pair.first->cameraIndex, 0);
    EXPECT_EQ(pair.second->cameraIndex, 1);
    EXPECT_EQ(cv::norm(pair.first->getMat(), texture, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(pair.second->getMat(), right, cv::NORM_INF), 0.0);

    // A factory set up by a single camera has no second undistorter: the right
    // input still gets a grey buffer of its own.
    auto mono = factory();
    auto single = mono->createImage(*bitmapOf(texture), camera, 0, extrinsics);
    // Kept in a variable so that its pixels can be cleared after the pair is made; the right image
    // must not change with them.
    auto rightInput = bitmapOf(right);
    auto monoPair = mono->createStereoImages(*bitmapOf(texture), *rightInput, camera, camera, extrinsics);
    rightInput->getOpenCvMat().setTo(0);
    EXPECT_EQ(cv::norm(monoPair.second->getMat(), right, cv::NORM_INF), 0.0);
}

TEST_F(ImageFactoryTest, StereoDepthIsComputedOnceFromTheRectifiedPair) {
    parameters.tracker.rectifiedInput = true;
    const int shift = 8;
    cv::Mat right(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(0));
    // Left column x is copied to right column x - 8, so matching points have a disparity of 8
    // pixels. The last 8 columns of the right picture stay black, as nothing is left to copy
    // there.
    texture.colRange(shift, WIDTH).copyTo(right.colRange(0, WIDTH - shift));
    auto images = factory();
    auto pair = images->createStereoImages(*bitmapOf(texture), *bitmapOf(right), camera, camera,
        stereoExtrinsics());
    tracker::Image &left = *pair.first;

    cv::Mat picture(HEIGHT, WIDTH, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    left.getDebugImage(picture, tracker::Image::DEBUG_DISPARITY);
    EXPECT_EQ(picture.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 4)) << "nothing to draw without a disparity";

    left.computeStereoDepth(*pair.second);
    ASSERT_TRUE(left.hasDisparity());
    // Holding the bitmap keeps its address in use, so a second computation could not pass the
    // pointer comparison by getting the same memory again.
    const std::shared_ptr<util::Bitmap> disparity = left.getSharedDepthBitmap();
    ASSERT_TRUE(disparity);
    left.computeStereoDepth(*pair.second);
    EXPECT_EQ(left.getSharedDepthBitmap(), disparity) << "computed once";
    // Depth is focal length times baseline over disparity: 100 * 0.1 / 8 = 1.25. The tolerance of
    // 0.03 accepts disparities from about 7.8 to 8.2 pixels.
    EXPECT_NEAR(left.getRange(Eigen::Vector2f(WIDTH / 2.0f, HEIGHT / 2.0f)), FOCAL * BASELINE / shift, 0.03);
    EXPECT_FALSE(left.getPointCloud().positions.empty());

    left.getDebugImage(picture, tracker::Image::DEBUG_DISPARITY);
    EXPECT_NE(picture.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 4));
}

TEST_F(ImageFactoryTest, DuplicatesAreImagesOfTheSamePicture) {
    auto images = factory();
    auto input = bitmapOf(texture);
    auto first = images->createImage(*input, camera, 0, extrinsics);
    auto same = images->createImage(*input, camera, 0, extrinsics);
    auto other = images->createImage(*bitmapOf(test::blockTexture(WIDTH, HEIGHT, 9)), camera, 0, extrinsics);
    EXPECT_FALSE(first->differsFrom(*same));
    EXPECT_FALSE(same->differsFrom(*first));
    EXPECT_TRUE(first->differsFrom(*other));
    // A view of 152 columns into the 160-column texture, so its rows are not contiguous in memory.
    // The pictures agree wherever both have pixels; the size alone must make them differ.
    cv::Mat smaller = texture(cv::Rect(0, 0, WIDTH - 8, HEIGHT));
    auto smallImages = factory();
    auto small = smallImages->createImage(*bitmapOf(smaller), camera, 0, extrinsics);
    EXPECT_TRUE(first->differsFrom(*small));

    // The pyramid built for the comparison is what the debug picture shows.
    cv::Mat picture(HEIGHT, WIDTH, CV_8UC3, cv::Scalar(1, 2, 3));
    first->getDebugImage(picture, tracker::Image::DEBUG_PYRAMID);
    // Right of the half-size level only the full-resolution level shows.
    EXPECT_EQ(picture.at<cv::Vec3b>(10, 100)[0], texture.at<std::uint8_t>(10, 100));
}

TEST_F(ImageFactoryTest, SecondCameraImagesCompareAndDrawTheirPyramidsLikeFirstCameraImages) {
    auto images = factory();
    auto input = bitmapOf(texture);
    auto other = bitmapOf(test::blockTexture(WIDTH, HEIGHT, 9));
    // Camera index 1: a matched-into image, whose pyramid leaves most derivatives out.
    auto first = images->createImage(*input, camera, 0, extrinsics);
    auto second = images->createImage(*input, camera, 1, extrinsics);
    auto secondSame = images->createImage(*input, camera, 1, extrinsics);
    auto secondOther = images->createImage(*other, camera, 1, extrinsics);
    EXPECT_FALSE(second->differsFrom(*secondSame));
    EXPECT_TRUE(second->differsFrom(*secondOther));
    // The camera index takes no part in the comparison: the same pixels count as the same picture,
    // even though the second camera's pyramid lacks most of its derivatives.
    EXPECT_FALSE(first->differsFrom(*second));

    cv::Mat pictures[2];
    tracker::Image *drawn[2] = {first.get(), second.get()};
    for (int i = 0; i < 2; ++i) {
        pictures[i] = cv::Mat(HEIGHT, WIDTH, CV_8UC3, cv::Scalar(1, 2, 3));
        drawn[i]->getDebugImage(pictures[i], tracker::Image::DEBUG_PYRAMID);
    }
    EXPECT_EQ(cv::norm(pictures[0], pictures[1], cv::NORM_INF), 0.0);
}

TEST_F(ImageFactoryTest, TracksATranslatedTextureAndRefusesImagesItCannotRead) {
    parameters.tracker.subPixelMaxIterations = 0;
    auto images = factory();
    const cv::Mat previousPixels = test::smoothTexture(WIDTH, HEIGHT);
    // The whole texture moves by (2.5, -1.5), so the point (60, 50) is expected at (62.5, 48.5).
    // The half-pixel shift needs an interpolated result; whole-pixel matches would miss the 0.1
    // tolerance.
    const cv::Mat currentPixels = test::smoothTexture(WIDTH, HEIGHT, 2.5, -1.5);
    auto previous = images->createImage(*bitmapOf(previousPixels), camera, 0, extrinsics);
    auto current = images->createImage(*bitmapOf(currentPixels), camera, 0, extrinsics);
    const std::vector<cv::Point2f> sourcePoints = {{60, 50}, {90, 70}, {100, 40}};
    std::vector<cv::Point2f> points;
    std::vector<tracker::TrackStatus> statuses;
    current->trackFrom(*previous, sourcePoints, points, statuses, false, 0);
    ASSERT_EQ(points.size(), sourcePoints.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(statuses[i], tracker::TrackStatus::OBSERVED);
        EXPECT_NEAR(points[i].x, sourcePoints[i].x + 2.5f, 0.1f);
        EXPECT_NEAR(points[i].y, sourcePoints[i].y - 1.5f, 0.1f);
    }
    // Released pyramids are built again when tracking needs them: the same answer.
    const std::vector<cv::Point2f> tracked = points;
    previous->releasePyramid();
    current->releasePyramid();
    current->trackFrom(*previous, sourcePoints, points, statuses, false, 0);
    EXPECT_EQ(points, tracked);

    auto preTrackedImages = tracker::Image::PreTrackedFactory::build(parameters);
    auto preTracked = preTrackedImages->createImage(WIDTH, HEIGHT, {}, camera, extrinsics);
    current->trackFrom(*preTracked, sourcePoints, points, statuses, false, 0);
    // The vectors still hold the previous call's results. A refused image must overwrite them:
    // points fall back to their source positions and all three statuses become NOT_OBSERVED.
    EXPECT_EQ(points, sourcePoints);
    EXPECT_EQ(statuses, std::vector<tracker::TrackStatus>(3, tracker::TrackStatus::NOT_OBSERVED));
    EXPECT_TRUE(current->differsFrom(*preTracked));
}

TEST_F(ImageFactoryTest, DetectsAwayFromExistingFeaturesAndExportsTheMask) {
    parameters.tracker.detectionMasks = true;
    parameters.tracker.subPixelMaxIterations = 0;
    auto images = factory();
    auto image = images->createImage(*bitmapOf(texture), camera, 0, extrinsics);
    odometry::FrameVisualization visualization;
    visualization.regionMasks.resize(1);
    const std::vector<cv::Point2f> existing = {{80, 60}};
    std::vector<cv::Point2f> corners;
    image->detectFeatures(existing, 10, corners, &visualization);
    ASSERT_FALSE(corners.empty());
    for (const cv::Point2f &corner : corners) {
        // The excluded area is a square: a corner fails only if both offsets are under 10. With
        // the feature at (80, 60), (85, 65) is refused while (91, 60) is allowed.
        EXPECT_FALSE(std::abs(corner.x - 80) < 10 && std::abs(corner.y - 60) < 10) << corner;
        EXPECT_EQ(corner.x, std::round(corner.x)) << "no refinement configured";
    }
    ASSERT_EQ(visualization.regionMasks[0].size(), cv::Size(WIDTH, HEIGHT));
    // Row 60, column 80 is the existing feature itself, where the mask is 0 and detection is
    // blocked. The point (10, 10) is far outside its square and stays open.
    EXPECT_EQ(visualization.regionMasks[0].at<std::uint8_t>(60, 80), 0);
    EXPECT_NE(visualization.regionMasks[0].at<std::uint8_t>(10, 10), 0);

    // With refinement the corners move to sub-pixel positions.
    parameters.tracker.subPixelMaxIterations = 20;
    auto refinedImages = factory();
    auto refined = refinedImages->createImage(*bitmapOf(texture), camera, 0, extrinsics);
    std::vector<cv::Point2f> refinedCorners;
    refined->detectFeatures({}, 10, refinedCorners, nullptr);
    int fractional = 0;
    for (const cv::Point2f &corner : refinedCorners) fractional += corner.x != std::round(corner.x);
    EXPECT_GT(fractional, 0);
}

TEST_F(ImageFactoryTest, ImagesNeedAtLeastOneExtrinsicMatrix) {
    auto images = factory();
    // A try block instead of EXPECT_THROW, as the message is checked too. Reaching ADD_FAILURE
    // means that nothing was thrown; an exception of another type passes this handler and fails
    // the test in GoogleTest.
    try {
        images->createImage(*bitmapOf(texture), camera, 0, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "invalid vector subscript");
    }
}

// Death tests run first, before OpenCV has started worker threads.
using ImageFactoryDeathTest = ImageFactoryTest;

TEST_F(ImageFactoryDeathTest, PlainImagesHaveNoDepthScale) {
    parameters.tracker.rectifiedInput = true;
    auto images = factory();
    auto pair = images->createStereoImages(*bitmapOf(texture), *bitmapOf(texture), camera, camera,
        stereoExtrinsics());
    pair.first->computeStereoDepth(*pair.second);
    // The depth bitmap is confirmed first, so the abort below shows that having stereo depth does
    // not give a plain image a depth scale.
    ASSERT_TRUE(pair.first->getSharedDepthBitmap());
    // The statement runs in a child process, so this process goes on after the abort. The
    // parentheses are escaped because the text is a regular expression, and the leading ^ requires
    // the message to open the error output.
    EXPECT_DEATH(pair.first->getDepthScale(),
        "^Vexolan ERROR: Depth image not supported. Check that getSharedDepthBitmap\\(\\) exists first\n");
}

TEST_F(ImageFactoryDeathTest, RefusesWhatItCannotDo) {
    cv::Mat twoChannels(HEIGHT, WIDTH, CV_8UC2, cv::Scalar(0, 0));
    auto images = factory();
    // The child process takes the abort, so the factory in this process is untouched by the
    // refused input and can still create the pair below.
    EXPECT_DEATH(images->createImage(*bitmapOf(twoChannels), camera, 0, extrinsics),
        "^Vexolan ERROR: Input image has unsupported amount of channels\n");
    // Stereo depth needs a rectified pair: neither switch is on here.
    auto pair = images->createStereoImages(*bitmapOf(texture), *bitmapOf(texture), camera, camera,
        stereoExtrinsics());
    EXPECT_DEATH(pair.first->computeStereoDepth(*pair.second), "^Vexolan ERROR: x:88\n");
    cv::Mat picture;
    EXPECT_DEATH(pair.first->getDebugImage(picture, tracker::Image::DEBUG_DETECTOR),
        "^Vexolan ERROR: not supported\n");
}

} // namespace
