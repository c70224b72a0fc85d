/*
 * Checks the rectification of a stereo pair through what it hands out: two rectified cameras and a
 * matrix that turns a pixel and its disparity back into a 3D point. The cases build rectifiers
 * from IMU-to-camera transforms and tracker parameters, then project known points or compare
 * camera intrinsics with a reference build. The properties held are shared image rows, recovery of
 * points in the first camera's own frame, and rotations that do not depend on the target
 * projection. Pairs with no baseline or with stereo switched off end the process, while a missing
 * transform throws.
 */
#include "tracker/stereo_rectifier.hpp"

#include "tracker/camera.hpp"
#include "test/support/camera_intrinsics.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using test_support::cameraIntrinsics;
using tracker::CameraIntrinsics;
using tracker::StereoRectifier;



// IMU-to-camera transforms whose relative transform is a pure translation of
// (-0.1, 0, 0): the second camera sits 0.1 m to the right of the first.
std::vector<Eigen::Matrix4d> parallelPair() {
    // The tilted and shifted first pose must not matter: it cancels when the second transform is
    // multiplied by the inverse of the first, leaving firstToSecond.
    const Eigen::Matrix4d imuToFirst =
        util::rigidTransform(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(),
            Eigen::Vector3d(0.02, 0.01, -0.03));
    const Eigen::Matrix4d firstToSecond = util::rigidTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0));
    return {imuToFirst, firstToSecond * imuToFirst};
}

TEST(StereoRectifierTest, ParallelPairGivesDepthFromDisparity) {
    odometry::Parameters parameters;
    const auto rectifier = StereoRectifier::build(
        640, 480, cameraIntrinsics(400, 400, 320, 240), cameraIntrinsics(400, 400, 320, 240), parallelPair(), parameters);
    const auto cameras = rectifier->getRectifiedCameras();
    // Both cameras already look the same way with the baseline along x, so rectification has
    // nothing to turn.
    EXPECT_TRUE(cameras[0]->getRotation().isIdentity(1e-9));
    EXPECT_TRUE(cameras[1]->getRotation().isIdentity(1e-9));
    const CameraIntrinsics first = cameras[0]->getIntrinsics();
    const CameraIntrinsics second = cameras[1]->getIntrinsics();
    // Compared exactly, because shared rows and a disparity proportional to inverse depth rest on
    // both cameras having the same values here.
    EXPECT_EQ(first.focalLengthX, second.focalLengthX);
    EXPECT_EQ(first.principalPointY, second.principalPointY);
    const double f = cameras[0]->getFocalLength();
    const Eigen::Matrix4d Q = rectifier->getDisparityToDepth();
    for (double disparity : {1.0, 8.0, 40.0}) {
        // The pixel is the first camera's principal point, so the point must lie on the optical
        // axis at f * 0.1 / disparity; with f = 400 and disparity 8 that would be 5 m.
        const Eigen::Vector4d point = Q * Eigen::Vector4d(first.principalPointX, first.principalPointY, disparity, 1);
        EXPECT_NEAR(point.z() / point.w(), f * 0.1 / disparity, 1e-9 * f / disparity);
        EXPECT_NEAR(point.x() / point.w(), 0, 1e-9);
        EXPECT_NEAR(point.y() / point.w(), 0, 1e-9);
    }
}

// For a general pair (rotation between the cameras, different intrinsics, the
// configured offsets and target width), a point seen by both rectified cameras
// lies on the same row in both, and its disparity recovers it.
TEST(StereoRectifierTest, RectifiedViewsShareRowsAndDisparityRecoversThePoint) {
    struct Case {
        int targetWidth;
        float offsetX, offsetY, focalScale;
        bool cylindrical;
    };
    // The rows vary resizing, principal point offsets and focal scale; the last one changes all of
    // them together.
    const std::vector<Case> cases = {
        {0, 0, 0, 1, false},
        {320, 0, 0, 1, false},
        {0, 0.1f, -0.05f, 0.9f, false},
        {480, -0.2f, 0.02f, 1.1f, false},
    };
    const Eigen::Matrix4d imuToFirst = util::rigidTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0.01, 0));
    // The second camera is turned by 0.05 rad and the baseline is not quite along x, so both views
    // need a rotation before their rows line up.
    const Eigen::Matrix4d firstToSecond =
        util::rigidTransform(Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1, -0.3).normalized()).toRotationMatrix(),
            Eigen::Vector3d(-0.12, 0.004, 0.01));
    const std::vector<Eigen::Matrix4d> imuToCameras = {imuToFirst, firstToSecond * imuToFirst};
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.tracker.undistortTargetWidth = c.targetWidth;
        parameters.tracker.rectifiedPrincipalOffsetX = c.offsetX;
        parameters.tracker.rectifiedPrincipalOffsetY = c.offsetY;
        parameters.tracker.undistortFocalScale = c.focalScale;
        const auto rectifier = StereoRectifier::build(
            640, 480, cameraIntrinsics(410, 405, 318, 243), cameraIntrinsics(395, 398, 325, 236), imuToCameras, parameters);
        const auto cameras = rectifier->getRectifiedCameras();
        const Eigen::Matrix4d Q = rectifier->getDisparityToDepth();
        for (const Eigen::Vector3d &pointInFirst :
            {Eigen::Vector3d(0.3, -0.2, 2.0), Eigen::Vector3d(-1, 0.5, 4.0), Eigen::Vector3d(0.01, 0.02, 0.8)}) {
            const Eigen::Vector3d pointInSecond =
                firstToSecond.topLeftCorner<3, 3>() * pointInFirst + firstToSecond.topRightCorner<3, 1>();
            Eigen::Vector2d p1, p2;
            // The points go in unrotated and unnormalized: the rectified camera applies its own
            // rotation, and the pixel depends on the direction alone.
            ASSERT_TRUE(cameras[0]->rayToPixel(pointInFirst, p1));
            ASSERT_TRUE(cameras[1]->rayToPixel(pointInSecond, p2));
            EXPECT_NEAR(p1.y(), p2.y(), 1e-9) << "target width " << c.targetWidth;
            // The offset in x moves the two principal points in opposite directions, so with 0.1
            // the difference p1.x - p2.x grows by 0.2 focal lengths. The matrix has to take that
            // out again, and also undo the first camera's rotation, for the result to equal
            // pointInFirst.
            const Eigen::Vector4d h = Q * Eigen::Vector4d(p1.x(), p1.y(), p1.x() - p2.x(), 1);
            EXPECT_LT((h.head<3>() / h.w() - pointInFirst).norm(), 1e-9) << "target width " << c.targetWidth;
        }
    }
}

TEST(StereoRectifierTest, TargetWidthAndOffsetsMoveTheRectifiedCameras) {
    const CameraIntrinsics camera = cameraIntrinsics(400, 400, 320, 240);
    odometry::Parameters plain;
    const auto reference = StereoRectifier::build(641, 481, camera, camera, parallelPair(), plain);
    // Full-size values under default parameters, with which the changed configurations below are
    // compared.
    const CameraIntrinsics full = reference->getRectifiedCameras()[0]->getIntrinsics();

    // A target width equal to the image width keeps everything.
    odometry::Parameters same;
    same.tracker.undistortTargetWidth = 641;
    const auto kept = StereoRectifier::build(641, 481, camera, camera, parallelPair(), same);
    for (int i = 0; i < 2; ++i) {
        int width = 0, height = 0;
        kept->getRectifiedCameras()[i]->getImageSize(width, height);
        EXPECT_EQ(width, 641);
        EXPECT_EQ(height, 481);
        const CameraIntrinsics reported = kept->getRectifiedCameras()[i]->getIntrinsics();
        const CameraIntrinsics unscaled = reference->getRectifiedCameras()[i]->getIntrinsics();
        // The scale is 641 / 641 = 1, so exact equality is expected here and no tolerance is
        // needed.
        EXPECT_EQ(reported.focalLengthX, unscaled.focalLengthX);
        EXPECT_EQ(reported.principalPointX, unscaled.principalPointX);
        EXPECT_EQ(reported.principalPointY, unscaled.principalPointY);
    }
    EXPECT_EQ(kept->getDisparityToDepth(), reference->getDisparityToDepth());

    odometry::Parameters half;
    half.tracker.undistortTargetWidth = 320;
    const auto halved = StereoRectifier::build(641, 481, camera, camera, parallelPair(), half);
    // Kept in float, about 0.49922, because the comparisons below allow a difference of just a few
    // last bits of a double; a scale computed in double would miss them.
    const float scale = 320.0f / 641;
    for (int i = 0; i < 2; ++i) {
        const auto rectified = halved->getRectifiedCameras()[i];
        int width = 0, height = 0;
        rectified->getImageSize(width, height);
        EXPECT_EQ(width, 320);
        // The height follows the same scale, rounded to the nearest integer: 481 * 0.49922 =
        // 240.12 gives 240.
        EXPECT_EQ(height, static_cast<int>(481 * scale + 0.5f));
        const CameraIntrinsics reported = rectified->getIntrinsics();
        const CameraIntrinsics unscaled = reference->getRectifiedCameras()[i]->getIntrinsics();
        EXPECT_DOUBLE_EQ(reported.focalLengthX, scale * unscaled.focalLengthX);
        EXPECT_DOUBLE_EQ(reported.principalPointX, scale * unscaled.principalPointX);
        EXPECT_DOUBLE_EQ(reported.principalPointY, scale * unscaled.principalPointY);
    }

    odometry::Parameters offset;
    offset.tracker.rectifiedPrincipalOffsetX = 0.1f;
    offset.tracker.rectifiedPrincipalOffsetY = 0.05f;
    const auto moved = StereoRectifier::build(641, 481, camera, camera, parallelPair(), offset);
    const double f = full.focalLengthX;
    const CameraIntrinsics first = moved->getRectifiedCameras()[0]->getIntrinsics();
    const CameraIntrinsics second = moved->getRectifiedCameras()[1]->getIntrinsics();
    const CameraIntrinsics secondFull = reference->getRectifiedCameras()[1]->getIntrinsics();
    // Offsets are in units of the focal length. In x they move the cameras in opposite directions,
    // here 0.1 f each way, while in y both move alike, since unequal shifts would break the shared
    // rows.
    EXPECT_NEAR(first.principalPointX, full.principalPointX + 0.1 * f, 1e-4);
    EXPECT_NEAR(second.principalPointX, secondFull.principalPointX - 0.1 * f, 1e-4);
    EXPECT_NEAR(first.principalPointY, full.principalPointY + 0.05 * f, 1e-4);
    EXPECT_NEAR(second.principalPointY, secondFull.principalPointY + 0.05 * f, 1e-4);
}

TEST(StereoRectifierTest, CylindricalTargetKeepsTheRectificationRotations) {
    const Eigen::Matrix4d imuToFirst = Eigen::Matrix4d::Identity();
    const Eigen::Matrix4d firstToSecond =
        util::rigidTransform(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix(), Eigen::Vector3d(-0.1, 0, 0));
    const std::vector<Eigen::Matrix4d> imuToCameras = {imuToFirst, firstToSecond};
    odometry::Parameters pinholeParameters, cylindricalParameters;
    cylindricalParameters.tracker.cylindricalTarget = true;
    const CameraIntrinsics camera = cameraIntrinsics(400, 400, 320, 240);
    const auto pinhole = StereoRectifier::build(640, 480, camera, camera, imuToCameras, pinholeParameters);
    const auto cylindrical = StereoRectifier::build(640, 480, camera, camera, imuToCameras, cylindricalParameters);
    const auto rotations = cylindrical->getRectifiedCameras();
    // The cameras look in different directions, so at least one is rotated.
    EXPECT_FALSE(rotations[0]->getRotation().isApprox(rotations[1]->getRotation(), 1e-3));
    for (int i = 0; i < 2; ++i) {
        const auto camera = cylindrical->getRectifiedCameras()[i];
        // The cylindrical target reports model 3 and the default one model 0.
        EXPECT_EQ(camera->getIntrinsics().model, 3);
        EXPECT_EQ(pinhole->getRectifiedCameras()[i]->getIntrinsics().model, 0);
        // The rotation comes from the pair's geometry, which both builds share, so swapping the
        // target projection must leave it unchanged.
        EXPECT_TRUE(camera->getRotation().isApprox(pinhole->getRectifiedCameras()[i]->getRotation(), 1e-12));
    }
}

TEST(StereoRectifierDeathTest, RefusesPairsWithoutBaseline) {
    const CameraIntrinsics camera = cameraIntrinsics(400, 400, 320, 240);
    odometry::Parameters parameters;
    const Eigen::Matrix4d imuToCamera =
        util::rigidTransform(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(0.1, 0, 0));
    // The same transform twice leaves a relative translation of zero, and without a baseline there
    // is no direction to align the rows with.
    EXPECT_DEATH(StereoRectifier::build(640, 480, camera, camera, {imuToCamera, imuToCamera}, parameters),
        "Vexolan ERROR: Stereo rectifier requires non-zero translation between cameras.");
    odometry::Parameters mono;
    mono.tracker.useStereo = false;
    // parallelPair is a geometry that other tests build successfully, so the refusal has to come
    // from the switched-off stereo flag.
    EXPECT_DEATH(StereoRectifier::build(640, 480, camera, camera, parallelPair(), mono), "requires tracker.useStereo");
}

TEST(StereoRectifierTest, NeedsTwoTransforms) {
    const CameraIntrinsics camera = cameraIntrinsics(400, 400, 320, 240);
    odometry::Parameters parameters;
    // A short transform list raises an exception the caller can catch, unlike the refusals above,
    // which end the process.
    EXPECT_THROW(StereoRectifier::build(640, 480, camera, camera, {Eigen::Matrix4d::Identity()}, parameters),
        std::out_of_range);
}

} // namespace
