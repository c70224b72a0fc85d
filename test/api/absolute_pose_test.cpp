/*
 * Checks how api::absolutePoseSample turns a pose, a position covariance and an orientation
 * variance into a pose sample. Input poses come from poseWith, and the sample is filled through
 * the last argument, so its fields are compared only after the call has returned true. Quaternions
 * go in with w last and come out as a vector with w first.
 */
#include "api/absolute_pose.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

namespace {

vexolan::Pose poseWith(const vexolan::Quaternion &orientation, const vexolan::Vector3d &position = {}) {
    vexolan::Pose pose;
    pose.time = 2.5;
    pose.position = position;
    pose.orientation = orientation;
    return pose;
}

// Deliberately not symmetric: element (0, 2) is 3 and (2, 0) is 7, so a transposed copy would
// show.
const api::Array3x3 covariance = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};

TEST(AbsolutePoseTest, OrientationsOfUnitLengthWithinAThousandthAreUsedUnnormalised) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        vexolan::Quaternion orientation;
        bool used;
    };
    // The limit is on the length: 0.9991 is 0.0009 short of 1 and passes, while 0.999 is already
    // refused. NaN needs its own case because comparisons with it are false.
    const Case cases[] = {
        {{0, 0, 0, 1}, true},
        {{0, 0, 0, 1.0009}, true},
        {{0, 0, 0, 0.9991}, true},
        {{0, 0, 0, 1.002}, false},
        {{0, 0, 0, 0.999}, false},
        {{nan, 0, 0, 1}, false},
        {{0, infinity, 0, 1}, false},
        {{0, 0, 0, 0}, false},
    };
    for (const Case &c : cases) {
        odometry::SampleSync::PoseSample sample;
        const bool used =
            api::absolutePoseSample(poseWith(c.orientation), covariance, 0.25, Eigen::Matrix4d::Identity(), sample);
        EXPECT_EQ(used, c.used) << "w " << c.orientation.w << ", x " << c.orientation.x;
        if (used) {
            // Compared exactly, so a w of 1.0009 must come back as 1.0009; normalising would give
            // 1.
            EXPECT_EQ(sample.orientation, Eigen::Vector4d(c.orientation.w, 0, 0, 0));
        }
    }
}

TEST(AbsolutePoseTest, TheSampleCarriesTimeCovarianceAndVariance) {
    odometry::SampleSync::PoseSample sample;
    ASSERT_TRUE(api::absolutePoseSample(poseWith({0.6, 0, 0, 0.8}, {1, 2, 3}), covariance, 0.25,
        Eigen::Matrix4d::Identity(), sample));
    EXPECT_EQ(sample.time, 2.5);
    EXPECT_EQ(sample.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(sample.orientation, Eigen::Vector4d(0.8, 0.6, 0, 0));
    EXPECT_EQ(sample.positionCovariance(0, 2), 3);
    EXPECT_EQ(sample.positionCovariance(2, 0), 7);
    EXPECT_EQ(sample.orientationVariance, 0.25);
}

TEST(AbsolutePoseTest, ThePoseOfTheOutputPointMovesToTheImu) {
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift(2, 3) = 1;
    odometry::SampleSync::PoseSample sample;
    ASSERT_TRUE(api::absolutePoseSample(poseWith({0, 0, 0, 1}), covariance, 0, shift, sample));
    EXPECT_EQ(sample.position, Eigen::Vector3d(0, 0, 1));
    EXPECT_EQ(sample.orientation, Eigen::Vector4d(1, 0, 0, 0));

    // Turned a quarter about z, the output point at (1, 2, 3) puts an IMU that is
    // one metre along the output's x axis one metre along the world's y axis.
    const double h = std::sqrt(0.5);
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // The IMU's origin has the output coordinates (1, 0, 0).
    imuToOutput(0, 3) = 1;
    ASSERT_TRUE(api::absolutePoseSample(poseWith({0, 0, h, h}, {1, 2, 3}), covariance, 0, imuToOutput, sample));
    // The root of 0.5 is rounded, so the turned offset is compared with a tolerance.
    EXPECT_TRUE(sample.position.isApprox(Eigen::Vector3d(1, 3, 3), 1e-12)) << sample.position.transpose();
    EXPECT_TRUE(sample.orientation.isApprox(Eigen::Vector4d(h, 0, 0, h), 1e-12)) << sample.orientation.transpose();
}

} // namespace
