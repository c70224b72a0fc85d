/*
 * Checks the camera models a SLAM map uses to turn normalized coordinates (x/z, y/z) into model
 * coordinates and back. Models come in two forms: bare ones built from a type number and a
 * parameter list, and wrapped ones that sit on top of a tracker camera and start out as the
 * identity. The tests follow a point through project and unproject, then through modelToImage and
 * imageToModel where image pixels are involved. Parameters are changed in place through the
 * pointer the model hands out, so a test that writes to them affects the calls after it. The rest
 * covers derivatives, copying between cameras and the fatal errors for unsupported requests.
 */
#include "slam/camera.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test/support/camera_intrinsics.hpp"
#include "test/support/jacobian_check.hpp"
#include "tracker/camera.hpp"
#include "util/parameters.hpp"

namespace {

using slam::Camera;

// The values die when this returns, so the built model has to keep its own copy. An empty list
// gives a count of zero, which suits type 0.
std::unique_ptr<Camera::Model> bare(int type, std::vector<double> values) {
    return Camera::Model::build(type, values.data(), static_cast<int>(values.size()));
}

// Here the kind travels in the SLAM parameters instead of as an argument, and the tracker camera
// is shared with the model.
std::unique_ptr<Camera::Model> wrapped(int kind, std::shared_ptr<const tracker::Camera> camera) {
    odometry::SlamParameters parameters;
    parameters.slamCameraModel = kind;
    return Camera::Model::buildWrapped(parameters, std::move(camera));
}

// The two focal lengths differ, as do the two centre coordinates, so a mix-up of the axes would
// change the expected pixels.
std::shared_ptr<const tracker::Camera> trackerPinhole() {
    return tracker::Camera::build(test_support::cameraIntrinsics(400, 380, 320, 240), 640, 480);
}

TEST(SlamCameraModelTest, FreshWrappedModelsMapNormalizedCoordinatesToThemselves) {
    for (int kind : {0, 1, 2}) {
        const auto model = wrapped(kind, trackerPinhole());
        EXPECT_EQ(model->type(), kind);
        // Indexed by kind: none for 0, four for 1, three for 2. Kind 0 then has a null parameter
        // pointer, so callers must check the count before they dereference it.
        EXPECT_EQ(model->parameterCount(), (std::vector<int>{0, 4, 3})[kind]);
        EXPECT_EQ(model->parameters() == nullptr, kind == 0);
        const double in[2] = {0.3, -0.2};
        double out[2];
        // An assertion that ends the test, because out is uninitialised and must not be compared
        // when projecting reports failure.
        ASSERT_TRUE(model->project(in, out, nullptr, nullptr)) << kind;
        EXPECT_DOUBLE_EQ(out[0], 0.3);
        EXPECT_DOUBLE_EQ(out[1], -0.2);
        const float model2[2] = {0.3f, -0.2f};
        double back[2];
        ASSERT_TRUE(model->unproject(model2, back)) << kind;
        EXPECT_NEAR(back[0], 0.3, 1e-6);
        EXPECT_NEAR(back[1], -0.2, 1e-6);
        EXPECT_TRUE(model->imageScale(model2).isIdentity());
    }
}

TEST(SlamCameraModelTest, WrappedModelsGoThroughTheTrackerCamera) {
    const auto model = wrapped(1, trackerPinhole());
    const float normalized[2] = {0.25f, -0.5f};
    float pixel[2];
    ASSERT_TRUE(model->modelToImage(normalized, pixel));
    // 320 + 400 * 0.25 = 420 and 240 - 380 * 0.5 = 50.
    EXPECT_NEAR(pixel[0], 320 + 400 * 0.25, 1e-3);
    EXPECT_NEAR(pixel[1], 240 - 380 * 0.5, 1e-3);
    float back[2];
    ASSERT_TRUE(model->imageToModel(pixel, back));
    EXPECT_NEAR(back[0], 0.25, 1e-5);
    EXPECT_NEAR(back[1], -0.5, 1e-5);
}

TEST(SlamCameraModelTest, PinholeProjectsAndUnprojects) {
    const auto model = bare(1, {500, 400, 320, 240});
    const double in[2] = {1, 2};
    double out[2];
    ASSERT_TRUE(model->project(in, out, nullptr, nullptr));
    // 500 * 1 + 320 = 820 and 400 * 2 + 240 = 1040, so the parameters are ordered as two focal
    // lengths, then the centre.
    EXPECT_DOUBLE_EQ(out[0], 820);
    EXPECT_DOUBLE_EQ(out[1], 1040);
    const float pixel[2] = {820, 1040};
    double back[2];
    ASSERT_TRUE(model->unproject(pixel, back));
    EXPECT_DOUBLE_EQ(back[0], 1);
    EXPECT_DOUBLE_EQ(back[1], 2);
    // Bare pixel models take image pixels as they are.
    float image[2];
    ASSERT_TRUE(model->modelToImage(pixel, image));
    EXPECT_EQ(image[0], 820.0f);
    EXPECT_EQ(image[1], 1040.0f);

    // Unprojecting divides by the focal length, so one this close to zero is refused. The write
    // takes effect on the existing model without a rebuild.
    model->parameters()[0] = 1e-7;
    EXPECT_FALSE(model->unproject(pixel, back));
}

TEST(SlamCameraModelTest, BalUnprojectionInvertsTheRadialModel) {
    const float center[2] = {0, 0};
    // Starts away from zero so that the zeros expected below show the output was really written.
    double out[2] = {9, 9};
    EXPECT_TRUE(bare(2, {2, 0, 0})->unproject(center, out));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);

    const float model[2] = {2, 4};
    ASSERT_TRUE(bare(2, {2, 0, 0})->unproject(model, out));
    EXPECT_DOUBLE_EQ(out[0], 1);
    EXPECT_DOUBLE_EQ(out[1], 2);

    // With distortion, unprojecting a projection gives the point back.
    const auto distorted = bare(2, {300, -0.2, 0.05});
    // The squared radius is 0.16 + 0.09 = 0.25, so the distortion factor is 1 - 0.2 * 0.25 + 0.05
    // * 0.0625 = 0.953125, and x projects to 300 * 0.953125 * 0.4 = 114.375.
    const double point[2] = {0.4, -0.3};
    double projected[2];
    ASSERT_TRUE(distorted->project(point, projected, nullptr, nullptr));
    const float projectedF[2] = {static_cast<float>(projected[0]), static_cast<float>(projected[1])};
    ASSERT_TRUE(distorted->unproject(projectedF, out));
    EXPECT_NEAR(out[0], 0.4, 1e-4);
    EXPECT_NEAR(out[1], -0.3, 1e-4);

    EXPECT_FALSE(bare(2, {1e-7, 0, 0})->unproject(model, out));
    // At the model's turning point the Newton derivative vanishes.
    const float turning[2] = {1, 0};
    // With these parameters radius r maps to r - r^3 / 3, whose derivative 1 - r^2 is zero at r =
    // 1, so a Newton step would divide by zero.
    EXPECT_FALSE(bare(2, {1, -1.0 / 3.0, 0})->unproject(turning, out));
}

TEST(SlamCameraModelTest, ProjectPointNeedsThePointInFront) {
    const auto model = bare(0, {});
    float out[2];
    // The depth limit is inclusive: 1e-6 still projects, and anything nearer is refused before the
    // division by z.
    EXPECT_TRUE(model->projectPoint(Eigen::Vector3d(0, 0, 1e-6), out));
    EXPECT_FALSE(model->projectPoint(Eigen::Vector3d(0, 0, 0.9e-6), out));
    // Dividing by the depth gives (1, 2), the same normalized point as in the pinhole test, hence
    // the same pixel.
    ASSERT_TRUE(bare(1, {500, 400, 320, 240})->projectPoint(Eigen::Vector3d(2, 4, 2), out));
    EXPECT_FLOAT_EQ(out[0], 820);
    EXPECT_FLOAT_EQ(out[1], 1040);

    double ray[3];
    const float pixel[2] = {820, 1040};
    ASSERT_TRUE(bare(1, {500, 400, 320, 240})->unprojectToRay(pixel, ray));
    // The ray has unit length, not unit depth.
    const Eigen::Vector3d expected = Eigen::Vector3d(1, 2, 1).normalized();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(ray[i], expected[i], 1e-12);
}

TEST(SlamCameraModelTest, ImageScaleKeepsTheFirstFocalLength) {
    const auto pinhole = bare(1, {500, 400, 320, 240});
    const float at[2] = {10, 20};
    // The first focal length fills both diagonal entries; the second one, 400, does not appear.
    EXPECT_EQ(pinhole->imageScale(at), (Eigen::Matrix2f() << 500, 0, 0, 500).finished());
    pinhole->parameters()[0] = 600;
    // Still 500 after the parameter became 600: the scale is fixed when the model is built, so
    // optimising the focal length does not shift it.
    EXPECT_EQ(pinhole->imageScale(at), (Eigen::Matrix2f() << 500, 0, 0, 500).finished());
    EXPECT_EQ(bare(2, {250, 0.1, 0})->imageScale(at), (Eigen::Matrix2f() << 250, 0, 0, 250).finished());
    EXPECT_TRUE(bare(0, {})->imageScale(at).isIdentity());
}

// Jacobians of every parameterised model against central differences, at a few points.
TEST(SlamCameraModelTest, JacobiansMatchFiniteDifferences) {
    struct Case {
        int type;
        std::vector<double> parameters;
    };
    const std::vector<Case> cases = {
        {0, {}}, {1, {500, 400, 320, 240}}, {2, {300, -0.2, 0.05}}, {2, {1.5, 0.3, -0.1}}};
    const std::vector<Eigen::Vector2d> points = {{0.3, -0.2}, {-0.7, 0.45}, {0.0, 0.0}};
    for (const Case &c : cases) {
        for (const Eigen::Vector2d &p : points) {
            const auto model = bare(c.type, c.parameters);
            const int n = model->parameterCount();
            // Room for a 2x2 point Jacobian and a parameter Jacobian of up to 2x4, both read below
            // as column-major, Eigen's default.
            double out[2], dPoint[4], dParams[8];
            ASSERT_TRUE(model->project(p.data(), out, dPoint, n > 0 ? dParams : nullptr));
            const auto projectAt = [&](const Eigen::VectorXd &x) {
                Eigen::VectorXd result(2);
                model->project(x.data(), result.data(), nullptr, nullptr);
                return result;
            };
            EXPECT_TRUE(test_support::jacobianMatches(Eigen::Map<Eigen::Matrix2d>(dPoint), projectAt, p))
                << c.type;
            if (n == 0) continue;
            const Eigen::VectorXd initial = Eigen::Map<const Eigen::VectorXd>(c.parameters.data(), n);
            const auto projectWith = [&](const Eigen::VectorXd &values) {
                // Builds a new model for each varied parameter vector, so the model under test
                // keeps its values.
                auto varied = bare(c.type, std::vector<double>(values.data(), values.data() + n));
                Eigen::VectorXd result(2);
                varied->project(p.data(), result.data(), nullptr, nullptr);
                return result;
            };
            EXPECT_TRUE(test_support::jacobianMatches(
                Eigen::Map<Eigen::MatrixXd>(dParams, 2, n), projectWith, initial))
                << c.type;
        }
    }
}

TEST(SlamCameraModelTest, AssignCopiesAWrappedModelAsABareOne) {
    Camera source;
    source.id = 3;
    source.pose.position = Eigen::Vector3d(0.1, 0.2, 0.3);
    source.pose.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()));
    source.model = wrapped(2, trackerPinhole());
    source.model->parameters()[0] = 1.2;
    source.model->parameters()[1] = 0.01;
    source.model->parameters()[2] = -0.002;

    Camera target;
    // A different type with another parameter count, so the assignment must replace the model and
    // not just overwrite its numbers.
    target.model = bare(1, {1, 1, 0, 0});
    Camera::assign(source, target);
    EXPECT_EQ(target.id, 3);
    EXPECT_EQ(target.pose.position, source.pose.position);
    EXPECT_EQ(target.pose.orientation.coeffs(), source.pose.orientation.coeffs());
    ASSERT_EQ(target.model->type(), 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(target.model->parameters()[i], source.model->parameters()[i]);
    // Separate storage: adjusting the copy's parameters must leave the source alone.
    EXPECT_NE(target.model->parameters(), source.model->parameters());
    const float pixel[2] = {12.5f, -3.0f};
    float image[2];
    // Pixels now pass through unchanged, which shows that the copy no longer goes through the
    // tracker camera.
    ASSERT_TRUE(target.model->modelToImage(pixel, image));
    EXPECT_EQ(image[0], 12.5f);
    EXPECT_EQ(image[1], -3.0f);
}

TEST(SlamCameraModelDeathTest, BadModelsAreFatal) {
    const double three[3] = {1, 2, 3};
    // Type 1 needs four parameters and gets three.
    EXPECT_DEATH(Camera::Model::build(1, three, 3), "Vexolan ERROR: x:29");
    EXPECT_DEATH(Camera::Model::build(3, three, 3), "Vexolan ERROR: not implemented");
    EXPECT_DEATH(wrapped(3, trackerPinhole()), "Vexolan ERROR: not supported");
    const float in[2] = {0, 0};
    float out[2];
    // Type 0 works in normalized coordinates and, when bare, has no tracker camera to take them to
    // pixels.
    EXPECT_DEATH(bare(0, {})->modelToImage(in, out), "Vexolan ERROR: not implemented");
}

} // namespace
