#include "tools/synthetic/recording_writer.hpp"
#include "tools/synthetic/trajectory.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

Eigen::Vector3d vee(const Eigen::Matrix3d &skew) { return Eigen::Vector3d(skew(2, 1), skew(0, 2), skew(1, 0)); }

// Velocity, acceleration, angular velocity and angular acceleration are the
// time derivatives of the pose, checked by central differences at rest, during
// the fade-in and in full motion.
void expectDerivativesMatch(const synthetic::Trajectory &trajectory) {
    const double h = 1e-4;
    for (double t : {0.5, 1.3, 2.2, 2.9, 7.3, 15.2, 41.7}) {
        SCOPED_TRACE(t);
        const synthetic::MotionState before = trajectory.at(t - h);
        const synthetic::MotionState now = trajectory.at(t);
        const synthetic::MotionState after = trajectory.at(t + h);
        EXPECT_LT((now.velocity - (after.position - before.position) / (2 * h)).norm(), 1e-6);
        EXPECT_LT((now.acceleration - (after.velocity - before.velocity) / (2 * h)).norm(), 1e-6);
        // Ṙ = R [ω]× for the body-frame angular velocity ω.
        const Eigen::Matrix3d rDot = (after.imuToWorld - before.imuToWorld) / (2 * h);
        EXPECT_LT((now.angularVelocity - vee(now.imuToWorld.transpose() * rDot)).norm(), 1e-6);
        EXPECT_LT((now.angularAcceleration - (after.angularVelocity - before.angularVelocity) / (2 * h)).norm(), 1e-6);
        EXPECT_LT((now.imuToWorld.transpose() * now.imuToWorld - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    }
}

// Velocity, acceleration, angular velocity and angular acceleration are the
// time derivatives of the pose, checked by central differences at rest, during
// the fade-in and in full motion, with and without the rig's sway.
TEST(HandHeldTrajectory, DerivativesMatchCentralDifferences) {
    expectDerivativesMatch(*synthetic::createRecordingTrajectory());
    synthetic::RecordingOptions options;
    options.tremorMetres = 0.5e-3;
    expectDerivativesMatch(*synthetic::createRecordingTrajectory(options));
}

// The sway of a rig at rest: sub-millimetre and sub-milliradian as asked, moving
// all the time (so frames at rest differ), and the same for the same seed.
TEST(HandHeldTrajectory, TremorSwaysTheRigAtRestWithinItsAmplitude) {
    const auto still = synthetic::createRecordingTrajectory(4.0);
    synthetic::RecordingOptions options;
    options.stillSeconds = 4.0;
    options.tremorMetres = 0.5e-3;
    const auto swaying = synthetic::createRecordingTrajectory(options);
    const auto again = synthetic::createRecordingTrajectory(options);
    options.seed = 2;
    const auto otherSeed = synthetic::createRecordingTrajectory(options);
    const synthetic::MotionState rest = still->at(0);
    double peakOffset = 0, peakTurn = 0, peakSpeed = 0;
    for (int i = 0; i <= 4000; ++i) {
        const double t = i * 1e-3;
        const synthetic::MotionState state = swaying->at(t);
        peakOffset = std::max(peakOffset, (state.position - rest.position).cwiseAbs().maxCoeff());
        peakTurn = std::max(peakTurn, Eigen::AngleAxisd(state.imuToWorld * rest.imuToWorld.transpose()).angle());
        peakSpeed = std::max(peakSpeed, state.velocity.norm());
        ASSERT_EQ(state.position, again->at(t).position) << t;
    }
    EXPECT_GT(peakOffset, 0.1e-3);
    EXPECT_LE(peakOffset, 0.5e-3);
    EXPECT_GT(peakTurn, 0.1e-3);
    EXPECT_LE(peakTurn, std::sqrt(3.0) * 0.5e-3);
    EXPECT_GT(peakSpeed, 0.0);
    EXPECT_NE(swaying->at(1.0).position, otherSeed->at(1.0).position);
    EXPECT_NE(swaying->at(1.0).position, rest.position);
}

// The motion a recording gets: one second exactly at rest, then hand-held
// speeds and rates on every axis, always well inside the room.
TEST(HandHeldTrajectory, RecordingMotionIsRealisticAndStaysInTheRoom) {
    const auto trajectory = synthetic::createRecordingTrajectory();
    const synthetic::Room room = synthetic::createRecordingRoom(1);
    const synthetic::MotionState start = trajectory->at(0);
    double peakSpeed = 0, peakRate = 0;
    Eigen::Vector3d peakVelocity = Eigen::Vector3d::Zero(), peakAngularVelocity = Eigen::Vector3d::Zero();
    for (int i = 0; i <= 60000; ++i) {
        const double t = i * 1e-3;
        const synthetic::MotionState state = trajectory->at(t);
        if (t <= 1.0) {
            ASSERT_EQ(state.position, start.position) << t;
            ASSERT_EQ(state.imuToWorld, start.imuToWorld) << t;
            ASSERT_EQ(state.velocity.norm() + state.angularVelocity.norm(), 0.0) << t;
        }
        ASSERT_TRUE(room.contains(state.position, 1.0)) << t;
        peakSpeed = std::max(peakSpeed, state.velocity.norm());
        peakRate = std::max(peakRate, state.angularVelocity.norm());
        peakVelocity = peakVelocity.cwiseMax(state.velocity.cwiseAbs());
        peakAngularVelocity = peakAngularVelocity.cwiseMax(state.angularVelocity.cwiseAbs());
    }
    EXPECT_GT(peakSpeed, 1.3);
    EXPECT_LT(peakSpeed, 1.55);
    EXPECT_GT(peakRate * 180 / M_PI, 80.0);
    EXPECT_LT(peakRate * 180 / M_PI, 92.0);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_GT(peakVelocity[axis], 0.3) << axis;
        EXPECT_GT(peakAngularVelocity[axis], 0.5) << axis;
    }
    // Not level at the start, so gravity alone does not reveal the IMU axes.
    EXPECT_GT(std::acos(start.imuToWorld(2, 2)), 0.03);
}

} // namespace
