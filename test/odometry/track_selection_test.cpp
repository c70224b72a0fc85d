/*
 * Checks how a `FrameTrail` picks the observations of one track, and how candidate tracks are then
 * scored and put in order. The fixture tests build a trail, place observations by element index
 * and call `chooseTrackFrames`, which writes the entries to `choice` and a number to `count`.
 * Measurement, stereo point and flagging calls then work from such a choice, so their results
 * follow its order. The ordering tests at the end need no trail: they check the random sampling
 * and shuffling against a seeded engine, including how much of its output is consumed.
 */
#include "odometry/frame_trail.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "odometry/track_ordering.hpp"
#include "odometry/visual_update_solver.hpp"
#include "tracker/track.hpp"
#include "util/parameters.hpp"

namespace {

using odometry::FrameChoice;
using odometry::FrameTrail;
using Observation = FrameTrail::Observation;

std::vector<int> elementsOf(const std::vector<FrameChoice> &choice) {
    std::vector<int> out;
    for (const FrameChoice &c : choice) out.push_back(c.element);
    return out;
}

std::vector<std::uint64_t> camerasOf(const std::vector<FrameChoice> &choice) {
    std::vector<std::uint64_t> out;
    for (const FrameChoice &c : choice) out.push_back(c.camera);
    return out;
}

// A trail of `elements` elements whose observations the tests fill in.
struct SelectionFixture : ::testing::Test {
    // Trails are built from this object, and a change made after construction is expected to show
    // in the next call, so it has to outlive every trail.
    odometry::Parameters parameters;
    std::mt19937 engine{0};
    std::vector<FrameChoice> choice;
    std::size_t count = 0;

    FrameTrail makeTrail(int elements) {
        FrameTrail trail(parameters);
        for (int e = 0; e < elements; ++e) trail.addFrame(e, 0.1 * e);
        return trail;
    }

    // Camera 0 only, or cameras 0 and 1.
    static Observation &observe(FrameTrail &trail, std::size_t element, int trackId, bool stereo = false) {
        // Creates the observation if the track has none on this element, otherwise reuses it and
        // resets only its camera pair. The returned reference lets a test set further fields in
        // the same statement. A second index of -1 means that no second camera sees the track.
        Observation &o = trail.getFrame(element).observations[trackId];
        o.cameraIndex = {0, stereo ? 1 : -1};
        return o;
    }
};

// Only element 0 is unused, yet element 5 is chosen too because it is the oldest, while the used
// elements 1 to 4 are skipped. Across these tests the return value tells the layout: 2 for a
// single camera, 1 for the stereo layout, 0 for cameras chosen independently.
TEST_F(SelectionFixture, UnusedModeTakesTheOldestObservationEvenWhenUsed) {
    FrameTrail trail = makeTrail(8);
    for (int e = 0; e <= 5; ++e) observe(trail, e, 3).used = e >= 1;
    EXPECT_EQ(trail.chooseTrackFrames(3, choice, 0, engine, false, count), 2);
    EXPECT_EQ(elementsOf(choice), (std::vector<int>{0, 5}));
    EXPECT_EQ(count, 2u);
}

// Element 2 has no observation, so the first choice ends at element 1. The second call uses the
// same trail, and only the parameter differs.
TEST_F(SelectionFixture, AllModeStopsAtAGapUnlessCamerasAreIndependent) {
    FrameTrail trail = makeTrail(6);
    for (int e : {0, 1, 3, 4}) observe(trail, e, 3);
    trail.chooseTrackFrames(3, choice, 1, engine, false, count);
    EXPECT_EQ(elementsOf(choice), (std::vector<int>{0, 1}));

    parameters.tracker.useStereoMatchedTracks = true;
    trail.chooseTrackFrames(3, choice, 1, engine, false, count);
    EXPECT_EQ(elementsOf(choice), (std::vector<int>{0, 1, 3, 4}));
}

TEST_F(SelectionFixture, RandomModeDrawsARoundedShareAndAlwaysTheCurrentFrame) {
    struct Case {
        int unused;
        std::size_t drawn;
    };
    // With four unused observations three entries are expected: element 0 and two more from
    // elements 1 to 3. Used elements start at `c.unused`, so an index that high would mean a used
    // one was drawn.
    for (const Case c : {Case{4, 3}, Case{2, 2}, Case{1, 1}}) {
        SCOPED_TRACE(c.unused);
        FrameTrail trail = makeTrail(8);
        for (int e = 0; e < 6; ++e) observe(trail, e, 3).used = e >= c.unused;
        for (std::uint32_t seed = 0; seed < 20; ++seed) {
            engine.seed(seed);
            trail.chooseTrackFrames(3, choice, 2, engine, false, count);
            const std::vector<int> elements = elementsOf(choice);
            // Has to stop the test on a mismatch, because `front()` and `back()` below are
            // undefined on an empty vector.
            ASSERT_EQ(elements.size(), c.drawn);
            EXPECT_EQ(elements.front(), 0);
            EXPECT_TRUE(std::is_sorted(elements.begin(), elements.end()));
            EXPECT_LT(elements.back(), c.unused);
        }
    }
}

TEST_F(SelectionFixture, RandomModeRepeatsForASeed) {
    FrameTrail trail = makeTrail(12);
    for (int e = 0; e < 12; ++e) observe(trail, e, 3);
    std::vector<std::vector<int>> runs;
    for (int run = 0; run < 2; ++run) {
        // Drawing advances the engine, so without reseeding the second run would start from a
        // different state.
        engine.seed(7);
        trail.chooseTrackFrames(3, choice, 2, engine, false, count);
        runs.push_back(elementsOf(choice));
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// One unused observation times 0.3 rounds to zero, so element 0 is there only because the current
// frame is added regardless of the share.
TEST_F(SelectionFixture, ShareRoundingToNothingStillTakesTheCurrentFrame) {
    parameters.odometry.trailFrameSelectionFactor = 0.3;
    FrameTrail trail = makeTrail(4);
    for (int e = 0; e < 4; ++e) observe(trail, e, 3).used = e >= 1;
    trail.chooseTrackFrames(3, choice, 2, engine, false, count);
    EXPECT_EQ(elementsOf(choice), (std::vector<int>{0}));
}

TEST_F(SelectionFixture, StereoLayoutListsTheFirstCameraThenTheSecond) {
    FrameTrail trail = makeTrail(4);
    for (int e = 0; e < 3; ++e) observe(trail, e, 3, true);
    EXPECT_EQ(trail.chooseTrackFrames(3, choice, 1, engine, true, count), 1);
    EXPECT_EQ(elementsOf(choice), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(camerasOf(choice), (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 1}));
    // Counts elements, not entries: the choice holds six entries for three elements.
    EXPECT_EQ(count, 3u);

    // One element without a partner makes the whole choice single-camera.
    trail.getFrame(1).observations[3].cameraIndex[1] = -1;
    EXPECT_EQ(trail.chooseTrackFrames(3, choice, 1, engine, true, count), 2);
    EXPECT_EQ(camerasOf(choice), (std::vector<std::uint64_t>{0, 0, 0}));
}

// Element 1 lacks a partner, but here that only leaves it out of the second part instead of
// dropping the second camera for every element. The entries carry the indices stored in the
// observations, 2 and 3, not the slots 0 and 1.
TEST_F(SelectionFixture, PerCameraChoiceKeepsEachPartsCameraIndex) {
    parameters.tracker.useStereoMatchedTracks = true;
    FrameTrail trail = makeTrail(3);
    observe(trail, 0, 3, true).cameraIndex = {2, 3};
    observe(trail, 1, 3).cameraIndex = {2, -1};
    EXPECT_EQ(trail.chooseTrackFrames(3, choice, 1, engine, true, count), 0);
    EXPECT_EQ(elementsOf(choice), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(camerasOf(choice), (std::vector<std::uint64_t>{2, 2, 3}));
    EXPECT_EQ(count, 1u);
}

// A death test runs its statement in a child process, so the trail here survives the first
// failure. The strings are matched against the error output and must change along with it.
TEST_F(SelectionFixture, UnknownModeIsFatal) {
    FrameTrail trail = makeTrail(2);
    observe(trail, 0, 3);
    EXPECT_DEATH(trail.chooseTrackFrames(3, choice, 5, engine, false, count), "x:158");
    EXPECT_DEATH(trail.trackMotion(3, 1.0f, 5), "x:80");
}

TEST_F(SelectionFixture, MeasurementsFollowTheChoiceAndStereoPointsAreCopiedWhereValid) {
    FrameTrail trail = makeTrail(3);
    for (int e = 0; e < 3; ++e) {
        Observation &o = observe(trail, e, 3, true);
        o.camera[0].normalized = Eigen::Vector2d(e, 0.5);
        o.camera[1].normalized = Eigen::Vector2d(e, -0.5);
        o.camera[1].normalizedVelocity = Eigen::Vector2d(10 + e, 0);
        o.stereoValid = e != 1;
        o.stereoPoint = Eigen::Vector3d(e, 1, 0.5);
    }
    trail.chooseTrackFrames(3, choice, 1, engine, true, count);
    std::vector<Eigen::Vector2d> coords, velocities;
    Eigen::VectorXd z;
    trail.getTrackMeasurements(3, choice, coords, velocities, z);
    // Six entries of two coordinates each. Entries 0 to 2 are camera 0 and 3 to 5 camera 1, so
    // entry 4 is element 1 in camera 1, and entry 5 is element 2 with velocity 10 + 2.
    ASSERT_EQ(z.size(), 12);
    EXPECT_EQ(coords[4], Eigen::Vector2d(1, -0.5));
    EXPECT_EQ(velocities[5], Eigen::Vector2d(12, 0));
    EXPECT_EQ(z.segment<2>(2), Eigen::Vector2d(1, 0.5));

    std::vector<odometry::CameraPoseRecord> records(choice.size());
    // Element 1 is invalid, which makes the result false, but the valid points of elements 0 and 2
    // are still copied. Fewer records than choice entries is an index error.
    EXPECT_FALSE(trail.getStereoPoints(3, choice, records));
    EXPECT_TRUE(records[0].hasStereo);
    EXPECT_FALSE(records[1].hasStereo);
    EXPECT_EQ(records[2].stereoPoint, Eigen::Vector3d(2, 1, 0.5));
    records.pop_back();
    EXPECT_THROW(trail.getStereoPoints(3, choice, records), std::out_of_range);
}

TEST_F(SelectionFixture, FlaggingMarksEveryObservationOrOnlyTheChosenOnes) {
    FrameTrail trail = makeTrail(4);
    for (int e = 0; e < 4; ++e) observe(trail, e, 3);
    const std::vector<FrameChoice> chosen = {{0, 0}, {2, 0}};
    // Mode 2 flags only the chosen elements 0 and 2. Mode 0 below ignores the choice, so elements
    // 1 and 3 become used as well.
    trail.flagTrackUsed(3, chosen, 2);
    std::vector<bool> used;
    for (int e = 0; e < 4; ++e) used.push_back(trail.getFrame(e).observations.at(3).used);
    EXPECT_EQ(used, (std::vector<bool>{true, false, true, false}));
    trail.flagTrackUsed(3, chosen, 0);
    for (int e = 0; e < 4; ++e) EXPECT_TRUE(trail.getFrame(e).observations.at(3).used);
}

TEST_F(SelectionFixture, MotionIsTheCityBlockPixelStepOfTheNewestPair) {
    FrameTrail trail = makeTrail(3);
    observe(trail, 0, 3).camera[0].pixel = Eigen::Vector2d(13, 16);
    observe(trail, 1, 3).camera[0].pixel = Eigen::Vector2d(10, 20);
    observe(trail, 2, 3).camera[0].pixel = Eigen::Vector2d(0, 0);
    // |13 - 10| + |16 - 20| = 7; element 2 would give a step of 30 and must not contribute.
    EXPECT_FLOAT_EQ(trail.trackMotion(3, 0.05f, 1), 7.0f);
    // The random mode measures the rounded share of its qualifying observations instead.
    trail.getFrame(0).observations.at(3).used = true;
    EXPECT_FLOAT_EQ(trail.trackMotion(3, 0.05f, 2), 1.0f);
    // Different cameras never pair.
    trail.getFrame(1).observations.at(3).cameraIndex[0] = 1;
    // Elements 0 and 2 still share camera 0, but the result stays 0: they are not paired across
    // element 1.
    EXPECT_FLOAT_EQ(trail.trackMotion(3, 0.05f, 1), 0.0f);
}

// The third component of a stereo point is inverse depth, so 0.5 gives 2. A track without an
// observation yields -1, whereas a trail without elements throws.
TEST_F(SelectionFixture, DepthIsTheInverseOfElementZerosInverseDepth) {
    FrameTrail trail = makeTrail(2);
    observe(trail, 0, 3).stereoPoint = Eigen::Vector3d(0.1, 0.2, 0.5);
    EXPECT_FLOAT_EQ(trail.getDepth(3), 2.0f);
    EXPECT_FLOAT_EQ(trail.getDepth(4), -1.0f);
    FrameTrail empty(parameters);
    EXPECT_THROW(empty.getDepth(3), std::out_of_range);
}

struct ScoreCase {
    const char *name;
    int scoring;
    bool stereo;
    bool inSlamMap;
    int updateMode;
    bool depthScaled;
    float expected;
};

// Scoring 1 starts from the motion and scoring 2 from 1. A mono track is weighed by 0.05, a map
// point by 10 but only in update mode 3, and depth scaling divides by the depth, here 1 / 0.25 =
// 4.
TEST_F(SelectionFixture, ScoreWeighsMonoTracksMapPointsDepthAndMotion) {
    // Motion of the track below is 7 pixels; its element-0 point is 4 m away.
    const ScoreCase cases[] = {
        {"stereo, motion", 1, true, false, 2, false, 7.0f},
        {"mono, motion", 1, false, false, 2, false, 7.0f * 0.05f},
        {"mono, score only", 2, false, false, 2, false, 1.0f / 20},
        {"map point", 2, true, true, 3, false, 10.0f},
        {"map point, other mode", 2, true, true, 2, false, 1.0f},
        {"depth scaled", 2, true, false, 2, true, 1.0f / 4},
    };
    for (const ScoreCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The parameters persist across the loop, so each case sets all three.
        parameters.odometry.trackScoring = c.scoring;
        parameters.slam.vioUpdateMode = c.updateMode;
        parameters.tracker.depthScaledTrackScore = c.depthScaled;
        FrameTrail trail = makeTrail(2);
        Observation &o = observe(trail, 0, 3, c.stereo);
        o.camera[0].pixel = Eigen::Vector2d(13, 16);
        o.stereoPoint = Eigen::Vector3d(0, 0, 0.25);
        observe(trail, 1, 3, c.stereo).camera[0].pixel = Eigen::Vector2d(10, 20);
        tracker::Track track;
        track.id = 3;
        track.status[0] = tracker::TrackStatus::OBSERVED;
        // A regained second slot counts as seen by both cameras, just as an observed one does.
        track.status[1] = c.stereo ? tracker::TrackStatus::REGAINED : tracker::TrackStatus::NOT_OBSERVED;
        std::unordered_map<int, int> slam;
        if (c.inSlamMap) slam[3] = 0;
        EXPECT_FLOAT_EQ(trail.scoreTrack(track, slam, parameters), c.expected);
    }
}

TEST_F(SelectionFixture, UnknownDepthCountsAsFarAndInvalidScoringIsFatal) {
    parameters.odometry.trackScoring = 2;
    parameters.tracker.depthScaledTrackScore = true;
    FrameTrail trail = makeTrail(1);
    observe(trail, 0, 3, true);
    tracker::Track track;
    track.id = 3;
    track.status = {tracker::TrackStatus::OBSERVED, tracker::TrackStatus::OBSERVED};
    // Both slots are observed, so the mono weight does not apply; the 1/20 comes from the depth
    // assumed when none is known.
    EXPECT_FLOAT_EQ(trail.scoreTrack(track, {}, parameters), 1.0f / 20);
    parameters.odometry.trackScoring = 3;
    EXPECT_DEATH(trail.scoreTrack(track, {}, parameters), "invalid scoring method");
}

// With no weight to draw by, the order is fixed and the engine must stay untouched. Comparing
// engines compares their whole state, so even one draw would show.
TEST(TrackOrdering, ZeroScoresKeepTheFirstAndReverseTheRest) {
    std::vector<float> scores(4, 0.0f);
    std::vector<std::size_t> order = {10, 11, 12, 13}, output;
    std::mt19937 engine(0);
    const std::mt19937 untouched = engine;
    odometry::sampleByScore(scores, order, output, engine);
    EXPECT_EQ(order, (std::vector<std::size_t>{10, 13, 12, 11}));
    EXPECT_EQ(engine, untouched);
}

// The order cannot change with one candidate, yet two engine outputs are still consumed. Skipping
// the draw would shift every later result taken from the same engine.
TEST(TrackOrdering, SingleCandidateTakesTwoOutputs) {
    std::vector<float> scores = {2.5f};
    std::vector<std::size_t> order = {4}, output;
    std::mt19937 engine(0), reference(0);
    odometry::sampleByScore(scores, order, output, engine);
    EXPECT_EQ(order, std::vector<std::size_t>{4});
    reference.discard(2);
    EXPECT_EQ(engine, reference);
}

TEST(TrackOrdering, DrawsFollowTheScores) {
    // Over many draws the heavy entry comes first about 90 % of the time.
    std::mt19937 engine(1);
    int heavyFirst = 0;
    for (int run = 0; run < 2000; ++run) {
        // Rebuilt for each run because the call rewrites the order in place; the engine is seeded
        // once, so the runs differ.
        std::vector<float> scores = {1.0f, 9.0f};
        std::vector<std::size_t> order = {0, 1}, output;
        odometry::sampleByScore(scores, order, output, engine);
        ASSERT_EQ(order.size(), 2u);
        heavyFirst += order[0] == 1 ? 1 : 0;
    }
    // The expected share is 9 / (1 + 9). Over 2000 runs its standard deviation is about 0.007, so
    // the tolerance is more than four of them.
    EXPECT_NEAR(heavyFirst / 2000.0, 0.9, 0.03);
}

TEST(TrackOrdering, ShuffleIsAPermutationThatRepeatsForASeed) {
    std::vector<std::size_t> a(30), b;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = i;
    b = a;
    std::mt19937 e1(0), e2(0);
    odometry::shuffleIndices(a, e1);
    odometry::shuffleIndices(b, e2);
    EXPECT_EQ(a, b);
    std::vector<std::size_t> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    // Sorting back to 0 to 29 proves that no index was lost or repeated; the last check rules out
    // a shuffle that leaves the order as it was.
    for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
    EXPECT_NE(a, sorted);
}

} // namespace
