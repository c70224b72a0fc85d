/*
 * Exercises depth lookup by pixel, point clouds with optional normals, depth read from disparity,
 * and the factory that attaches a depth frame to a stereo pair. A frame is built from parameters,
 * reset with its cameras and scale, and then given an image; reset drops the previous image, so
 * the order matters. Expected points come from scaling camera rays to a known depth. Failed
 * lookups are expected to return -1, and the cloud is computed on first request and kept until the
 * next reset.
 */
#include "tracker/depth_frame.hpp"

#include "frame_fixtures.hpp"
#include "synthetic_images.hpp"
#include "tracker/stereo_disparity.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"
#include "util/point_cloud.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

namespace {

using test_fixtures::pinhole;

// Metres per raw unit: exact in binary, so depths like 20 m are exact too.
constexpr double DEPTH_SCALE = 0.5;

// The fill is in raw units: with DEPTH_SCALE a value of 4 is 2 m, and 0 stands for no depth.
std::shared_ptr<util::Bitmap> depthImage(int width, int height, std::uint16_t fill) {
    std::shared_ptr<util::Bitmap> depth = test_fixtures::depthBitmap(width, height);
    depth->getOpenCvMat().setTo(fill);
    return depth;
}

// OpenCV takes the row first, so y comes before x. The bitmap must hold 16-bit elements. A frame
// that was given this bitmap shares it, so later edits reach the frame's image as well.
void setDepth(util::Bitmap &depth, int x, int y, std::uint16_t value) {
    depth.getOpenCvMat().at<std::uint16_t>(y, x) = value;
}

// The point a camera's pixel sees at depth z along its optical axis.
Eigen::Vector3d pointAtDepth(const tracker::Camera &camera, double x, double y, double z) {
    Eigen::Vector3d ray;
    EXPECT_TRUE(camera.pixelToRay(Eigen::Vector2d(x, y), ray));
    // Dividing by the ray's z makes the third component exactly z. Multiplying the unit ray by z
    // alone would give a distance along the ray, which is longer than the depth away from the
    // optical axis.
    return ray * (z / ray.z());
}

class DepthFrameTest : public ::testing::Test {
protected:
    // A frame whose depth image shows the reference camera's view.
    std::unique_ptr<tracker::DepthFrame> alignedFrame(int width, int height, std::shared_ptr<util::Bitmap> depth) {
        // Kept in the fixture so that a test can compute its expected points with the same camera
        // the frame uses.
        camera = pinhole(500, width / 2.0, height / 2.0, width, height);
        auto frame = tracker::DepthFrame::build(parameters);
        frame->reset(width, height, DEPTH_SCALE, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
        // Has to follow reset, which would otherwise discard the image.
        frame->setDepthImage(std::move(depth), nullptr);
        return frame;
    }

    // Tests that need other settings change them before the frame is built.
    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera;
};

TEST_F(DepthFrameTest, AlignedFrameReadsTheProportionalDepthPixel) {
    // Half the reference resolution, so reference coordinates are halved and cut to whole depth
    // pixels: 101.7 becomes 50.85 and then 50, 51.2 becomes 25.6 and then 25.
    auto depth = depthImage(320, 240, 0);
    setDepth(*depth, 50, 25, 4); // 2 m
    auto frame = alignedFrame(640, 480, depth);
    EXPECT_TRUE(frame->hasDepthImage());
    EXPECT_EQ(frame->getDepthImage(), depth);
    EXPECT_EQ(frame->getDepthScale(), DEPTH_SCALE);

    // (101.7, 51.2) reads depth pixel (50, 25) and back-projects pixel (101, 51).
    const Eigen::Vector3d expected = pointAtDepth(*camera, 101, 51, 2.0);
    Eigen::Vector3d point;
    // getPoint returns the squared distance to the point and getRange the plain distance. Neither
    // can be negative, which leaves -1 free to signal failure.
    EXPECT_FLOAT_EQ(frame->getPoint(Eigen::Vector2f(101.7f, 51.2f), point), expected.cast<float>().squaredNorm());
    EXPECT_LT((point - expected).norm(), 1e-6);
    EXPECT_FLOAT_EQ(frame->getRange(Eigen::Vector2f(101.7f, 51.2f)), expected.cast<float>().norm());
    Eigen::Vector3f at;
    EXPECT_GT(frame->getPointAt(101, 51, at), 0);
    EXPECT_LT((at.cast<double>() - expected).norm(), 1e-6);

    // The depth pixel (50, 25) itself back-projects the reference pixel (100, 50).
    EXPECT_GT(frame->getPointAtDepthPixel(50, 25, at), 0);
    EXPECT_LT((at.cast<double>() - pointAtDepth(*camera, 100, 50, 2.0)).norm(), 1e-6);

    // No depth, or a depth pixel outside the image: -1, never NaN.
    for (const Eigen::Vector2f &pixel : {Eigen::Vector2f(104.0f, 51.0f), Eigen::Vector2f(700.0f, 51.0f)}) {
        // Pixel 104 maps to depth column 52, which holds 0; pixel 700 maps to column 350, beyond
        // the 320 columns.
        EXPECT_EQ(frame->getPoint(pixel, point), -1.0f);
        EXPECT_EQ(frame->getRange(pixel), -1.0f);
    }
    EXPECT_EQ(frame->getPointAtDepthPixel(51, 25, at), -1.0f);
}

TEST_F(DepthFrameTest, CloudSamplesEveryStrideAndKeepsPointsStrictlyWithinTheRanges) {
    auto depth = depthImage(640, 480, 4); // a wall at 2 m
    // Both edited pixels lie on multiples of the stride of 5, so they are sampled. 40 raw units
    // are exactly 20 m and fall out because the far limit is exclusive; 39 units stay in.
    setDepth(*depth, 320, 240, 40); // exactly 20 m on the optical axis
    setDepth(*depth, 325, 240, 39); // 19.5 m
    auto frame = alignedFrame(640, 480, depth);
    const util::PointCloud &cloud = frame->getPointCloud();
    // 640 / 5 = 128 columns by 480 / 5 = 96 rows give 12288 samples, less the one at 20 m.
    EXPECT_EQ(cloud.positions.size(), 128u * 96u - 1);
    EXPECT_TRUE(cloud.normals.empty());
    EXPECT_TRUE(cloud.colors.empty());
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    // Summed in double so that rounding over some twelve thousand floats does not eat into the
    // tolerance.
    for (const Eigen::Vector3f &p : cloud.positions) sum += p.cast<double>();
    EXPECT_LT((cloud.centroid.cast<double>() - sum / cloud.positions.size()).norm(), 1e-5);

    // Computed once per use: a change of the depth image shows only after a reset.
    setDepth(*depth, 0, 0, 0);
    // The same address and the old size show that the edit of pixel (0, 0) did not trigger a new
    // computation.
    EXPECT_EQ(&frame->getPointCloud(), &cloud);
    EXPECT_EQ(cloud.positions.size(), 128u * 96u - 1);
    frame->reset(640, 480, DEPTH_SCALE, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
    EXPECT_FALSE(frame->hasDepthImage());
    EXPECT_TRUE(frame->getPointCloud().positions.empty());
    EXPECT_EQ(&frame->getPointCloud(), &cloud) << "the cloud object is kept across uses";
    // The empty cloud was already computed for this use, so another reset starts a fresh one
    // before the image is set.
    frame->reset(640, 480, DEPTH_SCALE, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
    frame->setDepthImage(depth, nullptr);
    // Now two samples are missing: the one at 20 m and the zeroed corner.
    EXPECT_EQ(frame->getPointCloud().positions.size(), 128u * 96u - 2);
}

TEST_F(DepthFrameTest, NormalsNeedEveryNeighbourWithinTheRadiusAndDistance) {
    parameters.tracker.estimatePointNormals = true;
    auto depth = depthImage(40, 30, 4);
    auto frame = alignedFrame(40, 30, depth);
    // 8 x 6 samples; those on the first row or column miss a neighbour outside the image.
    const util::PointCloud &cloud = frame->getPointCloud();
    // Of the 48 samples, 8 in the first row and 6 in the first column share a corner, so 13 are
    // lost and 35 remain. A sample without a normal is left out of the cloud altogether, which
    // keeps the two arrays the same length.
    EXPECT_EQ(cloud.positions.size(), 35u);
    ASSERT_EQ(cloud.normals.size(), cloud.positions.size());
    for (const Eigen::Vector3f &normal : cloud.normals) {
        // The camera looks along +z, so the normal of a wall that faces it points along -z.
        EXPECT_LT((normal - Eigen::Vector3f(0, 0, -1)).norm(), 1e-4) << "faces the camera";
    }

    // None of the edited pixels is itself a sample, as each has a coordinate that is not a
    // multiple of 5. Only the samples next to them can be affected: two of the three drop out,
    // taking 35 to 33.
    setDepth(*depth, 11, 10, 0); // a neighbour of (10, 10) without depth
    setDepth(*depth, 20, 21, 6); // a neighbour of (20, 20) a metre behind it
    setDepth(*depth, 31, 26, 0); // a diagonal neighbour: outside radius 1
    frame->reset(40, 30, DEPTH_SCALE, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
    frame->setDepthImage(depth, nullptr);
    EXPECT_EQ(frame->getPointCloud().positions.size(), 33u);
    EXPECT_EQ(frame->getPointCloud().normals.size(), 33u);
}

TEST_F(DepthFrameTest, FrameOfAnotherCameraSearchesAlongTheViewingRay) {
    const int width = 160, height = 120;
    camera = pinhole(100, 80, 60, width, height);
    // The depth camera sits 10 cm to the right of the reference camera.
    Eigen::Matrix4d imuToDepth = Eigen::Matrix4d::Identity();
    // The matrix maps points into the depth camera, so a camera 0.1 to the right shifts points by
    // -0.1. The point (0, 0, 2) is therefore seen at depth column 80 + 100 * (-0.1 / 2) = 75, not
    // at 80.
    imuToDepth(0, 3) = -0.1;
    auto frame = tracker::DepthFrame::build(parameters);
    frame->reset(width, height, DEPTH_SCALE, false, camera, camera, Eigen::Matrix4d::Identity(), &imuToDepth);
    auto wall = depthImage(width, height, 4);
    frame->setDepthImage(wall, nullptr);

    Eigen::Vector3d point;
    // The squared distance of a point 2 m ahead.
    EXPECT_NEAR(frame->getPoint(Eigen::Vector2f(80, 60), point), 4.0f, 1e-5);
    EXPECT_LT((point - Eigen::Vector3d(0, 0, 2)).norm(), 1e-6);
    // The ray (0.3, -0.2, 1) reaches the wall at (0.6, -0.4, 2), about 2.13 m away. Off the axis
    // the search is held to 2 cm instead of a micrometre.
    const Eigen::Vector3d offAxis = pointAtDepth(*camera, 110, 40, 2.0);
    EXPECT_GT(frame->getPoint(Eigen::Vector2f(110, 40), point), 0);
    EXPECT_LT((point - offAxis).norm(), 0.02);
    EXPECT_NEAR(frame->getRange(Eigen::Vector2f(110, 40)), offAxis.norm(), 0.02);

    // Replacing the image needs no reset for lookups. With no depth anywhere along the ray, the
    // search has to end in -1.
    frame->setDepthImage(depthImage(width, height, 0), nullptr);
    EXPECT_EQ(frame->getPoint(Eigen::Vector2f(80, 60), point), -1.0f);
    EXPECT_EQ(frame->getRange(Eigen::Vector2f(80, 60)), -1.0f);
}

TEST_F(DepthFrameTest, DisparityImagesAreReadThroughTheirInterpreter) {
    const int width = 160, height = 120;
    // Applied to (x, y, disparity, 1), the matrix gives (x - 80, y - 60, 100, 10 * disparity), and
    // dividing by the last entry yields metres. A disparity of 5 gives 100 / 50 = 2 m.
    Eigen::Matrix4d q = Eigen::Matrix4d::Zero();
    q(0, 0) = q(1, 1) = 1;
    q(0, 3) = -80;
    q(1, 3) = -60;
    q(2, 3) = 100;
    q(3, 2) = 10; // baseline 0.1
    auto stereo = tracker::StereoDisparity::build(width, height, q);
    std::shared_ptr<util::Bitmap> disparity =
        util::Bitmap::createZeroedWithDataType(width, height, 1, util::Bitmap::DataType::INT16);
    // OpenCV stores 16-bit disparities in sixteenths of a pixel, hence the factor of 16. The index
    // is row, then column, so this is pixel x 80, y 60.
    disparity->getOpenCvMat().at<std::int16_t>(60, 80) = 5 * 16; // 2 m
    disparity->getOpenCvMat().at<std::int16_t>(65, 85) = 5 * 16;

    camera = pinhole(100, 80, 60, width, height);
    auto frame = tracker::DepthFrame::build(parameters);
    frame->reset(width, height, 1.0, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
    // The frame gets a plain pointer; stereo remains the owner and lives to the end of the test.
    frame->setDepthImage(disparity, stereo.get());
    EXPECT_FLOAT_EQ(frame->getRange(Eigen::Vector2f(80.6f, 60.2f)), 2.0f);
    Eigen::Vector3d point;
    EXPECT_FLOAT_EQ(frame->getPoint(Eigen::Vector2f(80, 60), point), 4.0f);
    Eigen::Vector3f at;
    EXPECT_FLOAT_EQ(frame->getPointAt(80, 60, at), 4.0f);
    // The neighbour still has the zero disparity it was created with, which counts as no depth.
    EXPECT_EQ(frame->getPointAt(81, 60, at), -1.0f);
    // The defaults' stride of 5 reaches both disparities.
    EXPECT_EQ(frame->getPointCloud().positions.size(), 2u);
}

// Before any reset there is no camera and no image, yet each query must still answer with its
// failure value instead of reaching for them.
TEST_F(DepthFrameTest, FrameIsDefinedBeforeItsFirstUse) {
    auto frame = tracker::DepthFrame::build(parameters);
    EXPECT_FALSE(frame->hasDepthImage());
    EXPECT_FALSE(frame->getCamera());
    Eigen::Vector3d point;
    Eigen::Vector3f at;
    EXPECT_EQ(frame->getPoint(Eigen::Vector2f(1, 1), point), -1.0f);
    EXPECT_EQ(frame->getRange(Eigen::Vector2f(1, 1)), -1.0f);
    EXPECT_EQ(frame->getPointAt(1, 1, at), -1.0f);
    EXPECT_EQ(frame->getPointAtDepthPixel(1, 1, at), -1.0f);
    EXPECT_TRUE(frame->getPointCloud().positions.empty());
}

TEST_F(DepthFrameTest, ZeroStrideIsRefused) {
    parameters.tracker.pointCloudPixelStride = 0;
    auto frame = alignedFrame(40, 30, depthImage(40, 30, 4));
    // The stride is checked only when the cloud is requested, so building the frame and setting
    // its image still succeed. The death test runs the statement in a child process and matches
    // what it writes to stderr.
    EXPECT_DEATH(frame->getPointCloud(), "^Vexolan ERROR: tracker.pointCloudPixelStride must be at least 1\n");
}

// Walks the factory through each missing precondition in turn, then through success and a repeated
// call. Since the steps share the same two frames, each one builds on the state left by the one
// before.
TEST(DepthFrameFactoryTest, GivesARectifiedPairDisparityDepthOnce) {
    const int width = 160, height = 120;
    Eigen::Matrix4d imuToSecond = Eigen::Matrix4d::Identity();
    imuToSecond(0, 3) = -0.1;
    test_fixtures::ConfiguredPair pair(pinhole(100, 80, 60, width, height), pinhole(100, 80, 60, width, height),
        Eigen::Matrix4d::Identity(), imuToSecond);
    tracker::Frame &first = *pair.frameSet.frames[0];
    tracker::Frame &second = *pair.frameSet.frames[1];
    cv::Mat texture = test::blockTexture(width, height, 5);
    first.bitmap = test_fixtures::greyBitmap(width, height);
    second.bitmap = test_fixtures::greyBitmap(width, height);
    // Both views get the same texture, so the test looks at the type, camera and scale of the
    // result and not at depth values.
    texture.copyTo(first.bitmap->getOpenCvMat());
    texture.copyTo(second.bitmap->getOpenCvMat());

    odometry::Parameters parameters;
    auto factory = tracker::DepthFrameFactory::build(parameters);
    std::vector<tracker::Frame *> frames = {&first, &second};
    // Without a disparity-to-depth matrix, or with a single frame, nothing happens.
    factory->create(frames);
    EXPECT_FALSE(first.depthFrame);
    // Setting this single entry is enough for the factory to accept the matrix, as the successful
    // call further down shows.
    first.disparityToDepth(3, 2) = 10;
    factory->create({&first});
    EXPECT_FALSE(first.depthFrame);
    // A pair that lacks one of its images is skipped too.
    second.bitmap.reset();
    factory->create(frames);
    EXPECT_FALSE(first.depthFrame);
    second.bitmap = first.bitmap;

    factory->create(frames);
    ASSERT_TRUE(first.depthFrame);
    // Holding the frame and its image keeps both alive, so a replacement could not reuse their
    // addresses and pass the comparisons below.
    const std::shared_ptr<tracker::DepthFrame> depth = first.depthFrame;
    EXPECT_TRUE(depth->hasDepthImage());
    EXPECT_EQ(depth->getDepthImage()->getOpenCvMat().type(), CV_16SC1);
    EXPECT_EQ(depth->getCamera(), first.camera);
    EXPECT_EQ(depth->getDepthScale(), 1.0);
    const std::shared_ptr<util::Bitmap> disparity = depth->getDepthImage();
    factory->create(frames);
    EXPECT_EQ(first.depthFrame, depth);
    EXPECT_EQ(first.depthFrame->getDepthImage(), disparity) << "an attached depth frame is kept";
}

} // namespace
