/*
 * Tests the three ways of triangulating a track over many views: iterative, linear and stereo
 * fusion. A Track built from a TrackScene carries the request, the camera records and observations
 * behind it, and the TrackPoint that receives position and derivatives. The tests check positions
 * against the scene, derivatives against central differences, and what is left in the output for
 * each refusal status. Parameters must be set before the scene is built, because the solver is
 * constructed from the scene's copy. A RecordingDebug collects the iterates and final points the
 * solver reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "odometry/visual_update_solver.hpp"
#include "test/odometry/track_scene.hpp"
#include "test/support/jacobian_check.hpp"

namespace {

using odometry::TrackPoint;
using odometry::VisualUpdateSolver;
using track_scene::RecordingDebug;
using track_scene::Track;
using track_scene::TrackScene;

enum class Method { ITERATIVE, LINEAR, STEREO };

// Gives the three methods one call shape. The linear one is static and takes no debug hook, so
// debug has no effect there.
std::uint8_t run(VisualUpdateSolver &solver, Method method, Track &track, TrackPoint &point,
    const odometry::DebugAPI *debug = nullptr) {
    switch (method) {
    case Method::ITERATIVE: return solver.triangulateIterative(track.request, point, debug);
    case Method::LINEAR: return VisualUpdateSolver::triangulateLinear(track.request, point);
    case Method::STEREO: return solver.triangulateStereo(track.request, point, debug);
    }
    // Reached only with a value outside the enumerators; it gives the function a result on that
    // path too.
    return 255;
}

// Flips record k to look backwards, and observes the point through the flipped camera.
void lookBackwards(TrackScene &scene, Track &track, std::size_t k) {
    // A half turn about the camera's y axis. The determinant is +1, so the product is still a
    // rotation.
    const Eigen::Matrix3d flip = Eigen::Vector3d(-1, 1, -1).asDiagonal();
    odometry::CameraPoseRecord &r = track.records[k];
    r.worldToCamera = flip * r.worldToCamera;
    // The flip is constant, so the product rule leaves just this factor on the derivatives.
    for (Eigen::Matrix3d &D : r.worldToCameraDerivative) D = flip * D;
    const Eigen::Vector3d y = r.worldToCamera * (scene.point - r.center);
    // Depth turns negative but the ray stays on the same line through the point. A camera point
    // (1, 2, 4) becomes (-1, 2, -4) and is observed at (0.25, -0.5). Triangulation therefore still
    // finds the point, and only the depth sign in view k is wrong.
    track.coords[k] = Eigen::Vector2d(y.x() / y.z(), y.y() / y.z());
}

// Perturbs the poses and the time offset of the scene and compares the change of the triangulated
// point with the analytic derivatives, for each method in the table.
TEST(TriangulationTest, PointDerivativesMatchCentralDifferences) {
    struct Case {
        const char *name;
        Method method;
        std::vector<odometry::FrameChoice> choice;
        std::int32_t choiceMode;
    };
    const std::vector<Case> cases = {
        {"iterative, one camera", Method::ITERATIVE, TrackScene::choice({0, 1, 3, 6, 10, 15, 20}, 0), 0},
        {"iterative, stereo layout", Method::ITERATIVE, TrackScene::stereoLayout({0, 2, 5, 9}), 1},
        {"linear", Method::LINEAR, TrackScene::choice({0, 2, 4, 7, 12}, 0), 0},
        {"stereo fusion", Method::STEREO, TrackScene::stereoLayout({0, 1, 4, 8}), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TrackScene scene;
        VisualUpdateSolver solver(scene.parameters.odometry);
        Track track(scene, c.choice, c.choiceMode, c.method == Method::STEREO, 2e-3);
        // The noise is small enough for success here; the derivative lists are compared only after
        // a run that filled them.
        ASSERT_EQ(run(solver, c.method, track, track.point), odometry::TRIANGULATION_OK);
        // Noisy rays give a point within the noise.
        EXPECT_LT((track.point.position - scene.point).norm(), 0.2);
        // One derivative matrix per view, in the order of the frame choice, which pointJacobian
        // relies on to place them in the state columns.
        ASSERT_EQ(track.point.positionDerivatives.size(), c.choice.size());
        ASSERT_EQ(track.point.orientationDerivatives.size(), c.choice.size());

        const std::vector<int> columns = track_scene::poseColumns(c.choice, scene.layout());
        // The per-view blocks are spread over the full state first, then cut down to the columns
        // that the differences perturb.
        const Eigen::MatrixXd analytic =
            track_scene::selectColumns(track_scene::pointJacobian(track.point, c.choice, scene.layout()), columns);
        const auto evaluate = [&]() -> Eigen::VectorXd {
            track.refresh(scene);
            // A fresh point keeps track.point, the source of the analytic Jacobian, from being
            // overwritten.
            TrackPoint point;
            run(solver, c.method, track, point);
            return point.position;
        };
        EXPECT_TRUE(test_support::jacobianMatches(
            analytic, track_scene::overColumns(scene, columns, evaluate), track_scene::columnValues(scene, columns)));
    }
}

// Turning the time shift off must write a zero derivative, not skip the write.
TEST(TriangulationTest, WithoutTimeOffsetItsDerivativeIsZero) {
    odometry::Parameters parameters;
    parameters.odometry.estimateTimeShift = false;
    for (Method method : {Method::ITERATIVE, Method::LINEAR, Method::STEREO}) {
        TrackScene scene(parameters);
        VisualUpdateSolver solver(scene.parameters.odometry);
        Track track(scene, TrackScene::stereoLayout({0, 3, 6}), 1, method == Method::STEREO, 2e-3);
        // A nonzero start value, so that the zero below can come only from the solver.
        track.point.timeOffsetDerivative.setConstant(5);
        ASSERT_EQ(run(solver, method, track, track.point), odometry::TRIANGULATION_OK);
        EXPECT_EQ(track.point.timeOffsetDerivative, Eigen::Vector3d::Zero());
    }
}

TEST(TriangulationTest, WithoutDerivativesTheOldOnesStay) {
    for (Method method : {Method::ITERATIVE, Method::LINEAR}) {
        TrackScene scene;
        VisualUpdateSolver solver(scene.parameters.odometry);
        Track track(scene, TrackScene::choice({0, 2, 5, 9}, 0), 0, false, 2e-3);
        track.request.computeDerivatives = false;
        // One matrix for a track of four views: a resize, a clear or a refill would each show up
        // below.
        track.point.positionDerivatives.assign(1, Eigen::Matrix3d::Constant(3));
        track.point.timeOffsetDerivative.setConstant(4);
        ASSERT_EQ(run(solver, method, track, track.point), odometry::TRIANGULATION_OK);
        ASSERT_EQ(track.point.positionDerivatives.size(), 1u);
        EXPECT_EQ(track.point.positionDerivatives[0], Eigen::Matrix3d::Constant(3));
        EXPECT_TRUE(track.point.orientationDerivatives.empty());
        EXPECT_EQ(track.point.timeOffsetDerivative, Eigen::Vector3d::Constant(4));
    }
}

// With choice mode 1 the partner is view 3, the last view of the anchor's own camera in this
// layout of four frames per camera. Modes 0 and 2 take view 7, the end of the whole list.
TEST(IterativeTriangulationTest, StartsFromTheAnchorAndTheLastViewOfItsCamera) {
    struct Case {
        std::int32_t choiceMode;
        std::size_t partner;
    };
    for (const Case &c : {Case{1, 3}, Case{2, 7}, Case{0, 7}}) {
        odometry::Parameters parameters;
        // Zero iterations stop the solver right after its start, which makes the chosen partner
        // visible in the result.
        parameters.odometry.triangulationMaxIterations = 0;
        TrackScene scene(parameters);
        VisualUpdateSolver solver(scene.parameters.odometry);
        Track track(scene, TrackScene::stereoLayout({0, 2, 4, 6}), c.choiceMode, false, 3e-3);
        RecordingDebug debug;
        EXPECT_EQ(solver.triangulateIterative(track.request, track.point, &debug.hook),
            odometry::TRIANGULATION_NOT_CONVERGED);
        const odometry::AnchorPair pair{&track.records[0], &track.records[c.partner], &track.coords[0],
            &track.coords[c.partner], &track.velocities[0], &track.velocities[c.partner], false, false};
        // Without iterations the result is the start, in the anchor camera's frame.
        const Eigen::Vector3d start = odometry::triangulateInAnchorFrame(pair, nullptr);
        // On this status the position is still relative to the anchor camera, so a caller has to
        // check the status before using it as a world point.
        EXPECT_TRUE(track.point.position.isApprox(start, 1e-12)) << c.choiceMode;
        ASSERT_EQ(debug.iterates.size(), 1u);
        const odometry::CameraPoseRecord &anchor = track.records[0];
        // The debug hook gets the same start in world coordinates: rotated back by the transpose,
        // then shifted by the anchor centre.
        EXPECT_TRUE(debug.iterates[0].isApprox(anchor.worldToCamera.transpose() * start + anchor.center, 1e-12));
        EXPECT_TRUE(debug.points.empty());
    }
}

// The start is reported as well as the steps, so n steps give n + 1 iterates. The lower bound of 3
// is the start plus two steps.
TEST(IterativeTriangulationTest, ReportsEveryStepAndTheFinalPoint) {
    TrackScene scene;
    VisualUpdateSolver solver(scene.parameters.odometry);
    Track track(scene, TrackScene::choice({0, 2, 5, 9, 14}, 0), 2, false, 2e-3);
    RecordingDebug debug;
    ASSERT_EQ(solver.triangulateIterative(track.request, track.point, &debug.hook), odometry::TRIANGULATION_OK);
    // Convergence is judged one step late, so at least two steps run.
    EXPECT_GE(debug.iterates.size(), 3u);
    EXPECT_LE(debug.iterates.size(), 1u + scene.parameters.odometry.triangulationMaxIterations);
    // After success the position is in world coordinates, like the iterates.
    EXPECT_TRUE(debug.iterates.back().isApprox(track.point.position));
    ASSERT_EQ(debug.points.size(), 1u);
    // The final point is reported in single precision, hence the cast before an exact comparison.
    EXPECT_EQ(debug.points[0], track.point.position.cast<float>());
}

TEST(IterativeTriangulationTest, Refusals) {
    struct Case {
        const char *name;
        std::vector<odometry::FrameChoice> choice;
        std::int32_t choiceMode;
        double minConditioning;
        unsigned maxIterations;
        std::uint8_t status;
    };
    // The first case asks for a conditioning of 2.0 where the others ask for 1e-8, so that limit
    // alone refuses it. In the single stereo frame the second camera does offer a baseline, but
    // mode 1 looks for the partner in the anchor's own camera, which has one view, so the start
    // has no baseline either.
    const std::vector<Case> cases = {
        // A converged track whose normal matrix is worse conditioned than asked for.
        {"ill-conditioned", TrackScene::choice({0, 3, 8}, 0), 0, 2.0, 10, odometry::TRIANGULATION_ILL_CONDITIONED},
        // One step cannot judge convergence.
        {"one iteration", TrackScene::choice({0, 3, 8}, 0), 0, 1e-8, 1, odometry::TRIANGULATION_NOT_CONVERGED},
        // A single view starts at its own centre: the inverse depth is not finite.
        {"single view", TrackScene::choice({4}, 0), 0, 1e-8, 10, odometry::TRIANGULATION_NOT_CONVERGED},
        {"single stereo frame", TrackScene::stereoLayout({4}), 1, 1e-8, 10, odometry::TRIANGULATION_NOT_CONVERGED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.odometry.triangulationMinConditioning = c.minConditioning;
        parameters.odometry.triangulationMaxIterations = c.maxIterations;
        TrackScene scene(parameters);
        VisualUpdateSolver solver(scene.parameters.odometry);
        Track track(scene, c.choice, c.choiceMode, false, 2e-3);
        RecordingDebug debug;
        EXPECT_EQ(solver.triangulateIterative(track.request, track.point, &debug.hook), c.status);
        // The final point is reported only on success.
        EXPECT_TRUE(debug.points.empty());
        // The derivative lists are emptied and not refilled.
        EXPECT_TRUE(track.point.positionDerivatives.empty());
    }
}

// The whole baseline is 4e-5 m, which shifts the observation by 4e-5 / 5 = 8e-6. The noise of 1e-3
// is 125 times larger, so the views carry almost no depth information.
TEST(IterativeTriangulationTest, TinyBaselineIsIllConditioned) {
    // Five axis-aligned cameras 10 micrometres apart barely see the depth of a point 5 m ahead.
    const Eigen::Vector3d point(0.3, 0.2, 5);
    test_support::SyntheticGeometry random(4);
    std::vector<odometry::CameraPoseRecord> records(5);
    std::vector<Eigen::Vector2d> coords, velocities(5, Eigen::Vector2d::Zero());
    for (std::size_t k = 0; k < records.size(); ++k) {
        records[k].center = Eigen::Vector3d(1e-5 * k, 0, 0);
        for (Eigen::Matrix3d &D : records[k].worldToCameraDerivative) D.setZero();
        // The cameras keep their default orientation, so subtracting the centre is the whole
        // transform into the camera.
        const Eigen::Vector3d y = point - records[k].center;
        coords.emplace_back(y.x() / y.z() + random.gaussian(1e-3), y.y() / y.z() + random.gaussian(1e-3));
    }
    odometry::TriangulationRequest request;
    request.frameChoice = TrackScene::choice({0, 1, 2, 3, 4}, 0);
    // The request keeps pointers to these local lists, so they have to stay alive and unmoved
    // until the call returns.
    request.normalizedCoords = &coords;
    request.normalizedVelocities = &velocities;
    request.cameraPoses = &records;
    odometry::Parameters parameters;
    VisualUpdateSolver solver(parameters.odometry);
    TrackPoint out;
    EXPECT_EQ(solver.triangulateIterative(request, out, nullptr), odometry::TRIANGULATION_ILL_CONDITIONED);
}

// Unlike the other refusals, this status comes with a usable world position and a full set of
// derivatives. The flipped view has its ray on the true line, so the position is as close to the
// scene point as in a normal run.
TEST(IterativeTriangulationTest, PointBehindACameraKeepsItsDerivatives) {
    for (Method method : {Method::ITERATIVE, Method::LINEAR}) {
        TrackScene scene;
        VisualUpdateSolver solver(scene.parameters.odometry);
        Track track(scene, TrackScene::choice({0, 2, 5, 9, 14}, 0), 0, false, 1e-3);
        lookBackwards(scene, track, 2);
        RecordingDebug debug;
        ASSERT_EQ(run(solver, method, track, track.point, &debug.hook), odometry::TRIANGULATION_BEHIND_CAMERA);
        EXPECT_LT((track.point.position - scene.point).norm(), 0.2);
        EXPECT_EQ(track.point.positionDerivatives.size(), 5u);
        EXPECT_EQ(track.point.orientationDerivatives.size(), 5u);
        // For the iterative method this shows that a point behind a camera is not reported as
        // final; the linear run never receives the hook.
        EXPECT_TRUE(debug.points.empty());
    }
}

// The velocities and camera records need an entry for every view of the request. A missing entry
// throws std::out_of_range instead of being read past the end.
TEST(IterativeTriangulationTest, ShortListsAreRefused) {
    TrackScene scene;
    VisualUpdateSolver solver(scene.parameters.odometry);
    Track track(scene, TrackScene::choice({0, 2, 5}, 0), 0, false, 1e-3);
    track.velocities.pop_back();
    EXPECT_THROW(solver.triangulateIterative(track.request, track.point, nullptr), std::out_of_range);
    track.records.clear();
    EXPECT_THROW(solver.triangulateIterative(track.request, track.point, nullptr), std::out_of_range);
}

// Six frames in two cameras make twelve views. A trail length of 4 provides elements 0 to 4, so
// element 4 is listed twice to get more views without asking for a pose that does not exist.
TEST(IterativeTriangulationTest, TracksLongerThanTheWorkspaceGrowIt) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 4;
    TrackScene scene(parameters);
    VisualUpdateSolver solver(scene.parameters.odometry);
    // Twelve views where the workspace was sized for ten.
    Track track(scene, TrackScene::stereoLayout({0, 1, 2, 3, 4, 4}), 1, false, 2e-3);
    ASSERT_EQ(solver.triangulateIterative(track.request, track.point, nullptr), odometry::TRIANGULATION_OK);
    EXPECT_EQ(track.point.positionDerivatives.size(), 12u);
}

TEST(LinearTriangulationTest, ExactRaysMeetAtTheirPoint) {
    // Two views are the fewest that can fix a point. Zero noise makes the rays meet exactly, which
    // allows the tight tolerance.
    for (int views : {2, 5, 21}) {
        TrackScene scene;
        Track track(scene, TrackScene::choice(TrackScene::range(views), 0), 0, false, 0.0);
        ASSERT_EQ(VisualUpdateSolver::triangulateLinear(track.request, track.point), odometry::TRIANGULATION_OK);
        EXPECT_TRUE(track.point.position.isApprox(scene.point, 1e-9)) << views;
    }
    // Parallel rays along the axis of two cameras side by side: no point.
    std::vector<odometry::CameraPoseRecord> records(2);
    // Both cameras look along z from x = 0 and x = 1, so no depth is preferred over another and
    // the linear system is singular.
    records[1].center = Eigen::Vector3d(1, 0, 0);
    const std::vector<Eigen::Vector2d> zeros(2, Eigen::Vector2d::Zero());
    odometry::TriangulationRequest request;
    request.normalizedCoords = request.normalizedVelocities = &zeros;
    request.cameraPoses = &records;
    TrackPoint point;
    VisualUpdateSolver::triangulateLinear(request, point);
    // A singular system shows in the position, which a caller can detect with allFinite.
    EXPECT_FALSE(point.position.allFinite());
}

} // namespace
