/*
 * Checks a motion estimate that takes the vertical direction as known, first as a whole on
 * synthetic stereo tracks and then through the bare estimator with hand-made numbers. A fixture
 * turns a scene into per-camera point lists, runs one estimate and keeps the result and the inlier
 * flags as members. The covered rules are the inlier threshold, tracks that cannot be triangulated
 * and what stays untouched when there are too few correspondences.
 */
#include "tracker/stereo_upright2p.hpp"

#include "test/tracker/two_view_scene.hpp"
#include "theia/quality_measurement.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using test_fixtures::makeTwoViewTracks;
using test_fixtures::motion;
using tracker::Feature;
using tracker::RansacPipeline;
using tracker::StereoUpright2p;

// The point lists of a stereo track scene, in the layout estimate takes.
struct StereoLists {
    explicit StereoLists(const test_fixtures::TwoViewTracks &tracks) {
        for (std::size_t i = 0; i < tracks.current.size(); ++i) {
            for (int s = 0; s < 2; ++s) {
                previous[s].push_back(tracks.previous[i].point[s]);
                current[s].push_back(tracks.current[i].point[s]);
            }
        }
        // Holds the addresses of this object's own vectors: one entry per camera, previous before
        // current. A copy would still point into the source object, so pass it by reference and
        // keep it alive during the estimate.
        lists = {{&previous[0], &current[0]}, {&previous[1], &current[1]}};
    }
    std::vector<Feature::Point> previous[2], current[2];
    std::vector<StereoUpright2p::PointLists> lists;
};

class StereoUpright2pTest : public ::testing::Test {
protected:
    bool estimate(const test_fixtures::TwoViewTracks &tracks) {
        const StereoLists lists(tracks);
        // Built anew on each call, so a changed parameter takes effect in the next run. The flags
        // are reset to one per track, but the result is not, so values a test stores there
        // beforehand show what a run leaves alone.
        const auto upright = StereoUpright2p::build(parameters);
        inliers.assign(tracks.current.size(), false);
        return upright->estimate(frames, frames, lists.lists, identityPoses, result, inliers);
    }

    const test_fixtures::ConfiguredPair rig = test_fixtures::stereoRig();
    // Points into rig, so rig has to stay declared first: members are initialised in declaration
    // order.
    const std::vector<const tracker::Frame *> frames = {&rig.a(), &rig.b()};
    const Eigen::Matrix4d identityPoses[2] = {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
    odometry::Parameters parameters;
    RansacPipeline::Result result;
    std::vector<bool> inliers;
};

TEST_F(StereoUpright2pTest, PureTranslationMakesEveryUsableTrackAnInlier) {
    test_fixtures::TwoViewTracks tracks =
        makeTwoViewTracks(rig, motion(0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(0.2, -0.1, 0.3)), {60, true, false, 1});
    // The previous pair cannot triangulate this track.
    tracks.previous[7].point[1] = tracks.previous[7].point[0];
    result.statuses = {9};
    ASSERT_TRUE(estimate(tracks));
    EXPECT_EQ(result.model, RansacPipeline::MODEL_UPRIGHT);
    EXPECT_EQ(result.inlierCount, 59u);
    EXPECT_EQ(result.statuses, std::vector<int>{9}) << "statuses are not the upright check's to write";
    for (std::size_t i = 0; i < inliers.size(); ++i) EXPECT_EQ(inliers[i], i != 7) << i;
}

TEST_F(StereoUpright2pTest, ThresholdDecidesAboutAnOffsetObservation) {
    test_fixtures::TwoViewTracks tracks =
        makeTwoViewTracks(rig, motion(0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(0.2, 0, 0.1)), {40, true, false, 2});
    // 8 px at focal length 400: a squared normalized residual of 4e-4.
    tracks.current[5].point[0].y += 8;
    // The residual (8 / 400)^2 = 0.0004 lies between the two thresholds, so track 5 is the one
    // that changes sides.
    for (const auto &[threshold, accepted] : {std::pair<double, bool>{1e-4, false}, {1e-3, true}}) {
        parameters.tracker.uprightThreshold = threshold;
        ASSERT_TRUE(estimate(tracks));
        EXPECT_EQ(inliers[5], accepted) << threshold;
        EXPECT_EQ(result.inlierCount, accepted ? 40u : 39u) << threshold;
    }
}

TEST_F(StereoUpright2pTest, FewerThanTwoCorrespondencesWriteNothing) {
    test_fixtures::TwoViewTracks tracks =
        makeTwoViewTracks(rig, motion(0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(0.2, 0, 0)), {3, true, false, 3});
    // Tracks 0 and 2 lose their stereo depth, which leaves track 1 alone, one short of the two
    // needed.
    tracks.previous[0].point[1] = tracks.previous[0].point[0];
    tracks.previous[2].point[1] = tracks.previous[2].point[0];
    result.model = 7;
    result.inlierCount = 42;
    EXPECT_FALSE(estimate(tracks));
    EXPECT_EQ(result.model, 7);
    EXPECT_EQ(result.inlierCount, 42u);
    EXPECT_EQ(inliers, std::vector<bool>(3, false));
}

TEST(UprightEstimatorTest, ResidualIsTheSquaredNormalizedDistanceAndTheThresholdItselfIsNoInlier) {
    // A 90 degree turn about the vertical between the vertical frame and the camera.
    Eigen::Matrix3d verticalToCamera;
    verticalToCamera << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    const tracker::UprightEstimator estimator(verticalToCamera);
    // Half a turn about the vertical and a shift: (1, 0, 4) -> (-1, 0, 4) + (1, 0, 0) = (0, 0, 4).
    const tracker::UprightPose model{Eigen::Vector4d(0, 0, 1, 0), Eigen::Vector3d(1, 0, 0)};
    // Observed 2^-7 off the projection (0, 0): the residual is exactly 2^-14.
    const tracker::UprightCorrespondence datum{Eigen::Vector3d(1, 0, 4), Eigen::Vector3d(0, 0, 1),
        Eigen::Vector2d(0, std::ldexp(1.0, -7))};
    // Powers of two square without rounding, which allows an exact comparison.
    const double residual = estimator.ResidualError(datum, model);
    EXPECT_EQ(residual, std::ldexp(1.0, -14));
    std::vector<int> inliers;
    theia::MLEQualityMeasurement(std::ldexp(1.0, -14)).Cost({residual}, &inliers);
    EXPECT_TRUE(inliers.empty());

    // Two exact data of the same motion: one of the minimal solutions reproduces it.
    std::vector<tracker::UprightPose> models(3);
    const tracker::UprightCorrespondence a{Eigen::Vector3d(1, 0, 4), Eigen::Vector3d(0, 0, 1), Eigen::Vector2d::Zero()};
    // The motion takes (0, 1, 5) to (1, -1, 5), the observed direction in the vertical frame.
    // verticalToCamera maps (x, y, z) to (-y, x, z), giving (1, 1, 5) and the projection (0.2,
    // 0.2).
    const tracker::UprightCorrespondence b{Eigen::Vector3d(0, 1, 5), Eigen::Vector3d(1, -1, 5).normalized(),
        Eigen::Vector2d(0.2, 0.2)};
    ASSERT_TRUE(estimator.EstimateMinimal({a, b}, &models));
    ASSERT_LE(models.size(), 2u) << "earlier entries are dropped";
    bool reproduced = false;
    for (const tracker::UprightPose &candidate : models) {
        // Both data must fit the same candidate; 1e-20 is a squared distance, so the projection is
        // off by less than 1e-10.
        reproduced |= estimator.ResidualError(a, candidate) < 1e-20 && estimator.ResidualError(b, candidate) < 1e-20;
    }
    EXPECT_TRUE(reproduced);
}

} // namespace
