/*
 * Checks the conversions between Eigen types and the public arrays, quaternions, poses and feature
 * records against values worked out by hand. Comparisons are exact where a conversion only moves
 * or negates numbers, and have a tolerance where arithmetic can round. Inputs are asymmetric
 * wherever a swapped row, column or component could otherwise go unnoticed. The feature test
 * refills one track vector several times, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <Eigen/Geometry>

#include "api/conversions.hpp"
#include "util/gnss_converter.hpp"
#include "util/quaternion_math.hpp"

namespace {

TEST(ApiConversionsTest, MatricesKeepRowsAndColumns) {
    Eigen::Matrix3d m3;
    // The comma initialiser fills row by row, so (0, 2) is 3 and (2, 0) is 7. Eigen stores
    // matrices column by column by default, so a plain memory copy would swap the two.
    m3 << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    const api::Array3x3 a3 = api::toArray3x3(m3);
    EXPECT_EQ(a3[0][2], 3);
    EXPECT_EQ(a3[2][0], 7);
    EXPECT_EQ(api::fromArray3x3(a3), m3);

    Eigen::Matrix4d m4;
    // Entry (r, c) gets 4 * r + c, which makes (1, 3) equal 7 and (3, 1) equal 13.
    for (int i = 0; i < 16; ++i) m4(i / 4, i % 4) = i;
    const api::Array4x4 a4 = api::toArray4x4(m4);
    EXPECT_EQ(a4[1][3], 7);
    EXPECT_EQ(a4[3][1], 13);
    EXPECT_EQ(api::fromArray4x4(a4), m4);
}

TEST(ApiConversionsTest, QuaternionsAreReorderedOnly) {
    // The Eigen vector holds w first, so its leading 0.1 must end up in q.w.
    const vexolan::Quaternion q = api::toPublicQuaternion(Eigen::Vector4d(0.1, 0.2, 0.3, 0.4));
    EXPECT_EQ(q.x, 0.2);
    EXPECT_EQ(q.y, 0.3);
    EXPECT_EQ(q.z, 0.4);
    EXPECT_EQ(q.w, 0.1);
    EXPECT_EQ(api::toWFirstQuaternion(q), Eigen::Vector4d(0.1, 0.2, 0.3, 0.4));
}

TEST(ApiConversionsTest, OdometryPoseBecomesTheLocalToWorldPose) {
    const vexolan::Pose identity = api::toPose(4.5, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(identity.time, 4.5);
    EXPECT_EQ(identity.position.z, 3);
    // The conjugate of the identity has negative zeros, which outputs show as -0.0.
    EXPECT_TRUE(std::signbit(identity.orientation.x) && std::signbit(identity.orientation.y) &&
                std::signbit(identity.orientation.z));
    EXPECT_EQ(identity.orientation.w, 1);

    // The public pose's matrix is the odometry's local-to-world pose matrix.
    const Eigen::Vector4d q = Eigen::Vector4d(0.8, -0.2, 0.4, 0.1).normalized();
    // A general rotation and shift are needed here: with the identity, a missing conjugate would
    // change only the signs of zeros.
    const Eigen::Vector3d p(-2, 0.5, 7);
    const vexolan::Pose pose = api::toPose(0, p, q);
    EXPECT_TRUE(api::fromArray4x4(pose.asMatrix()).isApprox(util::poseToMatrix(p, q), 1e-14));
}

TEST(ApiConversionsTest, AccuraciesAndCovariances) {
    const api::Array3x3 covariance = api::accuracyToCovariance(2, 3);
    EXPECT_EQ(api::fromArray3x3(covariance), Eigen::Vector3d(4, 4, 9).asDiagonal().toDenseMatrix());
    // The uncertainty is the square root of the horizontal block's Frobenius norm: sqrt(sqrt(4 * 4
    // + 4 * 4)) is the fourth root of 32.
    EXPECT_NEAR(util::horizontalUncertainty(api::fromArray3x3(covariance)), std::pow(32.0, 0.25), 1e-15);
    EXPECT_NEAR(util::horizontalUncertainty(api::fromArray3x3(api::accuracyToCovariance(1.5, 100))), 1.5 * std::pow(2.0, 0.25), 1e-15);

    // Only the east-north block counts, with its off-diagonal entries.
    api::Array3x3 correlated = {{{1, 2, 50}, {-2, 4, 50}, {50, 50, 50}}};
    // The squares of 1, 2, -2 and 4 add up to 25; any 50 let in would raise the result.
    EXPECT_NEAR(util::horizontalUncertainty(api::fromArray3x3(correlated)), std::pow(25.0, 0.25), 1e-15);
}

TEST(ApiConversionsTest, FeaturesBecomeTrackRecordsWithOnlyIdAndPixels) {
    // A stale record from the previous frame must not survive the refill.
    std::vector<tracker::Track> tracks(3);
    tracks[0].camera = {4, 5};
    tracks[0].age = 9;

    const vexolan::MonocularFeature mono[] = {{7, 10.5f, 20.25f}, {-3, 0.0f, 1.0f}};
    api::monoFeaturesToTracks(mono, 2, tracks);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].id, 7);
    EXPECT_EQ(tracks[1].id, -3);
    EXPECT_EQ(tracks[0].point[0].x, 10.5f);
    EXPECT_EQ(tracks[0].point[0].y, 20.25f);
    EXPECT_EQ(tracks[0].point[1].x, -1.0f);
    EXPECT_EQ(tracks[0].point[1].y, -1.0f);

    const vexolan::StereoFeature stereo[] = {{11, 1.0f, 2.0f, 3.0f, 4.0f}};
    api::stereoFeaturesToTracks(stereo, 1, tracks);
    ASSERT_EQ(tracks.size(), 1u);
    const tracker::Track &track = tracks[0];
    EXPECT_EQ(track.id, 11);
    EXPECT_EQ(track.point[0].x, 1.0f);
    EXPECT_EQ(track.point[0].y, 2.0f);
    EXPECT_EQ(track.point[1].x, 3.0f);
    EXPECT_EQ(track.point[1].y, 4.0f);
    // Everything the tracker would fill is unset.
    EXPECT_EQ(track.camera[0], -1);
    EXPECT_EQ(track.camera[1], -1);
    EXPECT_EQ(track.status[0], tracker::TrackStatus::NONE);
    EXPECT_EQ(track.status[1], tracker::TrackStatus::NONE);
    EXPECT_EQ(track.range, -1.0f);
    EXPECT_EQ(track.age, 0u);
    EXPECT_EQ(track.frameNumber, -1);
    EXPECT_EQ(track.featureIndex[0], -1);
    EXPECT_EQ(track.featureIndex[1], -1);

    // A null array is accepted with a count of zero, and the old track is removed.
    api::stereoFeaturesToTracks(nullptr, 0, tracks);
    EXPECT_TRUE(tracks.empty());
}

} // namespace
