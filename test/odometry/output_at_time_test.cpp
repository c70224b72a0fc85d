#include "odometry/output_at_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "odometry/output.hpp"

namespace {

using odometry::Output;

// A rotation by angle radians about the world vertical, w first.
Eigen::Vector4d yaw(double angle) { return {std::cos(angle / 2), 0, 0, std::sin(angle / 2)}; }

Output::PoseTrailPose trailPose(double time, double x, double angle) {
    Output::PoseTrailPose pose;
    pose.time = time;
    pose.position = Eigen::Vector3d(x, 0, 0);
    pose.orientation = yaw(angle);
    return pose;
}

// The current pose at 1.0 s, x = 2 m, yaw 0.4 rad, and a trail at 0.9 s and
// 0.8 s whose yaw drops by 0.2 rad per 0.1 s.
Output movingOutput() {
    Output output;
    output.time = 1.0;
    output.pose.position = Eigen::Vector3d(2, 0, 0);
    output.pose.orientation = yaw(0.4);
    output.angularVelocity = Eigen::Vector3f(9, 9, 9);
    output.setPoseTrail(std::make_shared<Output::PoseTrail>());
    output.poseTrail->push_back(trailPose(0.9, 1, 0.2));
    output.poseTrail->push_back(trailPose(0.8, 0, 0));
    return output;
}

TEST(OutputAtTimeTest, InterpolatesBetweenTheTwoPosesAroundTheTime) {
    struct Case {
        double t;
        double x;
        double angle;
    };
    // Between two trail poses, and between the newest trail pose and the current pose.
    for (const Case &c : {Case{0.85, 0.5, 0.1}, Case{0.95, 1.5, 0.3}, Case{0.825, 0.25, 0.05}}) {
        Output output = movingOutput();
        odometry::moveOutputToTime(output, c.t, 1.0);
        EXPECT_NEAR(output.getPosition().x(), c.x, 1e-12) << c.t;
        EXPECT_LT((output.getOrientation() - yaw(c.angle)).norm(), 1e-12) << c.t;
        // 0.2 rad in 0.1 s about the vertical, whichever pair it lies between.
        EXPECT_NEAR(output.angularVelocity.norm(), 2.0f, 1e-5f) << c.t;
        EXPECT_NEAR(std::abs(output.angularVelocity.z()), 2.0f, 1e-5f) << c.t;
        EXPECT_EQ(output.time, 1.0);
        EXPECT_EQ(output.poseTrailSize(), 2);
    }
}

TEST(OutputAtTimeTest, KeepsThePoseWhenTheTrailHoldsNothingOlder) {
    for (double t : {0.79, 0.5}) {
        Output output = movingOutput();
        odometry::moveOutputToTime(output, t, 1.0);
        EXPECT_EQ(output.getPosition(), Eigen::Vector3d(2, 0, 0)) << t;
        EXPECT_EQ(output.getOrientation(), yaw(0.4)) << t;
        EXPECT_EQ(output.angularVelocity, Eigen::Vector3f(9, 9, 9)) << t;
    }
}

TEST(OutputAtTimeTest, SlerpTakesTheShorterArcAndStaysFiniteForEqualOrientations) {
    const Eigen::Vector4d a = yaw(0.0);
    const Eigen::Vector4d b = yaw(1.0);
    EXPECT_LT((odometry::slerpOrientation(a, b, 0.5) - yaw(0.5)).norm(), 1e-12);
    // -b is the same rotation as b.
    EXPECT_LT((odometry::slerpOrientation(a, -b, 0.5) - yaw(0.5)).norm(), 1e-12);
    EXPECT_EQ(odometry::slerpOrientation(b, b, 0.3), b);
    EXPECT_EQ(odometry::slerpOrientation(a, b, 0.0), a);
}

TEST(OutputAtTimeTest, AngularVelocityFromTrailNeedsTwoPoses) {
    Output output = movingOutput();
    odometry::setAngularVelocityFromTrail(output, 1.0);
    // From yaw 0 at 0.8 s to yaw 0.4 at 1.0 s.
    EXPECT_NEAR(std::abs(output.angularVelocity.z()), 2.0f, 1e-5f);

    output.poseTrail->resize(1);
    output.angularVelocity = Eigen::Vector3f(9, 9, 9);
    odometry::setAngularVelocityFromTrail(output, 1.0);
    EXPECT_EQ(output.angularVelocity, Eigen::Vector3f(9, 9, 9));
}

} // namespace
