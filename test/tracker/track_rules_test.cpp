/*
 * Feeds small hand-made track lists to the rules that space features, admit new tracks, reject or
 * exclude points and thin crowded tracks. The outcome is mostly read from the status of the two
 * slots, since rejection, exclusion and thinning mark a track in place and leave it in the list.
 * Admission instead puts candidates into the list of held tracks and hands out ids. Feature
 * spacing works on counts and carries an exponent from call to call.
 */
#include "tracker/track_rules.hpp"

#include "test/tracker/frame_fixtures.hpp"
#include "tracker/frame_set_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using tracker::Track;
using tracker::TrackStatus;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr TrackStatus NONE = TrackStatus::NONE;
constexpr TrackStatus OBSERVED = TrackStatus::OBSERVED;

// Camera -1 and status NONE in the second slot are what make this a one-camera track.
Track mono(float x, float y, std::uint64_t age = 0, int camera = 0) {
    Track track;
    track.camera = {camera, -1};
    track.status = {OBSERVED, NONE};
    track.point[0] = {x, y};
    track.age = age;
    return track;
}

// Built on mono so that both kinds share the same first slot; the second point lies 10 pixels
// further left.
Track stereo(float x, float y, std::uint64_t age = 0, int secondCamera = 1) {
    Track track = mono(x, y, age);
    track.camera[1] = secondCamera;
    track.status[1] = OBSERVED;
    track.point[1] = {x - 10, y};
    return track;
}

TEST(FeatureSpacingTest, NarrowsWhileShortAndWidensWhileFullWithinItsBounds) {
    tracker::FeatureSpacing spacing;
    // No tracks are held on the first tracking step: 1.3^-1 * 480 * 0.0667.
    EXPECT_EQ(spacing.update(0, 200, 640, 480, 0.0667), 25);
    // The exponent stands at -1 here and 480 * 0.0667 = 32.016. The expected values fit a rise of
    // 0.5 per full update: 0 at index 1 (32) and 5 at index 11 (1.3^5 * 32.016 = 118.9, so 119),
    // where it then stays.
    std::vector<int> widening;
    for (int frame = 0; frame < 14; ++frame) widening.push_back(spacing.update(200, 200, 640, 480, 0.0667));
    EXPECT_EQ(widening[1], 32);
    EXPECT_EQ(widening[11], 119);
    EXPECT_EQ(widening.back(), 119);
    EXPECT_DOUBLE_EQ(spacing.exponent(), 5.0);
    int narrowest = 0;
    // One track short of 200 is enough to narrow. Twelve updates suffice to go from 5 down to the
    // lower bound -5, where 1.3^-5 * 32.016 = 8.6 rounds to 9.
    for (int frame = 0; frame < 12; ++frame) narrowest = spacing.update(199, 200, 640, 480, 0.0667);
    EXPECT_EQ(narrowest, 9);
    EXPECT_DOUBLE_EQ(spacing.exponent(), -5.0);
}

TEST(FeatureSpacingTest, NeverBelowTwoPixelsAndDefinedForAnyFactor) {
    struct Case {
        double factor;
        int expected;
    };
    // On a 20 by 20 image the first factor gives 20 * 0.0667 / 1.3 = 1.03, which the floor lifts
    // to 2. Zero, negative and NaN factors land on the same floor, and a result too large for an
    // int is held at the largest int.
    const std::vector<Case> cases = {
        {0.0667, 2},
        {0.0, 2},
        {-1.0, 2},
        {std::nan(""), 2},
        {1e300, std::numeric_limits<int>::max()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.factor);
        tracker::FeatureSpacing spacing;
        EXPECT_EQ(spacing.update(0, 200, 20, 20, c.factor), c.expected);
    }
}

TEST(AdmitTracksTest, StereoTracksGoFirstWithinTheBudgetAndTakeTheNextIds) {
    struct Case {
        bool stereoFirst;
        std::vector<int> admittedIndices;
    };
    // The budget of 3 counts new tracks, not the one already held. With stereo first, candidates 1
    // and 3 take ids 7 and 8 and candidate 0 gets 9; otherwise list order decides.
    for (const Case &c : {Case{true, {1, 3, 0}}, Case{false, {0, 1, 2}}}) {
        SCOPED_TRACE(c.stereoFirst);
        std::vector<Track> candidates = {mono(10, 10), stereo(20, 20), mono(30, 30), stereo(40, 40), mono(50, 50)};
        std::vector<Track> tracks = {mono(1, 1)};
        std::int32_t nextId = 7;
        tracker::admitTracks(candidates, tracks, 3, c.stereoFirst, 12, nextId);
        ASSERT_EQ(tracks.size(), 4u);
        EXPECT_EQ(nextId, 10);
        for (std::size_t k = 0; k < 3; ++k) {
            const Track &admitted = tracks[k + 1];
            const Track &candidate = candidates[static_cast<std::size_t>(c.admittedIndices[k])];
            EXPECT_EQ(admitted.id, 7 + static_cast<int>(k));
            EXPECT_EQ(admitted.frameNumber, 12);
            EXPECT_EQ(candidate.id, admitted.id) << "the candidate list shows the id it was given";
            EXPECT_EQ(admitted.point[0].x, candidate.point[0].x);
        }
        EXPECT_EQ(candidates[4].id, -1);
    }
}

TEST(AdmitTracksTest, SkipsUnobservedCandidatesAndAdmitsNothingWithoutRoom) {
    std::vector<Track> candidates = {mono(10, 10), stereo(20, 20), mono(30, 30)};
    // The first slot decides: candidate 1 is passed over although its second slot is still
    // observed.
    candidates[0].status[0] = TrackStatus::EXCLUDED;
    candidates[1].status[0] = TrackStatus::REJECTED;
    std::vector<Track> tracks;
    std::int32_t nextId = 1;
    tracker::admitTracks(candidates, tracks, 0, true, 0, nextId);
    EXPECT_TRUE(tracks.empty());
    tracker::admitTracks(candidates, tracks, 5, true, 0, nextId);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].point[0].x, 30.0f);
    EXPECT_EQ(nextId, 2);
}

class PointChecksTest : public ::testing::Test {
protected:
    test_fixtures::ConfiguredPair rig{test_fixtures::pinhole(400, 640, 480), test_fixtures::pinhole(400, 640, 480),
        Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
    // These pointers refer into rig, so rig has to be declared, and thereby constructed, first.
    std::vector<const tracker::Frame *> frames = {&rig.a(), &rig.b()};
};

TEST_F(PointChecksTest, UsableFractionKeepsTheCentredPartOfTheImage) {
    struct Case {
        float x, y;
        bool kept;
    };
    // A fraction of 0.5 keeps the middle half of each axis: x from 160 up to but not including
    // 480, y from 120 up to but not including 360.
    const std::vector<Case> cases = {
        {160, 120, true},
        {479.9f, 359.9f, true},
        {159.9f, 200, false},
        {480, 200, false},
        {300, 119.9f, false},
        {300, 360, false},
        {NaN, 200, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        // In either slot; the other one lies well inside.
        std::vector<Track> tracks = {mono(c.x, c.y), stereo(320, 240)};
        tracks[1].point[1] = {c.x, c.y};
        tracker::rejectInvalidPoints(tracks, frames, false, 0.5);
        for (const Track &track : tracks) {
            // A bad point in one slot rejects the whole track: the stereo track falls although its
            // first point is well inside, and the one-camera track's empty second slot is marked
            // as well.
            const TrackStatus expected = c.kept ? OBSERVED : TrackStatus::REJECTED;
            EXPECT_EQ(track.status[0], expected);
            EXPECT_EQ(track.status[1], c.kept ? track.status[1] : TrackStatus::REJECTED);
        }
    }
}

TEST_F(PointChecksTest, RayTestAndUnobservedSlots) {
    std::vector<Track> tracks = {mono(NaN, 10), mono(5000, -3000), stereo(100, 100)};
    // An unobserved slot is not looked at, wherever its point lies.
    tracks[2].status[1] = TrackStatus::NOT_OBSERVED;
    tracks[2].point[1] = {NaN, NaN};
    // A fraction of 1.0 applies no image bounds, which leaves the ray test alone to judge.
    tracker::rejectInvalidPoints(tracks, frames, true, 1.0);
    EXPECT_EQ(tracks[0].status[0], TrackStatus::REJECTED);
    EXPECT_EQ(tracks[1].status[0], OBSERVED) << "the pinhole model has a ray for every finite pixel";
    EXPECT_EQ(tracks[2].status[0], OBSERVED);

    // Both checks off: nothing is looked at, not even the camera index.
    std::vector<Track> stray = {mono(NaN, NaN, 0, 7)};
    tracker::rejectInvalidPoints(stray, frames, false, 1.0);
    EXPECT_EQ(stray[0].status[0], OBSERVED);
    // The ray test has to look up the track's frame, and camera 7 is outside the list of two.
    EXPECT_THROW(tracker::rejectInvalidPoints(stray, frames, true, 1.0), std::out_of_range);
}

TEST(ExclusionRectsTest, QuadruplesOfFractionsBecomeInclusiveWholePixelRectangles) {
    EXPECT_TRUE(tracker::exclusionRectsInPixels({0.0}, 640, 480).empty());
    EXPECT_TRUE(tracker::exclusionRectsInPixels({0.1, 0.1, 0.2}, 640, 480).empty());
    // Fractions come as left, top, right and bottom, scaled by width or height: 0.25 * 640 = 160,
    // 0.25 * 480 = 120. The fifth number starts no full quadruple and is dropped.
    const auto rects = tracker::exclusionRectsInPixels({0.25, 0.25, 0.5, 0.5, 0.9}, 640, 480);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x0, 160.0);
    EXPECT_EQ(rects[0].y0, 120.0);
    EXPECT_EQ(rects[0].x1, 320.0);
    EXPECT_EQ(rects[0].y1, 240.0);
    EXPECT_EQ(tracker::exclusionRectsInPixels({0.001, 0, 0.5, 0.5}, 640, 480)[0].x0, 0.0) << "truncated";

    struct Case {
        float x, y;
        int slot, camera;
        bool excluded;
    };
    // The right and bottom edges belong to the rectangle as whole pixels, so 320.9 still counts as
    // pixel 320 while 321 is out. The rectangle applies to camera 0, whichever slot that camera is
    // in.
    const std::vector<Case> cases = {
        {160, 120, 0, 0, true},
        {320.9f, 240.9f, 0, 0, true},
        {321, 200, 0, 0, false},
        {159.9f, 200, 0, 0, false},
        {200, 200, 1, 0, true},
        {200, 200, 0, 1, false},
        {NaN, 200, 0, 0, false},
        {-INF, INF, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y) + " slot " + std::to_string(c.slot));
        Track track = stereo(500, 400);
        track.status[1] = TrackStatus::NOT_OBSERVED;
        track.camera[static_cast<std::size_t>(c.slot)] = c.camera;
        track.point[static_cast<std::size_t>(c.slot)] = {c.x, c.y};
        std::vector<Track> tracks = {track};
        tracker::applyExclusionRects(tracks, rects);
        const TrackStatus expected = c.excluded ? TrackStatus::EXCLUDED : OBSERVED;
        EXPECT_EQ(tracks[0].status[0], expected);
        // The second slot is unobserved, yet its point can exclude the track, and exclusion marks
        // both slots.
        EXPECT_EQ(tracks[0].status[1], c.excluded ? TrackStatus::EXCLUDED : TrackStatus::NOT_OBSERVED);
    }

    // Edges no int can hold still make a rectangle.
    const auto huge = tracker::exclusionRectsInPixels({-1e12, -1e12, 1e12, 1e12}, 640, 480);
    std::vector<Track> tracks = {mono(5, 5)};
    tracker::applyExclusionRects(tracks, huge);
    EXPECT_EQ(tracks[0].status[0], TrackStatus::EXCLUDED);
}

TEST(TrackThinningTest, OfTwoCrowdedTracksTheLesserGoes) {
    struct Case {
        const char *name;
        Track a, b;
        bool firstGoes;
    };
    // Observed slots weigh more than age: the one-camera track of age 9 loses to a stereo track of
    // age 1. Age decides between equal slot counts, and list order between equal ages.
    const std::vector<Case> cases = {
        {"fewer observed slots", mono(100, 100, 9), stereo(101, 100, 1), true},
        {"younger", stereo(100, 100, 3), stereo(101, 100, 5), true},
        {"later of equals", mono(100, 100, 4), mono(101, 100, 4), false},
    };
    tracker::TrackThinning thinning;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Track> tracks = {c.a, c.b};
        thinning.thinByProximity(tracks, 4);
        const Track &gone = c.firstGoes ? tracks[0] : tracks[1];
        const Track &kept = c.firstGoes ? tracks[1] : tracks[0];
        EXPECT_EQ(gone.status[0], TrackStatus::THINNED);
        // An empty second slot stays empty.
        EXPECT_EQ(gone.status[1], gone.camera[1] == -1 ? NONE : TrackStatus::THINNED);
        EXPECT_EQ(kept.status[0], OBSERVED);
    }
}

TEST(TrackThinningTest, ClosestPairsFirstAndOnlyWithinAQuarterOfTheSpacing) {
    tracker::TrackThinning thinning;
    // At spacing 32 pairs closer than 8 pixels crowd each other.
    std::vector<Track> tracks = {mono(100, 100), mono(107.9f, 100), mono(300, 100), mono(308.1f, 100)};
    // The first pair is 7.9 pixels apart and loses its later track; the second is 8.1 apart and
    // stays whole.
    thinning.thinByProximity(tracks, 32);
    EXPECT_EQ(tracks[1].status[0], TrackStatus::THINNED);
    EXPECT_EQ(tracks[0].status[0], OBSERVED);
    EXPECT_EQ(tracks[2].status[0], OBSERVED);
    EXPECT_EQ(tracks[3].status[0], OBSERVED);

    // A chain a - b - c within 2 pixels: the closest pair (b, c) is settled
    // first and takes b, after which the pair (a, b) no longer counts and the
    // youngest track, a, stays.
    std::vector<Track> chain = {mono(100, 100, 1), mono(101.5f, 100, 2), mono(102.5f, 100, 9)};
    // Settled in list order, a would lose to the older b and b then to c, leaving c alone.
    thinning.thinByProximity(chain, 8);
    EXPECT_EQ(chain[0].status[0], OBSERVED);
    EXPECT_EQ(chain[1].status[0], TrackStatus::THINNED);
    EXPECT_EQ(chain[2].status[0], OBSERVED);
}

TEST(TrackThinningTest, TracksOfOtherCamerasOrPartnersAreNeverCompared) {
    tracker::TrackThinning thinning;
    // The first two share camera 0 but have partners 1 and 2, and the third is seen by camera 1.
    // The last two are comparable, but NaN gives them no distance.
    std::vector<Track> tracks = {stereo(100, 100, 1, 1), stereo(100.5f, 100, 1, 2), mono(100, 100, 1, 1),
        mono(NaN, 100), mono(NaN, 100)};
    thinning.thinByProximity(tracks, 4);
    for (const Track &track : tracks) EXPECT_EQ(track.status[0], OBSERVED);
}

TEST(TrackThinningTest, OneCameraTracksBeyondTheirShareLoseTheYoungest) {
    std::vector<std::uint64_t> ages(60);
    std::iota(ages.begin(), ages.end(), 1);
    std::shuffle(ages.begin(), ages.end(), std::mt19937(4));
    std::vector<Track> tracks;
    for (const std::uint64_t age : ages) tracks.push_back(mono(static_cast<float>(age), 0, age));
    // Stereo tracks take no part, however young.
    tracks.push_back(stereo(0, 0, 0));

    tracker::TrackThinning thinning;
    std::vector<Track> unchanged = tracks;
    // A NaN share sets no limit, and 0.3 * 200 = 60 is exactly what the 60 one-camera tracks fill.
    thinning.capOneCameraTracks(unchanged, 200, std::nanf(""));
    thinning.capOneCameraTracks(unchanged, 200, 0.3f);
    EXPECT_TRUE(std::all_of(unchanged.begin(), unchanged.end(), [](const Track &t) { return t.status[0] == OBSERVED; }));

    // Now 0.25 * 200 = 50 may stay, so the ten tracks of ages 1 to 10 go.
    thinning.capOneCameraTracks(tracks, 200, 0.25f);
    for (const Track &track : tracks) {
        const bool youngMono = track.camera[1] == -1 && track.age <= 10;
        EXPECT_EQ(track.status[0], youngMono ? TrackStatus::THINNED : OBSERVED) << track.age;
        if (youngMono) {
            // Here the empty second slot is marked too, unlike in thinning by proximity.
            EXPECT_EQ(track.status[1], TrackStatus::THINNED);
        }
    }
}

} // namespace
