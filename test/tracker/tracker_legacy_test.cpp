/*
 * Checks a tracker that finds new tracks in one frame set and follows them into the next, matching
 * the first camera's points into the second. FlatScene supplies images whose content shifts by a
 * known amount, so the tests can work out where each point must land. The usual path is to set
 * parameters, build the tracker, detect in one frame set and track into another, with the motion
 * given to both the images and the predictor. A motion is subtracted from point positions, and the
 * second camera sees a point 10 pixels further left.
 */
#include "tracker/tracker_legacy.hpp"

#include "test/tracker/flat_scene.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_fixtures::FlatScene;
using tracker::Track;
using tracker::TrackerLegacy;
using tracker::TrackStatus;

cv::Point2f pointOf(const Track &track, std::size_t slot) { return {track.point[slot].x, track.point[slot].y}; }

// Near the borders a point or its match may leave the image. At the left limit of 20 the match
// still lies at x = 10, which leaves room for the small motions used here.
bool awayFromEdges(const cv::Point2f &p) { return p.x >= 20 && p.x < 300 && p.y >= 8 && p.y < 232; }

// A rig whose second camera sits 0.1 m below the first instead of beside it:
// the images still differ by a horizontal shift, so every match lies across
// the (vertical) epipolar lines.
void placeSecondCameraBelow(FlatScene &scene) {
    scene.extrinsics[1] = util::rigidTransform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, -0.1, 0));
}

class TrackerLegacyTest : public ::testing::Test {
protected:
    // Passes the fixture's own predictor, so tests that build another scene have to put their
    // input together by hand.
    tracker::Tracker::Input input(const std::shared_ptr<tracker::FrameSet> &frameSet) {
        return {frameSet, nullptr, &scene.predictor, nullptr};
    }

    // The first frame set's new tracks, numbered from 1.
    std::vector<Track> detect(TrackerLegacy &legacy, const std::shared_ptr<tracker::FrameSet> &frameSet,
        odometry::FrameVisualization *visualization = nullptr) {
        std::vector<Track> created;
        legacy.detect(input(frameSet), {}, created, 8, visualization);
        // Ids follow the list order, so a track's index is its id minus 1; the visualisation test
        // relies on this to get from an id back to its track.
        for (std::size_t i = 0; i < created.size(); ++i) created[i].id = static_cast<int>(i) + 1;
        return created;
    }

    // Tracks from the first frame set to a second one moved by the motion.
    std::vector<Track> track(TrackerLegacy &legacy, const std::shared_ptr<tracker::FrameSet> &before,
        const std::vector<Track> &previous, cv::Point motion,
        odometry::FrameVisualization *visualization = nullptr) {
        // The predictor reads the motion from the scene, so it has to be set before tracking and
        // match the images made below.
        scene.motion = motion;
        const auto after = scene.images(motion);
        // Tracking updates this list in place, entry by entry beside previous, so it must start
        // out with the same length and order.
        std::vector<Track> current = previous;
        legacy.track(input(after), before, previous, current, visualization);
        return current;
    }

    FlatScene scene{2};
    odometry::Parameters parameters;
};

TEST_F(TrackerLegacyTest, OneCameraTracksAndDetectsInItsImageAlone) {
    FlatScene mono(1);
    const auto before = mono.images({0, 0});
    const auto legacy = TrackerLegacy::build(1, parameters);
    std::vector<Track> previous;
    legacy->detect({before, nullptr, &mono.predictor, nullptr}, {}, previous, 8, nullptr);
    ASSERT_GT(previous.size(), 50u);
    for (Track &track : previous) {
        EXPECT_EQ(track.camera, (std::array<std::int32_t, 2>{0, -1}));
        EXPECT_EQ(track.status, (std::array<TrackStatus, 2>{TrackStatus::OBSERVED, TrackStatus::NONE}));
        // A marker that differs from the default, to show below that tracking does not write to
        // the second slot of a one-camera track.
        track.point[1] = {7, 7};
    }

    mono.motion = {3, -2};
    const auto after = mono.images({3, -2});
    std::vector<Track> current = previous;
    legacy->track({after, nullptr, &mono.predictor, nullptr}, before, previous, current, nullptr);
    int followed = 0;
    for (std::size_t i = 0; i < current.size(); ++i) {
        EXPECT_EQ(current[i].camera[1], -1);
        EXPECT_EQ(current[i].status[1], TrackStatus::NONE);
        EXPECT_EQ(pointOf(current[i], 1), cv::Point2f(7, 7)) << "the second point is left alone";
        if (!awayFromEdges(pointOf(previous[i], 0))) continue;
        EXPECT_EQ(current[i].status[0], TrackStatus::OBSERVED);
        // A motion of (3, -2) moves the content 3 pixels left and 2 down.
        EXPECT_NEAR(current[i].point[0].x, previous[i].point[0].x - 3.0f, 0.05f);
        EXPECT_NEAR(current[i].point[0].y, previous[i].point[0].y + 2.0f, 0.05f);
        ++followed;
    }
    // Guards against the loop passing because it skipped nearly everything.
    EXPECT_GT(followed, 50);
}

TEST_F(TrackerLegacyTest, StereoPairMatchesTheFirstCameraIntoTheSecondAtDetectionAndTracking) {
    const auto before = scene.images({0, 0});
    const auto legacy = TrackerLegacy::build(2, parameters);
    const std::vector<Track> previous = detect(*legacy, before);
    int matched = 0;
    for (const Track &track : previous) {
        EXPECT_EQ(track.camera[0], 0);
        EXPECT_EQ(track.status[0], TrackStatus::OBSERVED);
        // Checked before the edge test: with the default parameters the second camera is entered
        // for corners near the border too.
        EXPECT_EQ(track.camera[1], 1);
        if (!awayFromEdges(pointOf(track, 0))) continue;
        EXPECT_EQ(track.status[1], TrackStatus::OBSERVED);
        EXPECT_NEAR(track.point[1].x, track.point[0].x - 10.0f, 0.05f);
        EXPECT_NEAR(track.point[1].y, track.point[0].y, 0.05f);
        ++matched;
    }
    EXPECT_GT(matched, 50);

    const std::vector<Track> current = track(*legacy, before, previous, {-4, 3});
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (!awayFromEdges(pointOf(current[i], 0)) || !awayFromEdges(pointOf(previous[i], 0))) continue;
        EXPECT_EQ(current[i].status[0], TrackStatus::OBSERVED);
        EXPECT_EQ(current[i].status[1], TrackStatus::OBSERVED);
        EXPECT_NEAR(current[i].point[0].x, previous[i].point[0].x + 4.0f, 0.05f);
        // The second point is expected 10 pixels left of the new first point, so the pair has
        // moved together.
        EXPECT_NEAR(current[i].point[1].x, current[i].point[0].x - 10.0f, 0.05f);
    }
}

TEST_F(TrackerLegacyTest, RegainedStereoObservationsFollowTheFlagsWhileKeepMonoIsOn) {
    struct Case {
        bool keepMono, regainFlags;
        TrackStatus first, second;
    };
    // With keepMono on, a second observation found again is dropped while the flags are off, and
    // marks both slots REGAINED while they are on. With keepMono off the match simply counts as
    // observed, even with the flags set.
    const std::vector<Case> cases = {
        {true, false, TrackStatus::OBSERVED, TrackStatus::NOT_OBSERVED},
        {true, true, TrackStatus::REGAINED, TrackStatus::REGAINED},
        {false, true, TrackStatus::OBSERVED, TrackStatus::OBSERVED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.keepMono) + " " + std::to_string(c.regainFlags));
        // Set before build in each round, since the tracker is built from these parameters.
        parameters.tracker.preferStereoTracks = c.keepMono;
        parameters.tracker.useStereoMatchedTracks = c.regainFlags;
        parameters.tracker.stereoMatchesObserved = c.regainFlags;
        const auto before = scene.images({0, 0});
        const auto legacy = TrackerLegacy::build(2, parameters);
        std::vector<Track> previous = detect(*legacy, before);
        // Every track had lost its second observation.
        for (Track &track : previous) track.status[1] = TrackStatus::NOT_OBSERVED;
        const std::vector<Track> current = track(*legacy, before, previous, {2, 1});
        int checked = 0;
        for (std::size_t i = 0; i < current.size(); ++i) {
            if (!awayFromEdges(pointOf(current[i], 0))) continue;
            EXPECT_EQ(current[i].status[0], c.first);
            EXPECT_EQ(current[i].status[1], c.second);
            ++checked;
        }
        EXPECT_GT(checked, 50);
    }
}

TEST_F(TrackerLegacyTest, FailedStereoMatchWithoutKeepMonoFailsTheFirstObservation) {
    parameters.tracker.preferStereoTracks = false;
    const auto before = scene.images({0, 0});
    const auto legacy = TrackerLegacy::build(2, parameters);
    const std::vector<Track> previous = detect(*legacy, before);
    // Corners left of x = 10 have no match inside the second image.
    int failed = 0;
    for (const Track &track : previous) {
        // The limit is 9 and not 10 to stay a pixel clear of the border case: a corner at 8.9
        // would match at -1.1.
        if (track.point[0].x >= 9.0f) continue;
        EXPECT_EQ(track.status[0], TrackStatus::NOT_OBSERVED);
        // The partner camera is taken out as well, so the record reads as a one-camera track.
        EXPECT_EQ(track.camera[1], -1);
        ++failed;
    }
    ASSERT_GT(failed, 0);

    // At tracking the first slot takes the second slot's failure.
    const std::vector<Track> current = track(*legacy, before, previous, {5, 0});
    int taken = 0;
    for (std::size_t i = 0; i < current.size(); ++i) {
        // Picks tracks that had a match and lose it through the motion: a corner at 12 matched at
        // 2, then moves to 7, where its match would lie at -3. Tracks that already failed at
        // detection are left out.
        if (current[i].point[0].x >= 9.0f || previous[i].status[0] != TrackStatus::OBSERVED) continue;
        EXPECT_EQ(current[i].status[0], TrackStatus::OUTSIDE_IMAGE);
        ++taken;
    }
    EXPECT_GT(taken, 0);
}

TEST_F(TrackerLegacyTest, EpipolarCheckRejectsMatchesAcrossTheLinesUnlessTheSecondCameraTracksOnItsOwn) {
    for (const bool temporal : {false, true}) {
        SCOPED_TRACE(temporal);
        FlatScene below(2);
        placeSecondCameraBelow(below);
        // When set, the second slot is followed in time within the second camera's images;
        // otherwise it is matched again from the first camera.
        parameters.tracker.legacyStereoFromSecondary = temporal;
        const auto before = below.images({0, 0});
        const auto legacy = TrackerLegacy::build(2, parameters);
        std::vector<Track> previous;
        legacy->detect({before, nullptr, &below.predictor, nullptr}, {}, previous, 8, nullptr);
        int rejected = 0;
        for (Track &track : previous) {
            if (!awayFromEdges(pointOf(track, 0))) continue;
            // Detection always checks: the corners match the second image off their epipolar lines.
            EXPECT_EQ(track.status[1], TrackStatus::EPIPOLAR_REJECTED);
            EXPECT_EQ(track.status[0], TrackStatus::OBSERVED);
            // Undoes the rejection by hand, so that tracking starts from an observed second point
            // and its own handling of the epipolar check shows.
            track.status[1] = TrackStatus::OBSERVED;
            ++rejected;
        }
        EXPECT_GT(rejected, 50);

        below.motion = {2, 2};
        const auto after = below.images({2, 2});
        std::vector<Track> current = previous;
        legacy->track({after, nullptr, &below.predictor, nullptr}, before, previous, current, nullptr);
        for (std::size_t i = 0; i < current.size(); ++i) {
            if (!awayFromEdges(pointOf(previous[i], 0))) continue;
            // Matching from the first camera runs into the epipolar check again. Following the
            // second camera's own point does not, and that point moves by the motion alone.
            EXPECT_EQ(current[i].status[1], temporal ? TrackStatus::OBSERVED : TrackStatus::EPIPOLAR_REJECTED);
            if (temporal) {
                EXPECT_NEAR(current[i].point[1].x, previous[i].point[1].x - 2.0f, 0.05f);
            }
        }
    }
}

TEST_F(TrackerLegacyTest, VisualisationKeepsPredictionsAndCurvesOfTheAskedStep) {
    struct Case {
        int trackMode, curveMode;
        std::size_t table;
        bool curvesAtDetection;
    };
    // Mode 1 asks for predictions in time, kept in table 0, and curves at tracking. Mode 2 asks
    // for predictions from the first camera into the second, kept in table 1, and curves at
    // detection.
    for (const Case c : {Case{1, 1, 0, false}, Case{2, 2, 1, true}}) {
        SCOPED_TRACE(c.trackMode);
        parameters.tracker.trackVisualization = c.trackMode;
        parameters.tracker.debugRecording = c.curveMode;
        odometry::FrameVisualization detection, tracking;
        // The caller sizes both tables, so the test can also check that the one not asked for
        // stays empty.
        detection.trackPositionMaps.resize(2);
        tracking.trackPositionMaps.resize(2);
        const auto before = scene.images({0, 0});
        const auto legacy = TrackerLegacy::build(2, parameters);
        const std::vector<Track> previous = detect(*legacy, before, &detection);
        EXPECT_EQ(detection.regionMasks.size(), 2u);
        const std::vector<Track> current = track(*legacy, before, previous, {1, 1}, &tracking);

        ASSERT_FALSE(tracking.trackPositionMaps[c.table].empty());
        EXPECT_TRUE(tracking.trackPositionMaps[1 - c.table].empty());
        for (const auto &[id, predicted] : tracking.trackPositionMaps[c.table]) {
            const std::size_t i = static_cast<std::size_t>(id - 1);
            // Predictions in time start from the earlier point and move by (-1, -1). Those across
            // the pair start from the point just tracked and move 10 pixels left.
            const cv::Point2f expected = c.table == 0 ? pointOf(previous.at(i), 0) + cv::Point2f(-1, -1)
                                                      : pointOf(current.at(i), 0) + cv::Point2f(-10, 0);
            // Compared exactly, since a prediction is computed from the scene and not measured in
            // an image.
            EXPECT_EQ(predicted, expected) << id;
        }
        const odometry::FrameVisualization &withCurves = c.curvesAtDetection ? detection : tracking;
        const odometry::FrameVisualization &without = c.curvesAtDetection ? tracking : detection;
        EXPECT_GT(withCurves.epipolarCurves.size(), 50u);
        // The two lists run in parallel, one source point per curve.
        EXPECT_EQ(withCurves.epipolarSourcePoints.size(), withCurves.epipolarCurves.size());
        EXPECT_TRUE(without.epipolarCurves.empty());
    }
}

TEST_F(TrackerLegacyTest, PreTrackedTargetGetsNoPrediction) {
    auto factory = tracker::Image::PreTrackedFactory::build(parameters);
    // Builds a one-camera frame set by hand whose image carries a list of features in place of
    // rendered pixels.
    const auto frameSetOf = [&](const std::vector<Track> &features) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        frameSet->resize(1);
        frameSet->frames[0]->camera = scene.camera;
        frameSet->frames[0]->setWidth(320);
        frameSet->frames[0]->setHeight(240);
        frameSet->images[0] = factory->createImage(320, 240, features, scene.camera, {Eigen::Matrix4d::Identity()});
        frameSet->config = scene.imageConfig;
        scene.imageConfig->configure(*frameSet, {Eigen::Matrix4d::Identity()}, {}, scene.configuration);
        return frameSet;
    };
    Track feature;
    feature.id = 42;
    feature.point[0] = {50, 60};
    // Both frame sets hold a feature with id 42, first at (50, 60) and then at (58, 61).
    const auto before = frameSetOf({feature});
    feature.point[0] = {58, 61};
    const auto after = frameSetOf({feature});

    const auto legacy = TrackerLegacy::build(1, parameters);
    std::vector<Track> previous;
    legacy->detect(input(before), {}, previous, 8, nullptr);
    // An assertion that ends the test, because the first entry is read below.
    ASSERT_EQ(previous.size(), 1u);
    std::vector<Track> current = previous;
    legacy->track(input(after), before, previous, current, nullptr);
    EXPECT_EQ(scene.predictorCalls, 0);
    EXPECT_EQ(current[0].status[0], TrackStatus::OBSERVED);
    // Exact equality holds because the position is the one given with the feature, not the result
    // of a search.
    EXPECT_EQ(pointOf(current[0], 0), cv::Point2f(58, 61));
}

TEST_F(TrackerLegacyTest, CallsOutsideTheContractThrow) {
    const auto before = scene.images({0, 0});
    const std::vector<Track> previous = detect(*TrackerLegacy::build(2, parameters), before);
    std::vector<Track> current = previous;
    // Both the type and the text of the exception are compared. A call that does not throw is
    // recorded as a failure without ending the test, so the remaining calls still run.
    const auto expectThrow = [](const std::function<void()> &call, const char *message) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &error) {
            EXPECT_STREQ(error.what(), message);
        }
    };
    // A track has two slots, so a tracker built for three cameras runs past the end of those
    // arrays.
    expectThrow([&] { TrackerLegacy::build(3, parameters)->track(input(before), before, previous, current, nullptr); },
        "invalid array<T, N> subscript");
    // One entry fewer than previous breaks the rule that the two lists line up.
    std::vector<Track> shorter(previous.begin(), previous.end() - 1);
    expectThrow([&] { TrackerLegacy::build(2, parameters)->track(input(before), before, previous, shorter, nullptr); },
        "invalid vector subscript");
    const auto oneFrame = scene.images({0, 0});
    // The tracker is built for two cameras, so a frame set cut down to one has no frame for the
    // second.
    oneFrame->frames.resize(1);
    expectThrow([&] { TrackerLegacy::build(2, parameters)->track(input(oneFrame), before, previous, current, nullptr); },
        "invalid vector subscript");
}

} // namespace
