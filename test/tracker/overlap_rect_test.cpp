#include "tracker/overlap_rect.hpp"

#include "test/tracker/frame_fixtures.hpp"
#include "util/quaternion_math.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using test_fixtures::ConfiguredPair;
using test_fixtures::pinhole;
using tracker::OverlapRect;

Eigen::Matrix4d transform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) { return util::rigidTransform(R, t); }

const Eigen::Matrix4d IDENTITY = Eigen::Matrix4d::Identity();

TEST(OverlapRectTest, IdenticalCamerasOverlapEverywhere) {
    const ConfiguredPair pair(pinhole(400, 320, 240, 640, 480), pinhole(400, 320, 240, 640, 480), IDENTITY, IDENTITY);
    for (float depth : {-1.0f, 50.0f}) {
        OverlapRect rect;
        ASSERT_TRUE(tracker::computeOverlapRect(3, 5, pair.a(), pair.b(), rect, depth));
        EXPECT_EQ(rect.camera, 3u);
        EXPECT_EQ(rect.otherCamera, 5u);
        EXPECT_NEAR(rect.x0, 0, 1e-4);
        EXPECT_NEAR(rect.y0, 0, 1e-4);
        EXPECT_EQ(rect.x1, 640);
        EXPECT_EQ(rect.y1, 480);
    }
}

TEST(OverlapRectTest, CamerasLookingApartDoNotOverlap) {
    const Eigen::Matrix3d turned = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const ConfiguredPair pair(pinhole(400, 320, 240, 640, 480), pinhole(300, 200, 100, 400, 200), IDENTITY,
        transform(turned, Eigen::Vector3d::Zero()));
    OverlapRect rect;
    EXPECT_FALSE(tracker::computeOverlapRect(0, 1, pair.a(), pair.b(), rect, 50));
    // Nothing narrowed the other camera's whole image.
    EXPECT_EQ(rect.x0, 0);
    EXPECT_EQ(rect.x1, 400);
    EXPECT_EQ(rect.y1, 200);
}

TEST(OverlapRectTest, EdgesProjectingOutOfOrderKeepTheBorder) {
    // The second camera is turned half a revolution about its optical axis and
    // zooms out: camera A's left edge lands on B's right side and its right edge
    // on B's left side, left of x0, so x1 stays at the border (likewise y1).
    const Eigen::Matrix3d rolled = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const ConfiguredPair pair(pinhole(400, 319.5, 239.5, 640, 480), pinhole(360, 319.5, 239.5, 640, 480), IDENTITY,
        transform(rolled, Eigen::Vector3d::Zero()));
    OverlapRect rect;
    ASSERT_TRUE(tracker::computeOverlapRect(0, 1, pair.a(), pair.b(), rect, -1));
    EXPECT_NEAR(rect.x0, 360 * 319.5 / 400 + 319.5, 1e-3);
    EXPECT_NEAR(rect.y0, 360 * 239.5 / 400 + 239.5, 1e-3);
    EXPECT_EQ(rect.x1, 640);
    EXPECT_EQ(rect.y1, 480);
}

TEST(OverlapRectTest, NegativeDepthProjectsThroughTheRotationOnly) {
    // Camera B sits 1 m right of camera A; both are turned alike in the rig, so
    // only the baseline separates their views.
    const Eigen::Matrix4d imuToA =
        transform(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1, 0).normalized()).toRotationMatrix(),
            Eigen::Vector3d(0.2, -0.1, 0.05));
    const Eigen::Matrix4d imuToB = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-1, 0, 0)) * imuToA;
    const ConfiguredPair pair(pinhole(100, 100, 50, 200, 100), pinhole(100, 100, 50, 200, 100), imuToA, imuToB);
    Eigen::Vector2d out;
    ASSERT_TRUE(tracker::projectPixelToFrame(Eigen::Vector2d(100, 50), out, pair.a(), pair.b(), -1));
    EXPECT_NEAR(out.x(), 100, 1e-9);
    EXPECT_NEAR(out.y(), 50, 1e-9);
    // At 50 m along the ray the baseline shifts the point by 100 * 1 / 50 = 2 px.
    ASSERT_TRUE(tracker::projectPixelToFrame(Eigen::Vector2d(100, 50), out, pair.a(), pair.b(), 50));
    EXPECT_NEAR(out.x(), 98, 1e-9);
    EXPECT_NEAR(out.y(), 50, 1e-9);
    // At 0.5 m the shift of 200 px leaves the image.
    EXPECT_FALSE(tracker::projectPixelToFrame(Eigen::Vector2d(100, 50), out, pair.a(), pair.b(), 0.5f));
    EXPECT_NEAR(out.x(), -100, 1e-9);
}

} // namespace
