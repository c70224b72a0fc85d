/*
 * Tests the trail of recent frames: which element goes when a frame is added, which frames are
 * protected, and how track observations, point slots and velocities are kept. Elements run from
 * newest to oldest, so an addition shifts the indices of the elements in front of the dropped one,
 * and the tests follow frames by number. TrailFixture builds trails from its parameters, which a
 * test must set before calling makeTrail or makeFullTrail. A new element starts without
 * observations; runFrames and observe fill element 0 before the next addition, because empty old
 * elements are dropped by a different rule.
 */
#include "odometry/frame_trail.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/parameters.hpp"

namespace {

using odometry::FrameTrail;
using Observation = FrameTrail::Observation;

// Gives element `element` an observation of the track, seen by camera 0.
Observation &observe(FrameTrail &trail, std::size_t element, int trackId) {
    // The subscript creates the observation if the track has none in this element. Setting the
    // camera index of part 0 is what makes it usable for the searches; a part with index -1 is
    // skipped.
    Observation &o = trail.getFrame(element).observations[trackId];
    o.cameraIndex[0] = 0;
    return o;
}

// Runs the trail as the session does: frames 1, 2, ... each seen with one track
// in element 0 before it is added. Returns the drop indices of the additions.
std::vector<int> runFrames(FrameTrail &trail, int &frameNumber, int count) {
    // frameNumber is the last number handed out and is passed by reference, so later calls
    // continue the sequence and the times, 0.1 s per frame.
    std::vector<int> drops;
    for (int i = 0; i < count; ++i) {
        observe(trail, 0, 7);
        ++frameNumber;
        drops.push_back(trail.addFrame(frameNumber, 0.1 * frameNumber));
    }
    return drops;
}

// A trail built as the session builds it: element 0 with frame 0 at time 0.
struct TrailFixture : ::testing::Test {
    odometry::Parameters parameters;
    int frameNumber = 0;

    FrameTrail makeTrail() {
        FrameTrail trail(parameters);
        trail.addFrame(0, 0.0);
        return trail;
    }

    // A trail of cameraTrailLength + 1 elements, all holding track 7.
    FrameTrail makeFullTrail() {
        // Filling adds cameraTrailLength frames to the initial one without a drop. The last
        // addition leaves a new, empty element 0, which is why track 7 is observed once more at
        // the end.
        FrameTrail trail = makeTrail();
        runFrames(trail, frameNumber, parameters.odometry.cameraTrailLength);
        observe(trail, 0, 7);
        return trail;
    }
};

TEST_F(TrailFixture, FillingTrailDropsNothingAndReturnsTrailLength) {
    FrameTrail trail = makeTrail();
    const std::vector<int> drops = runFrames(trail, frameNumber, 20);
    // While the trail is filling, addFrame returns cameraTrailLength, here 20, as the index.
    EXPECT_EQ(drops, std::vector<int>(20, 20));
    ASSERT_EQ(trail.size(), 21u);
    for (int e = 0; e < 21; ++e) EXPECT_EQ(trail.getFrameNumber(e), 20 - e);
}

// Thinning settings and the element index expected to go at each successive addition to a full
// trail.
struct DropCase {
    int levels, offset, stride;
    std::vector<int> drops;
};

TEST_F(TrailFixture, DropRuleThinsTheOldPartOfTheTrail) {
    // With 3 levels the sparse part starts at 20 - 3 = 17, and the number of times 2 divides the
    // drop counter is added, up to 3: count 1 gives 17, 2 gives 18, 4 gives 19, 8 and 16 give 20.
    // With offset 2 and stride 2 odd counts drop 15, and even counts apply the rule to half the
    // count: 2 gives 17, 4 gives 18, 8 gives 19.
    const std::vector<DropCase> cases = {
        {3, 0, 2, {17, 18, 17, 19, 17, 18, 17, 20, 17, 18, 17, 19, 17, 18, 17, 20}},
        // Without sparse levels the oldest dense position always goes.
        {0, 0, 2, {20, 20, 20, 20}},
        // Odd counts feed the stride part through its first position.
        {3, 2, 2, {15, 17, 15, 18, 15, 17, 15, 19}},
    };
    for (const DropCase &c : cases) {
        // The trace packs the settings into one number: 322 means 3 levels, offset 2, stride 2.
        SCOPED_TRACE(c.levels * 100 + c.offset * 10 + c.stride);
        parameters.odometry.trailThinningLevels = c.levels;
        parameters.odometry.trailThinningOffset = c.offset;
        parameters.odometry.trailThinningStride = c.stride;
        // makeFullTrail starts at frame 0 again, and the check on the dense part needs numbers
        // without a gap, so the counter must restart too.
        frameNumber = 0;
        FrameTrail trail = makeFullTrail();
        for (int expected : c.drops) {
            const std::vector<int> drop = runFrames(trail, frameNumber, 1);
            EXPECT_EQ(drop[0], expected);
            ASSERT_EQ(trail.size(), 21u);
            // The dense part always holds the newest frames.
            const int denseEnd = 20 - c.levels - c.offset;
            for (int e = 1; e < denseEnd; ++e) EXPECT_EQ(trail.getFrameNumber(e), frameNumber - e);
        }
        // The additions that filled the trail did not count; the counter moves just when a full
        // trail has to lose an element by this rule.
        EXPECT_EQ(trail.getDropCounter(), static_cast<int>(c.drops.size()));
    }
}

// When the oldest elements hold no observations, dropping from the end loses nothing, so the
// thinning rule and its counter are bypassed. With trailThinningOnly the bypass is off and count 1
// drops element 17 as usual.
TEST_F(TrailFixture, EmptyTailIsDroppedFromTheEndWithoutCounting) {
    struct Case {
        bool thinningOnly, protectOldest;
        int drop, counterStep;
    };
    // Protecting the oldest element makes the next older empty one go.
    const std::vector<Case> cases = {{false, false, 20, 0}, {false, true, 19, 0}, {true, false, 17, 1}};
    for (const Case &c : cases) {
        parameters.odometry.trailThinningOnly = c.thinningOnly;
        FrameTrail trail = makeFullTrail();
        // Elements 5 to 20 are emptied, so the tail is still empty at 19 when element 20 is
        // protected.
        for (std::size_t e = 5; e < trail.size(); ++e) trail.getFrame(e).observations.clear();
        const int counter = trail.getDropCounter();
        const int oldest = trail.getFrameNumber(20);
        // Protection goes by frame number, not by element index, so it follows the frame as it
        // moves down the trail.
        if (c.protectOldest) trail.addSlamFrame(oldest);
        EXPECT_EQ(trail.addFrame(++frameNumber, 0.0), c.drop);
        EXPECT_EQ(trail.getDropCounter(), counter + c.counterStep);
        // The frame that was oldest disappears just in the case that dropped index 20; in the
        // others it remains in the trail.
        EXPECT_EQ(trail.findFrame(oldest) != -1, c.drop != 20);
    }
}

TEST_F(TrailFixture, SlamPendingFrameSurvivesTheCounterRule) {
    FrameTrail trail = makeFullTrail();
    const int pending = trail.getFrameNumber(17);
    trail.addSlamFrame(pending);
    // Counter 1 targets the protected element 17; that attempt is lost and counter 2 takes 18.
    EXPECT_EQ(trail.addFrame(++frameNumber, 0.0), 18);
    EXPECT_EQ(trail.getDropCounter(), 2);
    // Element 18 was erased and a new element 0 inserted, so the pending frame moved from 17 to
    // 18.
    EXPECT_EQ(trail.findFrame(pending), 18);

    // With every frame protected, the last resort still erases the first sparse position.
    for (std::size_t e = 0; e < trail.size(); ++e) trail.addSlamFrame(trail.getFrameNumber(e));
    observe(trail, 0, 7);
    // The number must be read before the addition, which shifts the elements.
    const int forced = trail.getFrameNumber(17);
    EXPECT_EQ(trail.addFrame(++frameNumber, 0.0), 17);
    EXPECT_EQ(trail.findFrame(forced), -1);
    // This single addition advances the counter by 21, as many steps as the trail has elements,
    // before the forced drop. Protection therefore delays a drop but cannot let the trail grow.
    EXPECT_EQ(trail.getDropCounter(), 2 + 21);
}

// Protection needs both a map in use, fixed or live, and one of the update modes 1, 2, 5 or 6.
// Mode 2 without a map does not protect.
TEST_F(TrailFixture, SlamResultFramesAreProtectedOnlyInKeepingModes) {
    struct Case {
        bool fixedMap, liveMap;
        int mode;
        bool isProtected;
    };
    const std::vector<Case> cases = {
        {true, false, 1, true}, {false, true, 2, true}, {true, true, 5, true}, {true, false, 6, true},
        {true, false, 0, false}, {true, false, 3, false}, {true, false, 4, false}, {false, false, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        parameters.slam.fixedMap = c.fixedMap;
        parameters.slam.vioUpdatesFromLiveMap = c.liveMap;
        parameters.slam.vioUpdateMode = c.mode;
        FrameTrail trail = makeFullTrail();
        // The list holds frame numbers; element 3 is then tried directly, and tryDropFrame returns
        // false when the frame is protected.
        trail.setSlamResultFrames({trail.getFrameNumber(3)});
        EXPECT_EQ(trail.tryDropFrame(3), !c.isProtected);
    }
}

TEST_F(TrailFixture, UnsupportedThinningSettingsAreFatal) {
    struct Case {
        int levels, offset, stride, length;
        const char *message;
    };
    // The first case uses length 40 so that 32 levels stay under the sum limit of 38 and the range
    // check is the one that fires. In the fourth, 10 + 9 = 19 exceeds 20 - 2 = 18.
    const std::vector<Case> cases = {
        {32, 0, 2, 40, "trailThinningLevels must be between 0 and 31, got 32"},
        {-1, 0, 2, 20, "trailThinningLevels must be between 0 and 31, got -1"},
        {3, -1, 2, 20, "trailThinningOffset must not be negative"},
        {10, 9, 2, 20, "trailThinningLevels \\+ trailThinningOffset must be at most cameraTrailLength - 2 = 18"},
        {3, 2, 0, 20, "trailThinningStride must be at least 1"},
    };
    for (const Case &c : cases) {
        odometry::Parameters p;
        p.odometry.trailThinningLevels = c.levels;
        p.odometry.trailThinningOffset = c.offset;
        p.odometry.trailThinningStride = c.stride;
        p.odometry.cameraTrailLength = c.length;
        // The constructor ends the process, which the death test runs apart from this one, so the
        // loop goes on. The message is matched as a regular expression, hence the escaped plus
        // signs.
        EXPECT_DEATH(FrameTrail trail(p), std::string("Vexolan ERROR: ") + c.message);
    }
    // The limits themselves are supported, and the stride matters only with an offset.
    parameters.odometry.trailThinningLevels = 16;
    parameters.odometry.trailThinningOffset = 2;
    parameters.odometry.trailThinningStride = 1;
    EXPECT_EQ(makeTrail().size(), 1u);
    parameters.odometry.trailThinningLevels = 18;
    parameters.odometry.trailThinningOffset = 0;
    parameters.odometry.trailThinningStride = 0;
    EXPECT_EQ(makeTrail().size(), 1u);
}

TEST_F(TrailFixture, ElementQueries) {
    FrameTrail trail(parameters);
    EXPECT_EQ(trail.findFrame(0), -1);
    // An empty trail also answers 0, so a caller has to check the size before using the index.
    EXPECT_EQ(trail.findNearest(3.0), 0);
    trail.addFrame(10, 1.0);
    trail.addFrame(11, 2.0);
    trail.addFrame(12, 3.0);
    EXPECT_EQ(trail.findFrame(11), 1);
    EXPECT_EQ(trail.findFrame(13), -1);
    // 2.5 is equally far from 3.0 and 2.0, and the newer element wins. Times beyond either end
    // give the end element, as -5.0 does.
    EXPECT_EQ(trail.findNearest(2.5), 0);
    EXPECT_EQ(trail.findNearest(1.4), 2);
    EXPECT_EQ(trail.findNearest(-5.0), 2);
    EXPECT_EQ(trail.getTime(2), 1.0);
    // The trail has elements 0 to 2, so these are the first invalid indices on either side. Even
    // tryDropFrame throws for them instead of returning false.
    for (int bad : {-1, 3}) {
        try {
            trail.getFrameNumber(bad);
            ADD_FAILURE() << "index " << bad << " accepted";
        } catch (const std::out_of_range &error) {
            EXPECT_STREQ(error.what(), "invalid vector subscript");
        }
        EXPECT_THROW(trail.getTime(bad), std::out_of_range);
        EXPECT_THROW(trail.tryDropFrame(bad), std::out_of_range);
    }
}

TEST_F(TrailFixture, RemoveNewestFrameEmptiesTheElementTakingItsPlace) {
    FrameTrail trail = makeTrail();
    runFrames(trail, frameNumber, 2);
    observe(trail, 0, 7);
    // The element of frame 1 becomes element 0 and loses its observations, so it can be filled
    // again like a newly added one. Older elements keep theirs.
    trail.removeNewestFrame();
    ASSERT_EQ(trail.size(), 2u);
    EXPECT_EQ(trail.getFrameNumber(0), 1);
    EXPECT_TRUE(trail.getFrame(0).observations.empty());
    EXPECT_FALSE(trail.getFrame(1).observations.empty());
    trail.clear();
    EXPECT_THROW(trail.removeNewestFrame(), std::out_of_range);
}

TEST_F(TrailFixture, ObservationSearches) {
    FrameTrail trail = makeTrail();
    for (int i = 1; i <= 4; ++i) trail.addFrame(i, i);
    // Track 5: absent from element 0, a point in element 1.
    observe(trail, 1, 5).stereoPoint = Eigen::Vector3d(0.5, -0.25, 0.5);
    observe(trail, 2, 5).cameraIndex[0] = 1;
    // Track 6: elements 1 and 3 with points around a gap at element 2.
    observe(trail, 1, 6);
    observe(trail, 3, 6).stereoPoint = Eigen::Vector3d(0, 0, 1);

    // 99 is no valid index in this trail, so the check proves that the search wrote its result.
    std::size_t index = 99;
    int camera = -1;
    Eigen::Vector3d point;
    ASSERT_TRUE(trail.getObservation(5, index, camera, point, 0, 0));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(camera, 0);
    EXPECT_TRUE(point.isApprox(Eigen::Vector3d(1, -0.5, 2)));
    EXPECT_FALSE(trail.getObservation(6, index, camera, point, 0, 0));
    // Element 1 holds track 6 without a point, so the search goes on, but it ends at the gap in
    // element 2 and does not reach the point in element 3. The index is written on failure too, so
    // callers must test the return value first.
    EXPECT_EQ(index, 2u);
    EXPECT_FALSE(trail.getObservation(5, index, camera, point, 0, 1));
    EXPECT_EQ(index, 1u);

    // This search looks past gaps: it finds element 3 although element 2 lacks the track. An
    // unknown track yields the trail's size, which is not a valid index.
    EXPECT_EQ(trail.findOldestObservation(6), 3u);
    EXPECT_EQ(trail.findOldestObservation(8), trail.size());

    Eigen::Vector2f pixel;
    trail.getFrame(1).observations[5].camera[0].pixel = Eigen::Vector2d(3.5, 4.5);
    ASSERT_TRUE(trail.findRecentObservation(5, pixel, index, camera));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(pixel, Eigen::Vector2f(3.5f, 4.5f));
    EXPECT_FALSE(trail.findRecentObservation(6 + 100, pixel, index, camera));
    // The index ends at 2 although the trail has five elements, so an unknown track is given up
    // early.
    EXPECT_EQ(index, 2u);

    std::size_t newest = 0, oldest = 0;
    Eigen::Vector2d newestCoords, oldestCoords;
    trail.getFrame(1).observations[5].camera[0].normalized = Eigen::Vector2d(0.1, 0.2);
    trail.getFrame(2).observations[5].camera[0].normalized = Eigen::Vector2d(0.3, 0.4);
    ASSERT_TRUE(trail.findTriangulationPair(5, newest, oldest, camera, newestCoords, oldestCoords));
    EXPECT_EQ(newest, 1u);
    EXPECT_EQ(oldest, 2u);
    // The two observations have cameras 0 and 1; the camera reported is that of the newer element.
    EXPECT_EQ(camera, 0);
    EXPECT_EQ(newestCoords, Eigen::Vector2d(0.1, 0.2));
    EXPECT_EQ(oldestCoords, Eigen::Vector2d(0.3, 0.4));
    // One usable element is not a pair; a part without a camera is not usable.
    trail.getFrame(2).observations[5].cameraIndex[0] = -1;
    EXPECT_FALSE(trail.findTriangulationPair(5, newest, oldest, camera, newestCoords, oldestCoords));
}

// Pruning takes the tracks of element 0 as the ones still alive. Others are removed from the older
// elements and lose their point slots, and the first element left empty causes all older ones to
// be emptied.
TEST_F(TrailFixture, PruningFollowsTheCurrentFrame) {
    parameters.odometry.statePointCount = 3;
    FrameTrail trail = makeTrail();
    for (int i = 1; i <= 5; ++i) trail.addFrame(i, i);
    // Asking for a slot also assigns the first free one, so these two calls set up the slots that
    // the prune must keep or release.
    EXPECT_EQ(trail.findPointSlot(1), 0);
    EXPECT_EQ(trail.findPointSlot(2), 1);
    observe(trail, 0, 1);
    for (std::size_t e = 1; e <= 2; ++e) {
        observe(trail, e, 1);
        observe(trail, e, 2);
    }
    // Element 3 holds only a dropped track, so everything behind it goes too.
    observe(trail, 3, 2);
    // Track 1 is alive, yet this observation must go, because element 3 in front of it ends up
    // empty.
    observe(trail, 4, 1);
    trail.pruneObservations();
    EXPECT_EQ(trail.getPointSlots(), (std::vector<int>{1, -1, -1}));
    for (std::size_t e = 0; e <= 2; ++e) {
        EXPECT_EQ(trail.getFrame(e).observations.size(), 1u);
        EXPECT_TRUE(trail.getFrame(e).observations.contains(1));
    }
    for (std::size_t e = 3; e <= 5; ++e) EXPECT_TRUE(trail.getFrame(e).observations.empty());

    // A current frame without tracks frees every slot and empties the trail.
    trail.getFrame(0).observations.clear();
    trail.pruneObservations();
    EXPECT_EQ(trail.getPointSlots(), (std::vector<int>{-1, -1, -1}));
    for (std::size_t e = 0; e < trail.size(); ++e) EXPECT_TRUE(trail.getFrame(e).observations.empty());

    trail.clear();
    // There is no current frame to compare with in an empty trail, so the call throws.
    EXPECT_THROW(trail.pruneObservations(), std::out_of_range);
}

// Tracks come and go over more frames than the trail holds, so the drop rule
// removes elements from its middle: after every prune an element holds exactly
// the tracks it was given that are still current.
TEST_F(TrailFixture, PruningOverManyFramesKeepsTheCurrentTracksOnly) {
    FrameTrail trail = makeTrail();
    // Keyed by frame number, since drops from the middle change which frame an element index
    // refers to.
    std::map<int, std::set<int>> given;
    // Two tracks start at every frame and live 3 to 15 frames: track 6 starts at frame 3 and lasts
    // 3 + 6 * 2 = 15, through frame 17. Lives have no breaks, so an element without current tracks
    // has none in the older elements either, and emptying those agrees with the expected sets.
    const auto alive = [](int track, int frame) {
        const int start = track / 2;
        return frame >= start && frame < start + 3 + (track % 7) * 2;
    };
    for (int frame = 0; frame < 60; ++frame) {
        std::set<int> current;
        for (int track = 0; track < 120; ++track) {
            if (!alive(track, frame)) continue;
            observe(trail, 0, track);
            current.insert(track);
        }
        given[trail.getFrameNumber(0)] = current;
        trail.pruneObservations();
        for (std::size_t e = 1; e < trail.size(); ++e) {
            std::set<int> expected;
            for (int track : given.at(trail.getFrameNumber(e))) {
                if (current.count(track)) expected.insert(track);
            }
            std::set<int> held;
            for (const auto &entry : trail.getFrame(e).observations) held.insert(entry.first);
            ASSERT_EQ(held, expected) << "frame " << frame << ", element " << e;
        }
        // The next number is frame + 1, which keeps element 0's frame number equal to the loop
        // variable at the top of each round.
        trail.addFrame(frame + 1, 0.1 * (frame + 1));
    }
}

TEST_F(TrailFixture, PointSlots) {
    // With the default parameters there are no slots to give, so the answer is -1, the same as
    // when both slots are taken below.
    EXPECT_EQ(makeTrail().findPointSlot(4), -1);
    parameters.odometry.statePointCount = 2;
    FrameTrail trail = makeTrail();
    EXPECT_EQ(trail.findPointSlot(4), 0);
    EXPECT_EQ(trail.findPointSlot(5), 1);
    EXPECT_EQ(trail.findPointSlot(6), -1);
    trail.resetPointSlots();
    EXPECT_EQ(trail.findPointSlot(6), 0);
}

TEST_F(TrailFixture, PendingSlamFramesAreForgottenFromTheFront) {
    FrameTrail trail = makeTrail();
    for (int n : {3, 5, 8}) trail.addSlamFrame(n);
    // The bound itself is kept: 3 goes, 5 stays.
    trail.dropSlamFramesBefore(5);
    EXPECT_EQ(trail.getPendingSlamFrames(), (std::vector<int>{5, 8}));
    trail.dropSlamFramesBefore(9);
    EXPECT_TRUE(trail.getPendingSlamFrames().empty());
}

// Three elements 0.1 s apart holding track 1 in both camera parts.
struct VelocityFixture : TrailFixture {
    FrameTrail trail = makeTrail();

    VelocityFixture() {
        // The initial frame is element 0 until others are added, so its time has to be set first.
        // The final times are 1.0, 0.9 and 0.8 for elements 0, 1 and 2.
        trail.getFrame(0).time = 0.8;
        trail.addFrame(1, 0.9);
        trail.addFrame(2, 1.0);
        for (std::size_t e = 0; e < 3; ++e) {
            Observation &o = observe(trail, e, 1);
            for (int part = 0; part < 2; ++part) {
                // Moves by (0.1, -0.2) per element towards element 0.
                o.camera[part].measuredNormalized = Eigen::Vector2d(0.1 * (2 - e) + part, -0.2 * (2 - e));
                o.camera[part].normalized = o.camera[part].measuredNormalized;
                o.camera[part].readoutPosition = 0.5;
            }
        }
    }

    const FrameTrail::CameraObservation &part(std::size_t element, int k) {
        return trail.getFrame(element).observations.at(1).camera[k];
    }
};

TEST_F(VelocityFixture, VelocitiesAndMidReadoutCorrection) {
    trail.getFrame(0).observations.at(1).camera[0].readoutPosition = 0.75;
    trail.updateTrackVelocity(1, 0.02);
    // Element 0: a forward difference whose time step includes the readout offset of 0.25 rows.
    const double dt0 = 0.1 + 0.25 * 0.02;
    EXPECT_TRUE(part(0, 0).normalizedVelocity.isApprox(Eigen::Vector2d(0.1, -0.2) / dt0));
    EXPECT_TRUE(part(0, 1).normalizedVelocity.isApprox(Eigen::Vector2d(1, -2)));
    // Element 1: the central difference over elements 0 and 2.
    EXPECT_TRUE(part(1, 0).normalizedVelocity.isApprox(Eigen::Vector2d(0.2, -0.4) / (0.2 + 0.25 * 0.02)));
    // A feature at the readout centre keeps its coordinates; others move to it.
    EXPECT_EQ(part(0, 1).normalized, part(0, 1).measuredNormalized);
    EXPECT_EQ(part(1, 0).normalized, part(1, 0).measuredNormalized);
    // The correction uses the velocity just computed: x moves from 0.2 to about 0.2 - 0.005 *
    // 0.952 = 0.1952.
    EXPECT_TRUE(part(0, 0).normalized.isApprox(
        part(0, 0).measuredNormalized - 0.25 * 0.02 * part(0, 0).normalizedVelocity));
}

TEST_F(VelocityFixture, GlobalShutterAndTwoElementsUseForwardDifferences) {
    // With element 2 gone there is no central difference, so element 1 gets the same forward
    // difference as element 0.
    trail.getFrame(2).observations.clear();
    trail.getFrame(0).observations.at(1).camera[0].readoutPosition = 0.75;
    trail.updateTrackVelocity(1, 0.0);
    EXPECT_TRUE(part(0, 0).normalizedVelocity.isApprox(Eigen::Vector2d(1, -2)));
    EXPECT_TRUE(part(1, 0).normalizedVelocity.isApprox(Eigen::Vector2d(1, -2)));
    EXPECT_EQ(part(0, 0).normalized, part(0, 0).measuredNormalized);
}

TEST_F(VelocityFixture, NonPositiveTimeStepsLeaveTheRestUnchanged) {
    // Element 1 not older than element 0: nothing happens.
    trail.getFrame(1).time = 1.0;
    trail.updateTrackVelocity(1, 0.02);
    EXPECT_EQ(part(0, 0).normalizedVelocity, Eigen::Vector2d::Zero());

    // A readout offset that cancels the frame interval stops the call after part 0's velocity.
    trail.getFrame(1).time = 0.9;
    // The step for part 1 becomes 0.1 + (-10 - 0.5) * 0.02 = -0.11 s, which is not positive. Part
    // 0 has a valid step of 0.105 s and is handled first.
    trail.getFrame(0).observations.at(1).camera[1].readoutPosition = -10;
    trail.getFrame(0).observations.at(1).camera[0].readoutPosition = 0.75;
    trail.updateTrackVelocity(1, 0.02);
    EXPECT_NE(part(0, 0).normalizedVelocity, Eigen::Vector2d::Zero());
    EXPECT_EQ(part(0, 1).normalizedVelocity, Eigen::Vector2d::Zero());
    // Part 0 is off the readout centre and has a velocity, yet its coordinates stay as measured:
    // the correction comes after the velocities of both parts, and the call has ended by then.
    EXPECT_EQ(part(0, 0).normalized, part(0, 0).measuredNormalized);
}

TEST_F(TrailFixture, TrackHistoryAndTrailPairs) {
    FrameTrail trail = makeTrail();
    trail.addFrame(1, 1.0);
    trail.addFrame(2, 2.0);
    observe(trail, 0, 1).camera[0].pixel = Eigen::Vector2d(1, 1);
    observe(trail, 1, 1).camera[0].pixel = Eigen::Vector2d(2, 2);
    observe(trail, 2, 2).camera[0].pixel = Eigen::Vector2d(3, 3);
    // The entry for track 9 is left over on purpose. It must be gone afterwards, so the call
    // replaces the map's contents instead of adding to them.
    std::map<int, FrameTrail::TrackHistory> history = {{9, {}}};
    trail.collectTrackHistory(history);
    ASSERT_EQ(history.size(), 2u);
    // Pixels are listed from the newest element to the oldest.
    EXPECT_EQ(history[1].pixels, (std::vector<Eigen::Vector2d>{{1, 1}, {2, 2}}));
    EXPECT_TRUE(history[1].inCurrentFrame);
    EXPECT_FALSE(history[2].inCurrentFrame);

    // The five initial entries must be replaced by one per trail element, in element order, all
    // with the requested camera.
    std::vector<odometry::FrameChoice> pairs(5);
    trail.listTrailPairs(pairs, 1);
    ASSERT_EQ(pairs.size(), 3u);
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(pairs[e].element, e);
        EXPECT_EQ(pairs[e].camera, 1u);
    }
}

} // namespace
