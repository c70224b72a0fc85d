/*
 * Checks the two-view triangulation that gives a point in the anchor camera's frame, its 3 x 15
 * Jacobian, and the 3 x 2 pseudo-inverse with its derivative. Hand-made cameras cover the geometry
 * with numbers that can be checked on paper. For the Jacobian, a synthetic scene is perturbed one
 * state column at a time and the track is refreshed from it before each evaluation. An AnchorPair
 * holds pointers, so the records and observations must outlive the call.
 */
#include "odometry/visual_update_solver.hpp"

#include <gtest/gtest.h>

#include "test/odometry/track_scene.hpp"
#include "test/support/jacobian_check.hpp"

namespace {

using odometry::AnchorPair;
using odometry::CameraPoseRecord;
using track_scene::Track;
using track_scene::TrackScene;

// A camera at center with its axes along the world's: worldToCamera keeps its default, which the
// expected points below need to be the identity.
CameraPoseRecord cameraAt(const Eigen::Vector3d &center) {
    CameraPoseRecord record;
    record.center = center;
    for (Eigen::Matrix3d &D : record.worldToCameraDerivative) D.setZero();
    return record;
}

Eigen::Vector3d triangulate(const CameraPoseRecord &anchor, const CameraPoseRecord &partner,
    const Eigen::Vector2d &anchorObservation, const Eigen::Vector2d &partnerObservation) {
    const Eigen::Vector2d still = Eigen::Vector2d::Zero();
    // The last two flags ask for derivatives and for the time offset column. With the first one
    // off the Jacobian pointer may be null.
    const AnchorPair pair{&anchor, &partner, &anchorObservation, &partnerObservation, &still, &still, false, false};
    return odometry::triangulateInAnchorFrame(pair, nullptr);
}

// The partner at x = 1 sees the point (0, 0, 4) at (0 - 1) / 4 = -0.25. With +0.25 the rays meet
// where 1 + 0.25 d = 0, at depth d = -4.
TEST(TriangulateInAnchorFrameTest, Geometry) {
    const CameraPoseRecord origin = cameraAt(Eigen::Vector3d::Zero());
    const CameraPoseRecord right = cameraAt(Eigen::Vector3d(1, 0, 0));
    const Eigen::Vector2d centre(0, 0);
    // One unit to the right, the point four units ahead.
    EXPECT_TRUE(triangulate(origin, right, centre, Eigen::Vector2d(-0.25, 0)).isApprox(Eigen::Vector3d(0, 0, 4)));
    // One view as both: no baseline, the anchor centre.
    const Eigen::Vector2d z(0.1, 0.2);
    EXPECT_EQ(triangulate(origin, origin, z, z), Eigen::Vector3d::Zero());
    // Parallel rays along a baseline of 2: the minimum-norm depths (1, -1) put the point at depth 1.
    const CameraPoseRecord ahead = cameraAt(Eigen::Vector3d(0, 0, 2));
    EXPECT_TRUE(triangulate(origin, ahead, centre, centre).isApprox(Eigen::Vector3d(0, 0, 1)));
    // Rays that meet behind the cameras give a negative depth for the caller to reject.
    EXPECT_LT(triangulate(origin, right, centre, Eigen::Vector2d(0.25, 0)).z(), 0);
}

TEST(TriangulateInAnchorFrameTest, JacobianMatchesCentralDifferences) {
    for (bool timeOffset : {true, false}) {
        TrackScene scene;
        Track track(scene, TrackScene::choice({0, 5}, 0), 0, false, 1e-3);
        const auto evaluate = [&]() -> Eigen::VectorXd {
            // Without the refresh the records would keep the old poses and the differences would
            // not see the perturbed state.
            track.refresh(scene);
            const AnchorPair pair{&track.records[0], &track.records[1], &track.coords[0], &track.coords[1],
                &track.velocities[0], &track.velocities[1], false, false};
            return odometry::triangulateInAnchorFrame(pair, nullptr);
        };
        const Eigen::Vector3d point = evaluate();
        Eigen::Matrix<double, 3, 15> J;
        const AnchorPair pair{&track.records[0], &track.records[1], &track.coords[0], &track.coords[1],
            &track.velocities[0], &track.velocities[1], true, timeOffset};
        // Exact equality: asking for derivatives must not change the point itself.
        EXPECT_EQ(odometry::triangulateInAnchorFrame(pair, &J), point);
        // Columns: anchor position and quaternion, partner position and quaternion, time offset.
        const std::vector<int> columns = track_scene::poseColumns(track.frameChoice, scene.layout());
        ASSERT_EQ(columns.size(), 15u);
        // The numeric differences also move the time offset, so they can match the full Jacobian
        // only when that column is computed.
        if (timeOffset) {
            EXPECT_TRUE(test_support::jacobianMatches(J, track_scene::overColumns(scene, columns, evaluate),
                track_scene::columnValues(scene, columns)));
        } else {
            EXPECT_EQ(J.col(14), Eigen::Vector3d::Zero());
        }
        // The point in the anchor frame depends on the two centres only through their difference,
        // so the position blocks are exact negatives.
        EXPECT_EQ(J.middleCols<3>(0), -J.middleCols<3>(7));
    }
}

TEST(TriangulateInAnchorFrameTest, JacobianIsLeftAloneWithoutDerivatives) {
    TrackScene scene;
    Track track(scene, TrackScene::choice({0, 3}, 0), 0, false, 0.0);
    const AnchorPair pair{&track.records[0], &track.records[1], &track.coords[0], &track.coords[1],
        &track.velocities[0], &track.velocities[1], false, true};
    // The sentinel 7 shows any write: the Jacobian pointer is given and the time offset flag is
    // set, yet without the derivative flag nothing may be stored.
    Eigen::Matrix<double, 3, 15> J = Eigen::Matrix<double, 3, 15>::Constant(7);
    const Eigen::Vector3d point = odometry::triangulateInAnchorFrame(pair, &J);
    EXPECT_EQ(J, (Eigen::Matrix<double, 3, 15>::Constant(7)));
    // Exact observations give the scene's point, in the anchor camera.
    const CameraPoseRecord &anchor = track.records[0];
    EXPECT_TRUE(point.isApprox(anchor.worldToCamera * (scene.point - anchor.center), 1e-9));
}

TEST(PseudoInverseTest, InverseAndItsDerivative) {
    test_support::SyntheticGeometry random(3);
    Eigen::Matrix<double, 3, 2> A;
    A << random.unitVector(), random.unitVector();
    const Eigen::Matrix<double, 2, 3> X = odometry::leastSquaresInverse3x2(A);
    // Only this product is the identity; A * X is a 3 x 3 matrix of rank two.
    EXPECT_TRUE((X * A).isApprox(Eigen::Matrix2d::Identity(), 1e-12));
    Eigen::Matrix<double, 3, 2> dA;
    dA << random.unitVector(), random.unitVector();
    const Eigen::Matrix<double, 2, 3> dX = odometry::pseudoInverseDerivative(A, X, dA);
    // Moves A along dA by the scalar s, so the slope at s = 0 is dX, flattened column by column.
    // The explicit return type copies the values out before the local Xs is gone.
    const auto along = [&](const Eigen::VectorXd &s) -> Eigen::VectorXd {
        const Eigen::Matrix<double, 2, 3> Xs = odometry::leastSquaresInverse3x2(A + s(0) * dA);
        return Eigen::Map<const Eigen::VectorXd>(Xs.data(), 6);
    };
    EXPECT_TRUE(test_support::jacobianMatches(
        Eigen::Map<const Eigen::VectorXd>(dX.data(), 6), along, Eigen::VectorXd::Zero(1)));
    // Rank one: the minimum-norm solution.
    Eigen::Matrix<double, 3, 2> parallel;
    // Filled row by row, this leaves the single equation d0 - d1 = 2. The normal matrix has
    // determinant 1 - 1 = 0, so an ordinary inverse does not exist, and (1, -1) is the shortest
    // solution.
    parallel << 0, 0, 0, 0, 1, -1;
    const Eigen::Vector2d depths = odometry::leastSquaresInverse3x2(parallel) * Eigen::Vector3d(0, 0, 2);
    EXPECT_TRUE(depths.isApprox(Eigen::Vector2d(1, -1)));
}

} // namespace
