/*
 * Checks how poses and pinhole cameras turn world points into pixels and back. Small helpers build
 * a pose from Eigen values and read its matrix back into Eigen, so expected results can be
 * computed with Eigen and compared. The tests go from the pose alone, through the camera matrices,
 * to a camera placed in the world, and end with an output pose composed with a camera-to-output
 * transform. No state is shared between tests; they build their own poses and cameras.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "api/conversions.hpp"
#include "api/output_camera_pose.hpp"
#include "vexolan/camera.hpp"

namespace {

using api::Array3x3;
using api::Array4x4;

// Eigen's constructor takes a quaternion as w, x, y, z, while the pose is filled in the order x,
// y, z, w, so the components are picked by name. Nothing is normalised here;
// QuaternionIsNotNormalised relies on that.
vexolan::Pose makePose(double time, const Eigen::Vector3d &position, const Eigen::Quaterniond &orientation) {
    vexolan::Pose pose;
    pose.time = time;
    pose.position = {position.x(), position.y(), position.z()};
    pose.orientation = {orientation.x(), orientation.y(), orientation.z(), orientation.w()};
    return pose;
}

Eigen::Matrix4d matrixOf(const vexolan::Pose &pose) { return api::fromArray4x4(pose.asMatrix()); }

// 640 x 480 with fx = fy = 500 and the principal point at the centre; the skew 0.5 is ignored.
std::shared_ptr<const vexolan::Camera> testCamera() {
    const Array3x3 K = {{{500, 0.5, 320}, {0, 500, 240}, {0, 0, 1}}};
    return vexolan::Camera::buildPinhole(K, 640, 480);
}

TEST(PublicPoseTest, MatrixOfThePoseAndBack) {
    const vexolan::Pose translated = makePose(1.5, {1, 2, 3}, Eigen::Quaterniond::Identity());
    Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
    expected.topRightCorner<3, 1>() << 1, 2, 3;
    // Exact equality is fair here: an identity rotation and whole-number offsets involve no
    // rounding.
    EXPECT_EQ(matrixOf(translated), expected);

    // A general rigid transform survives the round trip, and the matrix maps local
    // points into the world as the rotation of the quaternion does.
    const Eigen::Quaterniond q = Eigen::Quaterniond(0.3, -0.5, 0.7, 0.2).normalized();
    const vexolan::Pose pose = makePose(2.5, {-1, 0.5, 4}, q);
    const Eigen::Matrix4d M = matrixOf(pose);
    const Eigen::Matrix3d R = M.topLeftCorner<3, 3>();
    EXPECT_TRUE(R.isApprox(q.toRotationMatrix(), 1e-15));
    EXPECT_EQ(M.row(3), Eigen::RowVector4d(0, 0, 0, 1));

    // The matrix holds no time, so it is passed separately. 7.0 differs from the source pose's
    // 2.5, which shows that the argument ends up in the result.
    const vexolan::Pose back = vexolan::Pose::fromMatrix(7.0, pose.asMatrix());
    EXPECT_EQ(back.time, 7.0);
    EXPECT_EQ(back.position.x, -1);
    EXPECT_EQ(back.position.y, 0.5);
    EXPECT_EQ(back.position.z, 4);
    // Matrices are compared rather than quaternions, because q and -q describe the same rotation
    // and either would be a correct answer.
    EXPECT_TRUE(matrixOf(back).isApprox(M, 1e-14));

    // The bottom row is not read.
    Array4x4 skewedBottom = pose.asMatrix();
    skewedBottom[3] = {5, 6, 7, 8};
    EXPECT_TRUE(matrixOf(vexolan::Pose::fromMatrix(0, skewedBottom)).isApprox(M, 1e-14));
}

TEST(PublicPoseTest, QuaternionIsNotNormalised) {
    // The first argument is w, so this is the identity rotation at length 2. The diagonal of the
    // matrix is built from squared components, w * w = 4, where a unit quaternion would give 1.
    const vexolan::Pose pose = makePose(0, {0, 0, 0}, Eigen::Quaterniond(2, 0, 0, 0));
    const Eigen::Matrix3d R = matrixOf(pose).topLeftCorner<3, 3>();
    EXPECT_EQ(R, (4 * Eigen::Matrix3d::Identity()).eval());
}

TEST(PublicPinholeCameraTest, IntrinsicAndOpenGlMatrices) {
    const auto camera = testCamera();
    const Array3x3 K = camera->getIntrinsicMatrix();
    // The skew of 0.5 given to the builder comes back as 0.
    EXPECT_EQ(api::fromArray3x3(K), (Eigen::Matrix3d() << 500, 0, 320, 0, 500, 240, 0, 0, 1).finished());

    const Eigen::Matrix4d P = api::fromArray4x4(camera->getProjectionMatrixOpenGL(0.1, 100));
    Eigen::Matrix4d expected;
    // The scales are 2 * 500 / 640 = 1.5625 and -2 * 500 / 480, negative because pixel rows grow
    // downwards. The depth terms are (far + near) / (far - near) and -2 * far * near / (far -
    // near). The third column has no x or y offset because the principal point is the centre, and
    // the last row makes w the depth along +z.
    expected << 1.5625, 0, 0, 0,
        0, -1000.0 / 480, 0, 0,
        0, 0, 100.1 / 99.9, -20.0 / 99.9,
        0, 0, 1, 0;
    EXPECT_TRUE(P.isApprox(expected, 1e-12)) << P;
    EXPECT_NEAR(P(1, 1), -2.0833333, 1e-7);
    EXPECT_NEAR(P(2, 2), 1.002002, 1e-6);
    EXPECT_NEAR(P(2, 3), -0.2002002, 1e-7);
}

// An off-centre principal point: the OpenGL matrix must put pixel (u, v) at
// (2u/w - 1, 1 - 2v/h) and the near and far planes at depths -1 and +1.
TEST(PublicPinholeCameraTest, OpenGlProjectionMapsPixelsAndDepths) {
    const Array3x3 K = {{{400, 0, 300}, {0, 420, 200}, {0, 0, 1}}};
    const auto camera = vexolan::Camera::buildPinhole(K, 640, 480);
    const double nearPlane = 0.5, farPlane = 20;
    const Eigen::Matrix4d P = api::fromArray4x4(camera->getProjectionMatrixOpenGL(nearPlane, farPlane));
    for (const double depth : {nearPlane, 3.0, farPlane}) {
        // With z = 1, scaling by the depth gives a point at exactly that depth on the same pixel:
        // u = 400 * 0.2 + 300 = 380 and v = 420 * -0.1 + 200 = 158. After division by w the
        // expected values are 0.1875 and about 0.3417.
        const Eigen::Vector3d ray(0.2, -0.1, 1);
        const Eigen::Vector3d point = depth * ray;
        vexolan::PixelCoordinates pixel;
        ASSERT_TRUE(camera->rayToPixel({point.x(), point.y(), point.z()}, pixel));
        const Eigen::Vector4d clip = P * point.homogeneous();
        EXPECT_NEAR(clip.x() / clip.w(), 2 * pixel.x / 640 - 1, 1e-6);
        EXPECT_NEAR(clip.y() / clip.w(), 1 - 2 * pixel.y / 480, 1e-6);
        // Comparing doubles exactly works because depth is a copy of the very same value. The
        // middle depth, 3, is checked in x and y only.
        if (depth == nearPlane) {
            EXPECT_NEAR(clip.z() / clip.w(), -1, 1e-12);
        } else if (depth == farPlane) {
            EXPECT_NEAR(clip.z() / clip.w(), 1, 1e-12);
        }
    }
}

TEST(CameraPoseTest, CameraAtTheOrigin) {
    vexolan::CameraPose cameraPose;
    cameraPose.camera = testCamera();
    cameraPose.pose = makePose(0, {0, 0, 0}, Eigen::Quaterniond::Identity());

    vexolan::PixelCoordinates pixel;
    // A point on the optical axis lands on the principal point whatever its depth.
    EXPECT_TRUE(cameraPose.worldToPixel({0, 0, 3}, pixel));
    EXPECT_FLOAT_EQ(pixel.x, 320);
    EXPECT_FLOAT_EQ(pixel.y, 240);

    vexolan::Vector3d origin, direction;
    EXPECT_TRUE(cameraPose.pixelToWorld({320, 240}, origin, direction));
    EXPECT_EQ(origin.x, 0);
    EXPECT_EQ(origin.z, 0);
    EXPECT_NEAR(direction.x, 0, 1e-12);
    EXPECT_NEAR(direction.y, 0, 1e-12);
    // Only the sign of z is asked for, so the test does not fix the length of the direction.
    EXPECT_GT(direction.z, 0);

    // Behind the camera: the model's answer comes through.
    EXPECT_FALSE(cameraPose.worldToPixel({0, 0, -3}, pixel));
}

TEST(CameraPoseTest, RaysAndPixelsAgreeForAMovedCamera) {
    vexolan::CameraPose cameraPose;
    cameraPose.camera = testCamera();
    // The arguments are w, x, y, z. The quaternion must be of unit length, since the pose does not
    // normalise it and its conjugate serves as the inverse below.
    const Eigen::Quaterniond q = Eigen::Quaterniond(0.9, 0.1, -0.3, 0.2).normalized();
    const Eigen::Vector3d position(2, -1, 0.5);
    cameraPose.pose = makePose(3, position, q);

    const Eigen::Matrix4d toWorld = api::fromArray4x4(cameraPose.getCameraToWorldMatrix());
    const Eigen::Matrix4d toCamera = api::fromArray4x4(cameraPose.getWorldToCameraMatrix());
    EXPECT_TRUE((toCamera * toWorld).isApprox(Eigen::Matrix4d::Identity(), 1e-12));
    const vexolan::Vector3d reported = cameraPose.getPosition();
    EXPECT_EQ(Eigen::Vector3d(reported.x, reported.y, reported.z), position);

    const vexolan::PixelCoordinates pixel{100, 400};
    vexolan::Vector3d origin, direction;
    ASSERT_TRUE(cameraPose.pixelToWorld(pixel, origin, direction));
    // The rays of a pinhole camera start at its centre, so the origin equals the camera position
    // exactly.
    EXPECT_EQ(Eigen::Vector3d(origin.x, origin.y, origin.z), position);
    // The ray leaves the camera along its world direction: the point 4 units along
    // it must land on the same pixel, and at that depth in the camera frame.
    const Eigen::Vector3d d(direction.x, direction.y, direction.z);
    const Eigen::Vector3d point = position + 4 * d;
    vexolan::PixelCoordinates back;
    ASSERT_TRUE(cameraPose.worldToPixel({point.x(), point.y(), point.z()}, back));
    EXPECT_NEAR(back.x, pixel.x, 1e-3);
    EXPECT_NEAR(back.y, pixel.y, 1e-3);
    EXPECT_NEAR((q.conjugate() * (point - position)).z(), 4 * (q.conjugate() * d).z(), 1e-12);
}

TEST(OutputCameraPoseTest, ComposesTheOutputPoseWithTheCameraTransform) {
    const auto primary = testCamera();
    const auto secondary = testCamera();
    Eigen::Matrix4d primaryToOutput = Eigen::Matrix4d::Identity();
    // The rotation makes the order of the product matter: with the factors swapped, the first
    // camera's expected matrix would differ.
    primaryToOutput.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()).toRotationMatrix();
    primaryToOutput.topRightCorner<3, 1>() << 0.1, 0, 0;
    Eigen::Matrix4d secondaryToOutput = Eigen::Matrix4d::Identity();
    secondaryToOutput.topRightCorner<3, 1>() << -0.1, 0, 0;
    const std::vector<Array4x4> cameraToOutput = {api::toArray4x4(primaryToOutput), api::toArray4x4(secondaryToOutput)};
    const std::vector<std::shared_ptr<const vexolan::Camera>> cameras = {primary, secondary};
    const vexolan::Pose outputPose =
        makePose(12.5, {1, 2, 3}, Eigen::Quaterniond(Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitZ())));

    const vexolan::CameraPose first = api::outputCameraPose(outputPose, cameraToOutput, cameras, 0);
    EXPECT_EQ(first.pose.time, 12.5);
    // Shared pointers compare by address, so this asks for the very camera object in the list, not
    // an equal one.
    EXPECT_EQ(first.camera, primary);
    EXPECT_TRUE(matrixOf(first.pose).isApprox(matrixOf(outputPose) * primaryToOutput, 1e-12));
    const vexolan::CameraPose second = api::outputCameraPose(outputPose, cameraToOutput, cameras, 1);
    EXPECT_EQ(second.camera, secondary);
    EXPECT_TRUE(matrixOf(second.pose).isApprox(matrixOf(outputPose) * secondaryToOutput, 1e-12));

    const std::vector<std::shared_ptr<const vexolan::Camera>> oneCamera = {primary};
    // The cases are an index below zero, one past the end of both lists, and index 1, which has a
    // transform but no camera in the shorter list. Lists are passed by pointer so that the pairs
    // need not copy them.
    for (const auto &[list, index] : std::vector<std::pair<const decltype(cameras) *, int>>{
             {&cameras, -1}, {&cameras, 2}, {&oneCamera, 1}}) {
        try {
            api::outputCameraPose(outputPose, cameraToOutput, *list, index);
            ADD_FAILURE() << "no exception for index " << index;
        } catch (const std::out_of_range &error) {
            EXPECT_STREQ(error.what(), "invalid vector subscript");
        }
    }
}

} // namespace
