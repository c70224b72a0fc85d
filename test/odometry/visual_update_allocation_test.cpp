/*
 * Checks that triangulating and linearising a track stop using the heap once their buffers have
 * grown. The tests run the same lambda twice for each solver case: the first call, uncounted, lets
 * the solver, records and matrices reach their size, and the second must count zero allocations. A
 * separate test shows that the counter does see an allocation, without which a zero would prove
 * nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "odometry/structured_jacobian.hpp"
#include "odometry/visual_update_solver.hpp"
#include "test/odometry/track_scene.hpp"

#include "test/support/allocation_counter.hpp"

namespace {

using track_scene::Track;
using track_scene::TrackScene;

using allocation_counter::allocationsOf;

// The triangulation methods: stereo fusion, the iterative one and the closed form.
struct SolverCase {
    const char *name;
    bool stereo, simpleSolver;

    odometry::Parameters parameters() const {
        odometry::Parameters p;
        p.odometry.simpleVisualUpdateSolver = simpleSolver;
        return p;
    }
};

const SolverCase SOLVER_CASES[] = {{"stereo fusion", true, false}, {"iterative", false, false},
    {"closed form", false, true}};

// Refills the track's own records on each call, so this work is part of what is counted. The
// stereo data goes in second because addStereo works on the records just built.
void prepareRecords(TrackScene &scene, Track &track, bool stereo) {
    odometry::buildCameraPoseRecords(*scene.filter.ekf, scene.frames, track.frameChoice, track.records);
    if (stereo) TrackScene::addStereo(track.frameChoice, track.coords, track.records, scene.frames, 1e-6);
}

TEST(VisualUpdateAllocationTest, CountingWorks) {
    EXPECT_GE(allocationsOf([] { std::vector<double> v(100); }), 1);
}

TEST(VisualUpdateAllocationTest, PerTrackWorkAllocatesNothingOnceWarm) {
    for (const SolverCase &c : SOLVER_CASES) {
        TrackScene scene(c.parameters());
        odometry::VisualUpdateSolver solver(scene.parameters.odometry);
        Track track(scene, TrackScene::fullTrail(c.stereo), c.stereo ? 1 : 0, c.stereo, 2e-3);
        track_scene::RecordingDebug debug;
        // Room for the recorded iterates and points is taken up front, so that the debug hook's
        // own storage does not show up in the count. The clear() calls after the warm-up keep that
        // capacity.
        debug.iterates.reserve(100);
        debug.points.reserve(100);
        const odometry::LinearizationRequest request = track.linearization(scene);
        Eigen::MatrixXd H;
        Eigen::VectorXd h;
        odometry::StructuredJacobian structured;
        const auto perTrack = [&] {
            prepareRecords(scene, track, c.stereo);
            ASSERT_EQ(solver.triangulate(track.request, track.point, &debug.hook), odometry::TRIANGULATION_OK);
            ASSERT_EQ(odometry::linearizeTrack(request, H, h, scene.layout()), 0);
            ASSERT_EQ(odometry::linearizeTrack(request, structured, h, scene.layout()), 0);
        };
        perTrack();
        debug.iterates.clear();
        debug.points.clear();
        EXPECT_EQ(allocationsOf(perTrack), 0) << c.name;
        // Two rows per chosen frame entry: 42 for one camera over a 21-element trail, 84 for both
        // cameras.
        EXPECT_EQ(H.rows(), 2 * static_cast<Eigen::Index>(track.frameChoice.size()));
    }
}

TEST(VisualUpdateAllocationTest, TriangulatingTracksOfTwoLengthsInTurnAllocatesNothingOnceWarm) {
    for (const SolverCase &c : SOLVER_CASES) {
        TrackScene scene(c.parameters());
        odometry::VisualUpdateSolver solver(scene.parameters.odometry);
        // The solver's work storage serves the longest track seen without being
        // reallocated for every shorter one.
        const std::vector<int> part = TrackScene::range(12);
        Track whole(scene, TrackScene::fullTrail(c.stereo), c.stereo ? 1 : 0, c.stereo, 2e-3);
        Track shorter(scene, c.stereo ? TrackScene::stereoLayout(part) : TrackScene::choice(part, 0),
            c.stereo ? 1 : 0, c.stereo, 2e-3);
        const auto triangulate = [&](Track &track) {
            prepareRecords(scene, track, c.stereo);
            ASSERT_EQ(solver.triangulate(track.request, track.point, nullptr), odometry::TRIANGULATION_OK);
        };
        // The whole track follows a shorter one in the counted pass too, so storage that shrank
        // for the shorter track would have to grow again and be counted.
        const auto inTurn = [&] {
            triangulate(shorter);
            triangulate(whole);
            triangulate(shorter);
        };
        inTurn();
        EXPECT_EQ(allocationsOf(inTurn), 0) << c.name;
    }
}

} // namespace
