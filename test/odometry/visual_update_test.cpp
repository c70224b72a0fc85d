#include "odometry/visual_update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "odometry/vio_adapter.hpp"
#include "test/odometry/visual_scene.hpp"
#include "tracker/debug_api.hpp"

namespace {

using visual_scene::Scene;

// Counts the tracks reported to the debug hook.
struct UpdateRecorder : odometry::DebugSink {
    void visualUpdateCandidate(const odometry::VioAdapter &, const std::vector<odometry::FrameChoice> &,
        const std::vector<Eigen::Vector2d> &) override {
        ++candidates;
    }
    void visualUpdateApplied(const odometry::VioAdapter &, const std::vector<odometry::FrameChoice> &,
        const std::vector<Eigen::Vector2d> &) override {
        ++applied;
    }
    int candidates = 0, applied = 0;
};

// A scene of eight frames whose current position the filter has 5 cm wrong,
// with that uncertainty, and a visual update over it.
struct VisualUpdateFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<Scene> scene;
    std::unique_ptr<odometry::VisualUpdate> update;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
    std::vector<odometry::PointFeature> points;
    odometry::VisualUpdateCounts counts;
    std::vector<odometry::SlamMapPoint> slamPoints;
    std::unordered_map<int, int> slamTrackIds;
    const Eigen::Vector3d error{0.03, -0.035, 0.02};
    double pixelNoise = 0.0;

    void build(int frames = 8) {
        scene = std::make_unique<Scene>(parameters, pixelNoise);
        scene->build(frames);
        update = odometry::VisualUpdate::build(parameters);
        adapter = odometry::EKFVioAdapter::build(*scene->filter, *scene->trail, parameters);
        perturbCurrentPosition();
    }

    void perturbCurrentPosition() { scene->perturbCurrentPosition(error); }

    void run(bool keyFrame = true, bool tracking = false, odometry::FrameVisualization *visualization = nullptr) {
        update->update(*scene->filter, *scene->trail, *adapter, scene->rig.frames, scene->tracks, slamPoints,
            slamTrackIds, points, keyFrame, tracking, scene->order, counts, visualization);
    }

    double positionError() const {
        return (scene->currentPosition() - visual_scene::positionAt(scene->frameCount - 1)).norm();
    }
};

TEST_F(VisualUpdateFixture, AcceptedTracksCorrectThePositionAndWriteTheirPoints) {
    build();
    UpdateRecorder recorder;
    odometry::DebugAPI hook(&recorder);
    update->connectDebugAPI(&hook);
    const double before = positionError();
    run();
    EXPECT_EQ(counts.succeeded, parameters.odometry.maxSuccessfulVisualUpdates);
    EXPECT_GE(counts.attempted, counts.succeeded);
    EXPECT_LT(positionError(), 0.2 * before);
    EXPECT_EQ(recorder.applied, counts.succeeded);
    EXPECT_GE(recorder.candidates, counts.attempted);
    // The track that reaches the limit writes no point; the points lie on the wall.
    EXPECT_EQ(static_cast<int>(points.size()), counts.succeeded - 1);
    for (const odometry::PointFeature &p : points) {
        EXPECT_EQ(p.kind, 1);
        EXPECT_NEAR(p.position.x(), 4.15, 0.25);
    }
    EXPECT_TRUE(scene->filter->isPositiveSemiDefinite());
}

// A mono track has no stereo point of its own: the update leaves it the point
// it used, in inverse-depth form, and position queries read it back from there.
TEST_F(VisualUpdateFixture, MonoTracksLeaveTheirPointForPositionQueries) {
    parameters.tracker.useStereo = false;
    build();
    run();
    ASSERT_GT(counts.succeeded, 1);
    ASSERT_FALSE(points.empty());
    adapter->resizeTrackCache(scene->rig.frames);
    for (const odometry::PointFeature &p : points) {
        Eigen::Vector3d position;
        ASSERT_TRUE(adapter->getTrackPosition(p.trackId, false, 0, 0, 0, position)) << p.trackId;
        // The filter poses moved a little in the update, the point with them.
        EXPECT_LT((position - p.position).norm(), 0.05) << p.trackId;
        EXPECT_NEAR(position.x(), 4.15, 0.25) << p.trackId;
    }
}

// A triangulated point nearer than the minimum distance, or farther than the
// maximum, is refused before the gate: the filter is left as it was.
TEST_F(VisualUpdateFixture, PointsOutsideTheTriangulationDistancesAreRefused) {
    struct Case {
        double minDistance, maxDistance;
        bool accepted;
    };
    // The wall lies 4 to 7 m from every camera.
    for (const Case &c : {Case{0.25, 1e6, true}, Case{8.0, 1e6, false}, Case{0.25, 3.5, false}}) {
        parameters.odometry.triangulationMinDistance = c.minDistance;
        parameters.odometry.triangulationMaxDistance = c.maxDistance;
        build();
        const Eigen::VectorXd state = scene->filter->x;
        run();
        EXPECT_GT(counts.attempted, 0) << c.minDistance << " " << c.maxDistance;
        if (c.accepted) {
            EXPECT_GT(counts.succeeded, 0) << c.minDistance << " " << c.maxDistance;
        } else {
            EXPECT_EQ(counts.succeeded, 0) << c.minDistance << " " << c.maxDistance;
            EXPECT_EQ(scene->filter->x, state) << c.minDistance << " " << c.maxDistance;
        }
    }
}

TEST_F(VisualUpdateFixture, RejectionsGrowTheGateForTheRestOfTheFrameOnly) {
    // Unscaled variances, so the filter's stored covariance reads in true units.
    parameters.odometry.noiseScale = 1;
    build();
    // The two cameras of every current observation disagree by some eighty pixels
    // vertically, which no pose explains: every gate rejects.
    const auto corrupt = [&](double offset) {
        for (auto &[id, o] : scene->trail->getFrame(0).observations) {
            o.camera[0].normalized.y() += offset;
            o.camera[1].normalized.y() -= offset;
        }
    };
    corrupt(0.1);
    const Eigen::VectorXd state = scene->filter->x;
    run();
    const std::vector<double> &sigmas = scene->filter->gateSigmas;
    ASSERT_GE(sigmas.size(), 4u);
    const double f = scene->rig.frames[0]->camera->getFocalLength();
    EXPECT_DOUBLE_EQ(sigmas[0], 2.5 / f);
    EXPECT_NEAR(sigmas[3], 2.5 * std::pow(1.1, 3) / f, 1e-15);
    EXPECT_EQ(counts.succeeded, 0);
    EXPECT_EQ(scene->filter->x, state);
    EXPECT_EQ(counts.droppedTrackIds.size(), static_cast<std::size_t>(counts.attempted));
    for (const odometry::PointFeature &p : points) EXPECT_EQ(p.kind, 4);

    // The next frames start at the configured gate, and skip the rejected tracks
    // without reporting them again.
    const std::vector<int> rejected = counts.droppedTrackIds;
    corrupt(-0.1);
    for (int frame = 0; frame < 2; ++frame) {
        scene->filter->gateSigmas.clear();
        scene->advance();
        run();
        ASSERT_FALSE(scene->filter->gateSigmas.empty());
        EXPECT_DOUBLE_EQ(scene->filter->gateSigmas[0], 2.5 / f);
        EXPECT_GT(counts.succeeded, 0);
        for (int id : rejected) {
            EXPECT_EQ(std::count(counts.droppedTrackIds.begin(), counts.droppedTrackIds.end(), id), 0);
            EXPECT_TRUE(std::none_of(points.begin(), points.end(), [&](const auto &p) { return p.trackId == id; }));
        }
    }
}

TEST_F(VisualUpdateFixture, TriangulationLimitStopsTheFrame) {
    parameters.odometry.maxSuccessfulVisualUpdates = 0;
    parameters.odometry.maxTriangulationsPerFrame = 7;
    build();
    run();
    EXPECT_EQ(counts.attempted, 7);
    EXPECT_LE(points.size(), 6u);
}

TEST_F(VisualUpdateFixture, PointsEnterFreeSlotsAndLeadLaterFrames) {
    parameters.odometry.statePointCount = 3;
    build();
    run(true, true);
    std::vector<int> slots = scene->trail->getPointSlots();
    ASSERT_TRUE(std::none_of(slots.begin(), slots.end(), [](int id) { return id == -1; }));
    for (int slot = 0; slot < 3; ++slot) {
        const Eigen::Vector3d p = scene->filter->getPoint(slot);
        EXPECT_NEAR(p.x(), 4.15, 0.25);
    }
    // Next frame, and on a frame that is not a key frame, the points are used first.
    scene->advance();
    points.clear();
    run(false, true);
    EXPECT_EQ(counts.attempted, 3);
    for (const odometry::PointFeature &p : points) {
        EXPECT_EQ(p.kind, 2);
        EXPECT_NE(std::find(slots.begin(), slots.end(), p.trackId), slots.end());
    }
}

TEST_F(VisualUpdateFixture, FramesThatAreNotKeyFramesUseOnlyKnownPoints) {
    build();
    const Eigen::VectorXd state = scene->filter->x;
    run(false);
    EXPECT_EQ(counts.attempted, 0);
    EXPECT_TRUE(points.empty());
    EXPECT_EQ(scene->filter->x, state);
}

TEST_F(VisualUpdateFixture, BatchesSmallerThanATrackApplyItAlone) {
    parameters.odometry.statePointCount = 3;
    parameters.odometry.visualUpdateBatchFactor = 0.01;
    build();
    run(true, true);
    scene->advance();
    scene->filter->x.head<3>() += error;
    const double before = positionError();
    run(false, true);
    EXPECT_EQ(counts.succeeded, 3);
    EXPECT_LT(positionError(), before);
    EXPECT_TRUE(scene->filter->x.allFinite());
}

TEST_F(VisualUpdateFixture, VisualisationRecordsEveryProcessedTrack) {
    build();
    odometry::FrameVisualization visualization;
    run(true, false, &visualization);
    ASSERT_EQ(static_cast<int>(visualization.trackOverlays.size()), counts.attempted);
    const odometry::VisualUpdateRecord &record = visualization.trackOverlays.front();
    EXPECT_EQ(record.path0.size(), 16u);
    EXPECT_EQ(record.region0, 0);
    // Predicted and measured pixels of the current frame lie within a few pixels.
    EXPECT_NEAR(record.path0[0], record.referencePath0[0], 5.0);
    EXPECT_GT(record.referencePath0[0], 0);
}

TEST(VisualUpdateBuild, RefusesUnsupportedSelectionShareAndStride) {
    odometry::Parameters parameters;
    parameters.odometry.trailFrameSelectionFactor = 1.5;
    EXPECT_DEATH(odometry::VisualUpdate::build(parameters), "trailFrameSelectionFactor must lie in \\[0, 1\\]");
    parameters.odometry.trailFrameSelectionFactor = 0.5;
    parameters.odometry.frameStride = 0;
    EXPECT_DEATH(odometry::VisualUpdate::build(parameters), "frameStride must be at least 1");
}

} // namespace
