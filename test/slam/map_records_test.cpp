/*
 * Checks what map records hold before anything fills them in, and how joinPoseLinks turns two
 * consecutive links into one. Joining multiplies the relative poses and adds the uncertainties
 * entry by entry, so the key frame in the middle drops out of the result.
 */
#include "slam/map_records.hpp"

#include <gtest/gtest.h>

#include "util/pose.hpp"

namespace {

TEST(SlamMapRecordsTest, DefaultsMarkUnknownValues) {
    const slam::MapPointObservation observation;
    EXPECT_EQ(observation.depth, -1.0f);
    EXPECT_FALSE(observation.fixedDepth);
    EXPECT_TRUE(observation.keyPoints.empty());

    const slam::LandmarkObservation landmark;
    EXPECT_EQ(landmark.landmarkId, -1);
    EXPECT_EQ(landmark.cameraId, -1);
    EXPECT_FALSE(landmark.hasDepth);

    const slam::LoopClosure closure;
    EXPECT_EQ(closure.weight, 1.0);
    EXPECT_EQ(closure.keyFrameA, 0);
    EXPECT_EQ(closure.keyFrameB, 0);
    EXPECT_TRUE(closure.relativePose.position.isZero());
    // All four coefficients are zero, which is no rotation at all, so the pose is unusable until
    // it is assigned.
    EXPECT_TRUE(closure.relativePose.orientation.coeffs().isZero());
    for (float u : closure.uncertainty) EXPECT_EQ(u, 0.0f);

    // The constructor used tells an empty link, kind 0, from one that was given a pose, kind 1.
    EXPECT_EQ(slam::PoseLink().kind, 0);
    EXPECT_EQ(slam::PoseLink(util::Pose(), {}).kind, 1);

    const slam::KeyFrame keyFrame;
    EXPECT_FALSE(keyFrame.vioPrior);
    EXPECT_EQ(keyFrame.previous, nullptr);
    EXPECT_EQ(keyFrame.pointCloud, nullptr);

    const slam::PosePrior prior;
    EXPECT_EQ(prior.kind, 0);
    EXPECT_FALSE(prior.hasOrientation);
    // Unlike the closure's pose, this starts as the identity in Eigen's x, y, z, w order.
    EXPECT_EQ(prior.orientation, Eigen::Vector4d(0, 0, 0, 1));
}

TEST(SlamMapRecordsTest, JoinedLinksComposeAndSumUncertainties) {
    // Key frames a, b, c with arbitrary map poses; each link holds inverse(later) x earlier.
    const util::Pose a(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 0.5).normalized())));
    const util::Pose b(Eigen::Vector3d(-1, 0.5, 2), Eigen::Quaterniond(Eigen::AngleAxisd(-0.7, Eigen::Vector3d::UnitZ())));
    const util::Pose c(Eigen::Vector3d(0.2, -3, 1), Eigen::Quaterniond(Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitX())));
    slam::PoseLink::Uncertainty first, second;
    for (int i = 0; i < 18; ++i) {
        first[i] = 0.5f * i;
        second[i] = 1.0f + i;
    }
    const slam::PoseLink ab(util::composePoses(util::invertPose(b), a), first);
    const slam::PoseLink bc(util::composePoses(util::invertPose(c), b), second);
    // The earlier link goes first. inverse(c) x b times inverse(b) x a leaves inverse(c) x a, as b
    // cancels.
    const slam::PoseLink ac = slam::joinPoseLinks(ab, bc);
    const util::Pose expected = util::composePoses(util::invertPose(c), a);
    EXPECT_EQ(ac.kind, 1);
    EXPECT_TRUE(ac.relativePose.position.isApprox(expected.position, 1e-12));
    EXPECT_TRUE(ac.relativePose.orientation.isApprox(expected.orientation, 1e-12));
    // The sum of 0.5i and 1 + i; for i = 4 that is 2 + 5 = 7.
    for (int i = 0; i < 18; ++i) EXPECT_FLOAT_EQ(ac.uncertainty[i], 1.5f * i + 1.0f);

    slam::PoseLink::Uncertainty swapped = first;
    swapped.swap(second);
    // Entry 3 was 1.5 in the first array and 4 in the second, so the values have changed places.
    EXPECT_EQ(swapped[3], 4.0f);
    EXPECT_EQ(second[3], 1.5f);
}

} // namespace
