#include <gtest/gtest.h>

#include "odometry/visual_update_solver.hpp"
#include "test/odometry/track_scene.hpp"

namespace {

using odometry::VisualUpdateSolver;
using track_scene::RecordingDebug;
using track_scene::Track;
using track_scene::TrackScene;

struct StereoFusionTest : ::testing::Test {
    TrackScene scene;
    VisualUpdateSolver solver{scene.parameters.odometry};
    RecordingDebug debug;
};

TEST_F(StereoFusionTest, ExactStereoPointsFuseToTheirPoint) {
    Track track(scene, TrackScene::stereoLayout({0, 3, 7, 12}), 1, true, 0.0);
    ASSERT_EQ(solver.triangulateStereo(track.request, track.point, &debug.hook), odometry::TRIANGULATION_OK);
    EXPECT_TRUE(track.point.position.isApprox(scene.point, 1e-9));
    // One candidate per contributing pair, then the fused point.
    EXPECT_EQ(debug.iterates.size(), 4u);
    for (const Eigen::Vector3d &candidate : debug.iterates) EXPECT_TRUE(candidate.isApprox(scene.point, 1e-9));
    ASSERT_EQ(debug.points.size(), 1u);
    EXPECT_EQ(debug.points[0], track.point.position.cast<float>());
}

TEST_F(StereoFusionTest, BlocksGoToFirstEntriesAndPositionBlocksSumToIdentity) {
    // Interleaved entries: each element's first entry leads its pair.
    std::vector<odometry::FrameChoice> choice;
    for (int e : {0, 2, 5, 9}) {
        choice.push_back({e, 0});
        choice.push_back({e, 1});
    }
    // An unpaired entry takes part in no pair.
    choice.push_back({14, 0});
    Track track(scene, choice, 0, true, 2e-3);
    ASSERT_EQ(solver.triangulateStereo(track.request, track.point, nullptr), odometry::TRIANGULATION_OK);
    Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < choice.size(); ++i) {
        const bool first = i % 2 == 0 && i + 1 < choice.size();
        EXPECT_EQ(track.point.positionDerivatives[i].isZero(), !first) << i;
        EXPECT_EQ(track.point.orientationDerivatives[i].isZero(), !first) << i;
        sum += track.point.positionDerivatives[i];
    }
    // Moving every pose by one offset moves the fused point by that offset.
    EXPECT_TRUE(sum.isApprox(Eigen::Matrix3d::Identity(), 1e-9));
}

TEST_F(StereoFusionTest, PairsWithoutUsableStereoAreIgnored) {
    Track track(scene, TrackScene::stereoLayout({0, 3, 7}), 1, true, 0.0);
    // Within 3.16 mm of its camera a stereo point carries no weight.
    track.records[1].stereoPoint = Eigen::Vector3d(0, 0, 1 / 0.003);
    track.records[2].hasStereo = false;
    ASSERT_EQ(solver.triangulateStereo(track.request, track.point, &debug.hook), odometry::TRIANGULATION_OK);
    EXPECT_TRUE(track.point.position.isApprox(scene.point, 1e-9));
    EXPECT_EQ(debug.iterates.size(), 1u);

    // With no usable pair left, the point stays as it was.
    track.records[0].stereoPoint = Eigen::Vector3d(0.001, 0, 1 / 0.003);
    track.point.position = Eigen::Vector3d(1, 2, 3);
    EXPECT_EQ(solver.triangulateStereo(track.request, track.point, &debug.hook),
        odometry::TRIANGULATION_ILL_CONDITIONED);
    EXPECT_EQ(track.point.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(debug.points.size(), 1u);
}

TEST_F(StereoFusionTest, TracksWithoutAStereoPairAreRefused) {
    Track track(scene, TrackScene::choice({0, 3, 7}, 0), 0, false, 0.0);
    track.point.position = Eigen::Vector3d(1, 2, 3);
    EXPECT_EQ(solver.triangulateStereo(track.request, track.point, &debug.hook),
        odometry::TRIANGULATION_ILL_CONDITIONED);
    EXPECT_EQ(track.point.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(debug.iterates.empty());
}

TEST_F(StereoFusionTest, SingularCovarianceSkipsItsPair) {
    // Two stereo frames with axis-aligned cameras, one unit apart, seeing (0, 0, 4).
    std::vector<odometry::CameraPoseRecord> records(4);
    for (odometry::CameraPoseRecord &r : records) {
        for (Eigen::Matrix3d &D : r.worldToCameraDerivative) D.setZero();
    }
    records[2].center = records[3].center = Eigen::Vector3d(1, 0, 0);
    records[0].hasStereo = records[2].hasStereo = true;
    records[0].stereoPoint = Eigen::Vector3d(0, 0, 0.25);
    records[2].stereoPoint = Eigen::Vector3d(-0.25, 0, 0.25);
    // On the optical axis the propagated covariance keeps the exact zero of its
    // depth direction: its determinant is exactly 0 while its norm is not.
    records[0].stereoCovariance = Eigen::Vector3d(1e-2, 1e-2, 0).asDiagonal();
    records[2].stereoCovariance = 1e-4 * Eigen::Matrix3d::Identity();
    const std::vector<Eigen::Vector2d> zeros(4, Eigen::Vector2d::Zero());
    odometry::TriangulationRequest request;
    request.frameChoice = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    request.normalizedCoords = request.normalizedVelocities = &zeros;
    request.cameraPoses = &records;
    odometry::TrackPoint point;
    ASSERT_EQ(solver.triangulateStereo(request, point, &debug.hook), odometry::TRIANGULATION_OK);
    EXPECT_TRUE(point.position.isApprox(Eigen::Vector3d(0, 0, 4)));
    // Both pairs were candidates before the covariance test.
    EXPECT_EQ(debug.iterates.size(), 2u);
}

TEST_F(StereoFusionTest, FusedPointBehindAnyCameraOfTheTrack) {
    std::vector<odometry::FrameChoice> choice = TrackScene::stereoLayout({0, 3});
    choice.push_back({9, 0});
    Track track(scene, choice, 0, true, 0.0);
    // The unpaired camera stands beyond the point.
    track.records[4].center = scene.point + Eigen::Vector3d(0, 0, 1);
    track.point.positionDerivatives.assign(1, Eigen::Matrix3d::Constant(3));
    ASSERT_EQ(solver.triangulateStereo(track.request, track.point, &debug.hook), odometry::TRIANGULATION_BEHIND_CAMERA);
    EXPECT_TRUE(track.point.position.isApprox(scene.point, 1e-9));
    EXPECT_EQ(track.point.positionDerivatives.size(), 1u);
    EXPECT_TRUE(debug.points.empty());
}

TEST_F(StereoFusionTest, DispatchFollowsTheSwitches) {
    struct Case {
        bool stereoUpdates, simpleSolver;
        std::size_t iterates, points;
        std::uint8_t status;
    };
    // Stereo fusion reports each pair; the closed form only its point, even
    // when refused; the iterative method its start and steps.
    const std::vector<Case> cases = {
        {true, false, 3, 1, odometry::TRIANGULATION_OK},
        {false, true, 0, 1, odometry::TRIANGULATION_BEHIND_CAMERA},
        {false, false, 0, 0, odometry::TRIANGULATION_NOT_CONVERGED},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.useStereoUpdates = c.stereoUpdates;
        parameters.odometry.simpleVisualUpdateSolver = c.simpleSolver;
        parameters.odometry.triangulationMaxIterations = 0;
        TrackScene scene(parameters);
        VisualUpdateSolver solver(scene.parameters.odometry);
        std::vector<odometry::FrameChoice> choice = TrackScene::stereoLayout({0, 3, 7});
        choice.push_back({9, 0});
        Track track(scene, choice, 1, true, 0.0);
        if (!c.stereoUpdates) track.records[6].center = scene.point + Eigen::Vector3d(0, 0, 1);
        RecordingDebug debug;
        EXPECT_EQ(solver.triangulate(track.request, track.point, &debug.hook), c.status);
        EXPECT_EQ(debug.iterates.size(), c.iterates + (c.stereoUpdates || c.simpleSolver ? 0 : 1));
        EXPECT_EQ(debug.points.size(), c.points);
    }
}

} // namespace
