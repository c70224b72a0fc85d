/*
 * Checks camera models for consistency by sending a grid of pixels through pixel-to-ray and back.
 * One parameterised fixture builds a camera from each row of a case table, and the tests compare
 * the round trip, the analytic projection Jacobian and a camera rebuilt from its own reported
 * intrinsics. Pixels that a model rejects are skipped, so two of the tests also demand a minimum
 * number of accepted pixels. No expected coordinates are stored: each camera is measured against
 * itself.
 */
#include "tracker/camera.hpp"
#include "test/support/camera_intrinsics.hpp"

#include "test/support/jacobian_check.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

using test_support::cameraIntrinsics;

// The grid steps in pixelGrid spell out 639 and 479, so a change of either size needs those
// numbers changed too.
constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

// The name doubles as the test name suffix, so it must be unique in the table and use only
// letters, digits and underscores.
struct ModelCase {
    std::string name;
    tracker::CameraIntrinsics intrinsics;
    // Decides whether build hands smallRotation to the camera or a null pointer.
    bool rotated;
    // Share of the pixel grid that must have a ray, so that a model rejecting
    // everything cannot pass.
    double minValidShare;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of a dump of the struct's bytes.
void PrintTo(const ModelCase &modelCase, std::ostream *os) { *os << modelCase.name; }


// AngleAxisd needs a unit axis, hence the normalisation. The angle is 0.05 rad, a little under 3
// degrees.
Eigen::Matrix3d smallRotation() {
    return Eigen::AngleAxisd(0.05, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
}

// The last number of a row is its valid share. The grid has 826 pixels, so 1.0 demands a ray for
// each of them, while the 0.6 of kannalaBrandt18 asks for at least 496.
std::vector<ModelCase> modelCases() {
    return {
        {"pinhole", cameraIntrinsics(500, 502, 320.5, 240.2, 0, {}), false, 1.0},
        {"pinholeDistorted", cameraIntrinsics(500, 502, 318, 243, 0, {-0.1, 0.01, 0.001}), false, 1.0},
        {"pinholeRotated", cameraIntrinsics(500, 502, 320, 240, 0, {-0.1, 0.01, 0.001}), true, 1.0},
        {"kannalaBrandt4", cameraIntrinsics(280, 281, 321, 239, 1, {0.05, -0.01, 0.002, -0.0005}), false, 1.0},
        {"kannalaBrandt4Ideal", cameraIntrinsics(280, 281, 321, 239, 1, {}), false, 1.0},
        {"kannalaBrandt18",
            cameraIntrinsics(280, 281, 321, 239, 1,
                {0.05, -0.01, 0.002, -0.0005, 0.01, -0.002, 0.0005, 0.005, -0.001, 0.0002, 0.3, -0.2, 0.1, 0.05, -0.1,
                    0.2, 0.05, -0.03}),
            false, 0.6},
        {"brownConrady", cameraIntrinsics(500, 498, 322, 238, 2, {-0.2, 0.05, 0.001, -0.0005, 0.01, 0.1, -0.01, 0.002}),
            false, 1.0},
        {"cylindrical", cameraIntrinsics(300, 300, 320, 240, 3, {}), true, 1.0},
        {"omnidir", cameraIntrinsics(400, 402, 320, 240, 4, {-0.1, 0.02, 0.5, 0.8, 0.001, -0.001}, 200), false, 1.0},
    };
}

class CameraModelTest : public ::testing::TestWithParam<ModelCase> {
protected:
    // The rotation is a local, so the pointer passed on is good only during the factory call.
    std::unique_ptr<tracker::Camera> build() const {
        const Eigen::Matrix3d rotation = smallRotation();
        return tracker::Camera::build(GetParam().intrinsics, WIDTH, HEIGHT, GetParam().rotated ? &rotation : nullptr);
    }

    // A grid over the whole image including its border pixels, plus the principal point.
    std::vector<Eigen::Vector2d> pixelGrid() const {
        std::vector<Eigen::Vector2d> grid;
        // 25 rows by 33 columns: 24 steps of 479/24 end on row 479 and 32 steps of 639/32 on
        // column 639. Comparing with the full size instead of the last pixel keeps the border even
        // if the summed steps round slightly above it.
        for (double y = 0; y < HEIGHT; y += 479.0 / 24) {
            for (double x = 0; x < WIDTH; x += 639.0 / 32) grid.emplace_back(x, y);
        }
        grid.emplace_back(GetParam().intrinsics.principalPointX, GetParam().intrinsics.principalPointY);
        return grid;
    }
};

TEST_P(CameraModelTest, PixelRayRoundTripGivesUnitRaysAndTheSamePixel) {
    const auto camera = build();
    const std::vector<Eigen::Vector2d> grid = pixelGrid();
    int valid = 0;
    for (const Eigen::Vector2d &pixel : grid) {
        Eigen::Vector3d ray;
        if (!camera->pixelToRay(pixel, ray)) continue;
        ++valid;
        EXPECT_NEAR(ray.norm(), 1.0, 1e-12) << pixel.transpose();
        // Projection must not depend on the ray's length.
        for (double length : {1.0, 3.7}) {
            // A start value far outside the image makes the distance check fail if projection
            // reports success without writing its result.
            Eigen::Vector2d back(-1e9, -1e9);
            ASSERT_TRUE(camera->rayToPixel(ray * length, back)) << pixel.transpose();
            EXPECT_NEAR((back - pixel).norm(), 0.0, 1e-6) << pixel.transpose() << " length " << length;
        }
    }
    // Without this count a model that rejected each pixel would skip the whole loop body and pass.
    EXPECT_GE(valid, GetParam().minValidShare * grid.size());
}

TEST_P(CameraModelTest, RayToPixelJacobianMatchesFiniteDifferences) {
    const auto camera = build();
    int checked = 0;
    for (const Eigen::Vector2d &pixel : pixelGrid()) {
        Eigen::Vector3d ray;
        if (!camera->pixelToRay(pixel, ray)) continue;
        // The Jacobian of a projection that ignores length shrinks as the ray grows, so a length
        // other than 1 exposes a missing division by it.
        const Eigen::Vector3d scaled = 2.5 * ray;
        Eigen::Vector2d projected;
        Eigen::Matrix<double, 2, 3> jacobian;
        ASSERT_TRUE(camera->rayToPixel(scaled, projected, &jacobian));
        Eigen::Vector2d withoutJacobian;
        ASSERT_TRUE(camera->rayToPixel(scaled, withoutJacobian));
        // Exact equality on purpose: asking for the Jacobian must not change the projected pixel
        // by even one bit.
        EXPECT_EQ(projected, withoutJacobian);
        // The stated return type lets both returns convert to one dynamic vector. A shifted ray
        // that fails to project gives NaN rather than the uninitialised out.
        const auto project = [&](const Eigen::VectorXd &q) -> Eigen::VectorXd {
            Eigen::Vector2d out;
            if (!camera->rayToPixel(Eigen::Vector3d(q), out)) return Eigen::Vector2d::Constant(NAN);
            return out;
        };
        EXPECT_TRUE(test_support::jacobianMatches(jacobian, project, scaled, 1e-5)) << "pixel " << pixel.transpose();
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

TEST_P(CameraModelTest, IntrinsicsRebuildAnEquivalentCamera) {
    const auto camera = build();
    const tracker::CameraIntrinsics reported = camera->getIntrinsics();
    // The report is expected to say 180 whatever the case was built with, which is why the
    // original value is put back before rebuilding.
    EXPECT_EQ(reported.fieldOfView, 180.0f);
    EXPECT_EQ(reported.focalLengthX, GetParam().intrinsics.focalLengthX);
    EXPECT_EQ(reported.focalLengthY, GetParam().intrinsics.focalLengthY);
    EXPECT_EQ(reported.principalPointX, GetParam().intrinsics.principalPointX);
    EXPECT_EQ(reported.principalPointY, GetParam().intrinsics.principalPointY);
    int width = 0, height = 0;
    camera->getImageSize(width, height);
    EXPECT_EQ(width, WIDTH);
    EXPECT_EQ(height, HEIGHT);
    // Same model again from the reported record (with the original field of view).
    tracker::CameraIntrinsics again = reported;
    again.fieldOfView = GetParam().intrinsics.fieldOfView;
    const Eigen::Matrix3d rotation = camera->getRotation();
    const auto rebuilt = tracker::Camera::build(again, WIDTH, HEIGHT, GetParam().rotated ? &rotation : nullptr);
    for (const Eigen::Vector2d &pixel : pixelGrid()) {
        Eigen::Vector3d a, b;
        const bool validA = camera->pixelToRay(pixel, a);
        // Both cameras must also reject the same pixels. The rays are compared only where they
        // were set.
        ASSERT_EQ(validA, rebuilt->pixelToRay(pixel, b));
        if (validA) {
            EXPECT_LT((a - b).norm(), 1e-12);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllModels, CameraModelTest, ::testing::ValuesIn(modelCases()),
    [](const ::testing::TestParamInfo<ModelCase> &info) { return info.param.name; });

} // namespace
