/*
 * Feeds the stereo initialiser synthetic tracks of a wall seen by a resting rig and checks when it
 * takes a reference, when it updates the filter and when it reports being done. A test first
 * adjusts the parameters, then calls build(), then step() once per frame set. The true pose is the
 * origin throughout, so the filter's position is also its error. The expected sequence is one step
 * that returns false while the reference is taken, then true for each pose update, until half a
 * trail of them has succeeded.
 */
#include "odometry/ekf_init.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "odometry/ekf.hpp"
#include "odometry/frame_trail.hpp"
#include "odometry/output.hpp"
#include "test/odometry/ekf_fixture.hpp"
#include "test/odometry/synthetic_tracks.hpp"
#include "tracker/debug_api.hpp"

namespace {

// Keeps what the initialiser reports.
struct InitRecorder : odometry::DebugSink {
    void addStereoInitializationPoints(const std::vector<Eigen::Vector3f> &points) override {
        pointCounts.push_back(points.size());
    }
    void addStereoInitializationPose(const Eigen::Matrix4f &pose) override { poses.push_back(pose); }
    std::vector<std::size_t> pointCounts;
    std::vector<Eigen::Matrix4f> poses;
};

// A rig at rest at the origin before a wall of landmarks; the filter's trail
// poses are all at the true pose, its current position is off by a few centimetres.
struct EkfInitFixture : ::testing::Test {
    odometry::Parameters parameters;
    synthetic_tracks::Rig rig{true};
    std::unique_ptr<ekf_test::Filter> filter;
    std::unique_ptr<odometry::FrameTrail> trail;
    std::unique_ptr<odometry::EkfInit> init;
    std::unique_ptr<synthetic_tracks::TrackGenerator> generator;
    odometry::TrackerControl::Output trackerOutput;
    odometry::Output output;
    std::vector<std::size_t> order;
    int frameNumber = 0;
    const Eigen::Vector3d error{0.03, -0.02, 0.01};

    // Parameters must be final before this call, because the filter, the trail and the initialiser
    // are all built from them.
    void build(int maxTracks = 200) {
        filter = std::make_unique<ekf_test::Filter>(parameters);
        filter->impl.x.head<3>() = error;
        const double scale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
        // A standard deviation of 5 cm in the filter's scaled units: 0.0025 * 250000 = 625 at the
        // default noise scale. This leaves the updates room to correct the offset of about 3.7 cm.
        filter->impl.writableCovariance().topLeftCorner<3, 3>() = 0.05 * 0.05 * scale * Eigen::Matrix3d::Identity();
        trail = std::make_unique<odometry::FrameTrail>(parameters);
        // step() writes to frame 0 before ingesting tracks, so the trail needs one frame from the
        // start.
        trail->addFrame(0, 0.0);
        init = odometry::EkfInit::build(parameters);
        synthetic::RandomSource random(3);
        std::vector<Eigen::Vector3d> wall;
        for (int i = 0; i < 300; ++i)
            wall.emplace_back(4.0 + 0.5 * random.uniform(), random.uniform(-2.5, 2.5), random.uniform(-1.5, 1.5));
        generator = std::make_unique<synthetic_tracks::TrackGenerator>(wall, maxTracks, 0.2, 4);
    }

    // One frame set: ingestion, then the initialiser's step; keep only the
    // first `keep` tracks when keep >= 0.
    bool step(int keep = -1) {
        ++frameNumber;
        // Frame 0 is the newest one, added by the previous step or by build().
        trail->getFrame(0).frameNumber = frameNumber;
        trail->getFrame(0).time = 0.1 * frameNumber;
        generator->tracks(rig, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), trackerOutput.tracks);
        if (keep >= 0) trackerOutput.tracks.resize(keep);
        // Tracks have to be in the trail before the initialiser runs, since it gets the trail
        // along with the tracker output.
        trail->addTrackerOutput(trackerOutput.tracks, output, order, rig.frames, parameters, nullptr);
        rig.frameSet.frameNumber = frameNumber;
        const bool result = init->step(*filter->ekf, *trail, *rig.frames[0]->camera, trackerOutput, rig.frames,
            rig.frameSet);
        // The filter's trail poses all stay at the true pose of the resting rig.
        trail->addFrame(frameNumber + 1, 0.1 * (frameNumber + 1));
        return result;
    }

    double positionError() const { return filter->ekf->getPosition().norm(); }
};

// With a trail of 21 half is rounded down, so the tenth successful update is the one that
// completes the initialisation.
TEST_F(EkfInitFixture, PnPUpdatesPullThePoseToTheReferenceUntilHalfATrailSucceeded) {
    parameters.odometry.cameraTrailLength = 21;
    build();
    InitRecorder recorder;
    // The initialiser is handed a pointer to this local, so it and the recorder must live through
    // the steps below.
    odometry::DebugAPI hook(&recorder);
    init->connectDebugAPI(&hook);
    EXPECT_FALSE(step());  // takes the reference
    const double before = positionError();
    for (int success = 1; success <= 10; ++success) {
        EXPECT_FALSE(init->isInitialized());
        EXPECT_TRUE(step()) << success;
    }
    EXPECT_TRUE(init->isInitialized());
    EXPECT_LT(positionError(), 0.5 * before);
    ASSERT_EQ(recorder.poses.size(), 10u);
    // The camera pose found is close to the true camera-to-world transform.
    const Eigen::Matrix4d truth = rig.cameras[0].imuToCamera.inverse();
    EXPECT_LT((recorder.poses.back().cast<double>() - truth).norm(), 0.05);
    EXPECT_GT(recorder.pointCounts.back(), 20u);
}

// A failed step drops both the reference and the count. The four earlier successes no longer help:
// after the new reference it takes ten more, nine in the loop and one at the end.
TEST_F(EkfInitFixture, TooFewCorrespondencesStartCountingAgain) {
    build();
    EXPECT_FALSE(step());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(step());
    EXPECT_FALSE(step(2));
    EXPECT_FALSE(step());  // a new reference
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(step());
    EXPECT_FALSE(init->isInitialized());
    EXPECT_TRUE(step());
    EXPECT_TRUE(init->isInitialized());
}

// Nineteen points are one short of a reference, so no step succeeds and the filter's position
// stays exactly as it was.
TEST_F(EkfInitFixture, NineteenStereoPointsNeverMakeAReference) {
    build(19);
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(step());
    EXPECT_FALSE(init->isInitialized());
    EXPECT_EQ(filter->ekf->getPosition(), error);
}

// With a single frame in the list there is nothing to match against, so the first step reports
// success and leaves the filter's position alone.
TEST_F(EkfInitFixture, RigWithoutACameraPairIsInitialisedAtOnce) {
    build();
    const std::vector<const tracker::Frame *> single = {rig.frames[0]};
    EXPECT_TRUE(init->step(*filter->ekf, *trail, *rig.frames[0]->camera, trackerOutput, single, rig.frameSet));
    EXPECT_TRUE(init->isInitialized());
    EXPECT_EQ(filter->ekf->getPosition(), error);
}

// The two switches behave differently: without stereo updates build() returns null, which callers
// must allow for, while stereo updates without stereo tracking end the process.
TEST(EkfInitBuild, NeedsStereoUpdatesAndStereoTracking) {
    odometry::Parameters parameters;
    parameters.odometry.useStereoUpdates = false;
    EXPECT_EQ(odometry::EkfInit::build(parameters), nullptr);
    parameters.odometry.useStereoUpdates = true;
    parameters.tracker.useStereo = false;
    EXPECT_DEATH(odometry::EkfInit::build(parameters), "EkfInit requires -useStereo\\.");
}

} // namespace
