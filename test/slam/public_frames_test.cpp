/*
 * Checks the frame, point cloud and mesh views that the mapping code hands out, from undistortion
 * through depth alignment to raw data pointers. Two builders make synthetic cameras and frames,
 * and the tests pass these through an Undistorter, an Aligner or a FrameSetWrapper. The wrapper
 * takes its frames as plain fields after construction and works with a MappingCaches object that
 * several wrappers can share. Many checks compare shared pointers rather than contents, because
 * returning the very same frame or camera is part of the expected behaviour.
 */
#include "slam/public_frames.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "api/camera_impl.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/public_clouds.hpp"
#include "tracker/camera.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"

namespace {

using vexolan::mapping::Frame;

std::shared_ptr<const vexolan::Camera> publicCamera(double focal, double cx, double cy, int width, int height,
    int model = 0, std::vector<double> coefficients = {}) {
    tracker::CameraIntrinsics intrinsics;
    intrinsics.focalLengthX = focal;
    intrinsics.focalLengthY = focal;
    intrinsics.principalPointX = cx;
    intrinsics.principalPointY = cy;
    intrinsics.model = model;
    intrinsics.distortionCoefficients = std::move(coefficients);
    return std::make_shared<api::CameraImpl>(tracker::Camera::build(intrinsics, width, height));
}

// Builds a frame whose orientation is fixed and whose position varies in x alone, so two frames
// given the same x have the same pose. Images without depth keep the default scale of -1; depth
// images pass a positive scale.
std::shared_ptr<const Frame> frameOf(std::shared_ptr<const vexolan::Camera> camera, const cv::Mat &pixels,
    double depthScale = -1.0, double x = 0) {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->cameraPose.pose.position.x = x;
    frame->cameraPose.pose.orientation = {0, 0, 0, 1};
    cv::Mat copy = pixels.clone();
    frame->image = util::Bitmap::createReference(copy);
    frame->depthScale = depthScale;
    return frame;
}

const std::vector<double> barrel = {-0.2, 0.05, 0, 0, 0, 0, 0, 0};

struct UndistortionCase {
    const char *name;
    int width, height;
    double cx, cy;
    int model;
    std::vector<double> coefficients;
    bool needsUndistortion;
};

TEST(UndistorterTest, ShortcutNeedsACentredDistortionFreeCamera) {
    const std::vector<UndistortionCase> cases = {
        {"centred pinhole", 640, 480, 320, 240, 0, {}, false},
        {"half a pixel off", 640, 480, 320.5, 240, 0, {}, true},
        {"centred but distorted", 640, 480, 320, 240, 2, barrel, true},
        {"odd size, off centre", 641, 481, 300, 200, 0, {}, true},
    };
    for (const UndistortionCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto camera = publicCamera(300, c.cx, c.cy, c.width, c.height, c.model, c.coefficients);
        const slam::Undistorter undistorter(camera, c.width, c.height);
        EXPECT_EQ(undistorter.needsUndistortion(), c.needsUndistortion);
        const auto frame = frameOf(camera, cv::Mat(c.height, c.width, CV_8UC1, cv::Scalar(7)));
        const auto result = undistorter.undistort(frame);
        // Compares pointers: without undistortion the input frame itself comes back, with it a new
        // one.
        EXPECT_EQ(result == frame, !c.needsUndistortion);
        if (!c.needsUndistortion) continue;
        // The target pinhole is centred on the rounded-down half size, whatever the size's parity.
        const auto K = undistorter.targetCamera()->getIntrinsicMatrix();
        // Integer halves make these literals fit the cases that get here: 640 / 2 and 641 / 2 are
        // both 320, 480 / 2 and 481 / 2 both 240.
        EXPECT_EQ(K[0][2], 320);
        EXPECT_EQ(K[1][2], 240);
        EXPECT_EQ(K[0][0], K[1][1]);
        EXPECT_GT(undistorter.focalScale(), 0);
        EXPECT_EQ(result->cameraPose.camera, undistorter.targetCamera());
        EXPECT_EQ(result->image->getWidth(), c.width);
        // A uniform image stays uniform where pixels have a source.
        EXPECT_EQ(result->image->asOpenCV().at<std::uint8_t>(c.height / 2, c.width / 2), 7);
    }
}

TEST(UndistorterTest, ImpossibleSizesAndZoomsAreFatalWithTheirCodes) {
    // The threadsafe style runs the test binary afresh for each death check instead of continuing
    // in a bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        int width, height;
        double cy;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"no width", 0, 48, 24, "Vexolan ERROR: x:444\n"},
        {"no height", 64, 0, 24, "Vexolan ERROR: x:445\n"},
        // The top border lands below the target's centre: no zoom fills the picture.
        {"principal point far above the picture", 64, 48, -1000, "Vexolan ERROR: x:435\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The camera is built at 64x48 in each case and outside the death check, so the exit has
        // to come from the Undistorter constructor. The first two cases vary only the size passed
        // to it, the third only the principal point.
        auto camera = publicCamera(60, 32, c.cy, 64, 48);
        EXPECT_DEATH(slam::Undistorter(camera, c.width, c.height), c.message);
    }
}

TEST(UndistorterTest, DepthImagesTakeTheNearestPixel) {
    // The target centre is 64 / 2 = 32, so a principal point of 32.5 is enough to force a real
    // resampling.
    auto camera = publicCamera(60, 32.5, 24, 64, 48);
    cv::Mat depth(48, 64, CV_16UC1);
    for (int y = 0; y < 48; ++y) {
        // A ramp along x: column 0 holds 1000 and column 63 holds 7300, well inside 16 bits, and
        // each stored value is a multiple of 100.
        for (int x = 0; x < 64; ++x) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(1000 + 100 * x);
    }
    const slam::Undistorter undistorter(camera, 64, 48);
    const auto result = undistorter.undistort(frameOf(camera, depth, 0.001));
    EXPECT_EQ(result->depthScale, 0.001);
    const cv::Mat out = result->image->asOpenCV();
    ASSERT_EQ(out.type(), CV_16UC1);
    // Interpolating would give values between the columns' steps of 100.
    for (int x = 8; x < 56; ++x) EXPECT_EQ(out.at<std::uint16_t>(24, x) % 100, 0) << x;
}

struct SplatCase {
    int depthWidth, depthHeight, targetWidth, targetHeight, radius;
};

// The radius grows with target size over depth size: a ratio of 1 gives 0, 2 gives 1 (640 to 1280)
// and 3 gives 2 (640 to 1920). The chosen sizes have the same ratio on both axes, so one expected
// radius serves x and y.
TEST(AlignerTest, SplatRadiusFollowsTheResolutionRatio) {
    const std::vector<SplatCase> cases = {
        {1280, 720, 1280, 720, 0},
        {640, 360, 1280, 720, 1},
        {640, 480, 1920, 1440, 2},
    };
    for (const SplatCase &c : cases) {
        auto depthCamera = publicCamera(500, c.depthWidth / 2, c.depthHeight / 2, c.depthWidth, c.depthHeight);
        const slam::Aligner aligner(depthCamera, Eigen::Matrix4d::Identity(), c.targetWidth, c.targetHeight,
            c.depthWidth, c.depthHeight);
        EXPECT_EQ(aligner.splatRadiusX(), c.radius) << c.depthWidth;
        EXPECT_EQ(aligner.splatRadiusY(), c.radius) << c.depthWidth;
    }
}

// An 8x8 depth camera and a 4x4 target camera of half the focal length: depth
// pixels (2u, 2v) and (2u + 1, 2v + 1) land on target pixel (u, v).
struct AlignmentFixture : ::testing::Test {
    // With equal poses a depth column x lands at 4 * (x - 3.5) / 8 + 1.75 = x / 2 in the target,
    // whatever its depth. So columns 0 and 1 give 0 and 0.5, both in target column 0, and column 6
    // gives 3.
    std::shared_ptr<const vexolan::Camera> depthCamera = publicCamera(8, 3.5, 3.5, 8, 8);
    std::shared_ptr<const vexolan::Camera> targetCamera = publicCamera(4, 1.75, 1.75, 4, 4);
    std::shared_ptr<slam::MappingCaches> caches = std::make_shared<slam::MappingCaches>();
};

TEST_F(AlignmentFixture, NearestDepthWinsAndTheFrameIsTheTargets) {
    cv::Mat depth(8, 8, CV_16UC1, cv::Scalar(0));
    // These three pixels fall on target pixel (0, 0), where the smallest value, 800, must win over
    // 900 and 1000.
    depth.at<std::uint16_t>(0, 0) = 1000;
    depth.at<std::uint16_t>(1, 1) = 800;
    depth.at<std::uint16_t>(0, 1) = 900;
    // 35000 is more than a signed 16-bit value can hold, so it shows that depth is handled as
    // unsigned.
    depth.at<std::uint16_t>(6, 6) = 70000 / 2;
    slam::FrameSetWrapper frames(caches);
    // A scale of a power of two keeps the depth values exact.
    frames.depthFrame = frameOf(depthCamera, depth, 0.25, 1.0);
    // Same x as the depth frame, which makes the transform between the two cameras the identity.
    frames.primaryFrame = frameOf(targetCamera, cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), -1.0, 1.0);
    const auto aligned = frames.getAlignedDepthFrame(frames.primaryFrame);
    EXPECT_EQ(aligned->cameraPose.camera, targetCamera);
    EXPECT_EQ(aligned->cameraPose.pose.position.x, 1.0);
    EXPECT_EQ(aligned->depthScale, 0.25);
    const cv::Mat out = aligned->image->asOpenCV();
    ASSERT_EQ(out.type(), CV_16UC1);
    EXPECT_EQ(out.at<std::uint16_t>(0, 0), 800);
    EXPECT_EQ(out.at<std::uint16_t>(3, 3), 35000);
    EXPECT_EQ(out.at<std::uint16_t>(1, 1), 0);
}

TEST_F(AlignmentFixture, DepthBeyondSixteenBitsIsDropped) {
    auto camera = publicCamera(8, 3.5, 3.5, 8, 8);
    // Depth camera 30 m behind the target along the view: every stored depth grows past 65535 units.
    Eigen::Matrix4d depthToTarget = Eigen::Matrix4d::Identity();
    depthToTarget(2, 3) = 30;
    const slam::Aligner aligner(camera, depthToTarget, 8, 8, 8, 8);
    // 60000 units of 0.001 are 60 m; 30 m more makes 90 m, or 90000 units. Cut to 16 bits that
    // would wrap to 24464, a plausible but false depth, so the pixel has to stay 0.
    cv::Mat depth(8, 8, CV_16UC1, cv::Scalar(60000));
    const auto target = frameOf(camera, cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)));
    const auto depthFrame = frameOf(camera, depth, 0.001);
    const cv::Mat out = aligner.align(target, *depthFrame)->image->asOpenCV();
    EXPECT_EQ(cv::countNonZero(out), 0);
}

TEST_F(AlignmentFixture, AlignedRgbdDepthIsReturnedItselfAndBadCallsThrow) {
    // The second argument marks the depth as already aligned, so the lookup returns the depth
    // frame itself and no new image is made.
    slam::FrameSetWrapper frames(caches, true);
    frames.primaryFrame = frameOf(targetCamera, cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)));
    frames.rgbFrame = frameOf(targetCamera, cv::Mat(4, 4, CV_8UC3, cv::Scalar(0)));
    frames.depthFrame = frameOf(targetCamera, cv::Mat(4, 4, CV_16UC1, cv::Scalar(5)), 0.001);
    EXPECT_EQ(frames.getAlignedDepthFrame(frames.primaryFrame), frames.depthFrame);
    EXPECT_EQ(frames.getAlignedDepthFrame(frames.rgbFrame), frames.depthFrame);
    EXPECT_THROW(frames.getAlignedDepthFrame(nullptr), std::invalid_argument);
    EXPECT_THROW(frames.getUndistortedFrame(nullptr), std::invalid_argument);
    // A copy shares frames and caches; without its depth image it refuses.
    slam::FrameSetWrapper copy(frames);
    EXPECT_EQ(copy.depthFrame, frames.depthFrame);
    EXPECT_EQ(copy.caches, frames.caches);
    // A second Frame object, so that clearing its image leaves the frame held by the first wrapper
    // intact.
    auto released = std::make_shared<Frame>(*frames.depthFrame);
    released->image = nullptr;
    copy.depthFrame = released;
    EXPECT_THROW(copy.getAlignedDepthFrame(copy.primaryFrame), std::invalid_argument);
}

TEST_F(AlignmentFixture, UndistortersAreCachedPerCamera) {
    // 31.5 instead of 32 makes undistortion necessary; a centred camera would get its own frame
    // back and show nothing about the cache.
    auto distorted = publicCamera(60, 31.5, 24, 64, 48);
    slam::FrameSetWrapper frames(caches);
    const auto frame = frameOf(distorted, cv::Mat(48, 64, CV_8UC1, cv::Scalar(3)));
    const auto first = frames.getUndistortedFrame(frame);
    const auto second = frames.getUndistortedFrame(frame);
    EXPECT_NE(first, frame);
    EXPECT_EQ(first->cameraPose.camera, second->cameraPose.camera);
    EXPECT_EQ(caches->undistorters.size(), 1u);
}

TEST(PointCloudWrapperTest, ColoursAndRanges) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(4, 5, 6)};
    const slam::PointCloudWrapper plain(cloud);
    EXPECT_FALSE(plain.hasColors());
    EXPECT_EQ(plain.getRGB24Data(), nullptr);
    EXPECT_EQ(plain.getNormalData(), nullptr);
    // Coordinates are packed as x, y, z per point, so index 4 is the y of the second point.
    EXPECT_EQ(plain.getPositionData()[4], 5.f);
    EXPECT_THROW(plain.getPosition(2), std::out_of_range);
    EXPECT_THROW(plain.getNormal(0), std::out_of_range);

    auto grey = std::make_shared<util::PointCloud>(*cloud);
    grey->colors.addGray(17);
    grey->colors.addGray(200);
    const slam::PointCloudWrapper coloured(grey);
    const std::uint8_t *rgb = coloured.getRGB24Data();
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(rgb, rgb + 6), (std::vector<std::uint8_t>{17, 17, 17, 200, 200, 200}));
    EXPECT_EQ(coloured.getRGB24Data(), rgb);
    EXPECT_THROW(coloured.getRGB24(2), std::out_of_range);
    EXPECT_EQ(slam::PointCloudWrapper(std::make_shared<util::PointCloud>()).getPositionData(), nullptr);
}

TEST(MeshWrapperTest, FaceNormalsNeedVertexNormals) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->positions = {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(0, 1, 0)};
    mesh->faces = {{0, 1, 2}};
    // Face normals are present from the start, yet the view must hide them while the mesh has no
    // vertex normals.
    mesh->faceNormals = {{0, 0, 0}};
    const slam::MeshWrapper view(mesh);
    EXPECT_EQ(view.getFaceNormals(), nullptr);
    EXPECT_EQ(view.getNormalData(), nullptr);
    ASSERT_NE(view.getFaceVertices(), nullptr);
    EXPECT_EQ(view.getFaceVertices()[2], 2u);
    EXPECT_EQ(view.faceCount(), 1u);
    // Changing the mesh after the view was made works because the view refers to the shared mesh
    // and does not copy it. One normal for three vertices is enough to make the list non-empty.
    mesh->normals = {Eigen::Vector3f(0, 0, 1)};
    EXPECT_NE(view.getFaceNormals(), nullptr);
    EXPECT_EQ(view.getFace(0).positions[1][0], 1.f);
    EXPECT_EQ(slam::MeshWrapper(std::make_shared<reconstruction::Mesh>()).getPositionData(), nullptr);
}

} // namespace
