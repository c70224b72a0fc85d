/*
 * Checks how tracks of the current frame are thinned to a target count. One-camera tracks are
 * first cut to a share of the target, then stereo tracks are cut until both kinds together fit. A
 * table of synthetic tracks is handed to culling as pointers, and the tests read the outcome from
 * the track statuses and the list of dropped ids. Bucketed and plain modes must remove equal
 * numbers but pick tracks differently. The last test pins down the shuffle helper's exact draws.
 */
#include "tracker/descriptor_track_culling.hpp"

#include "test/tracker/frame_fixtures.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using tracker::DescriptorTrackCulling;
using tracker::Track;
using tracker::TrackStatus;

// A track takes part only if its frameNumber equals this value.
constexpr int FRAME = 10;

// Tracks of the current frame and the lists culling reads.
struct TrackTable {
    // count one-camera and stereo tracks at random positions, with random ages.
    void add(std::size_t count, bool stereo, std::mt19937 &engine, int camera = 0, float width = 640,
        float height = 480) {
        // The upper bounds stay half a pixel below the size, so positions remain inside the image.
        std::uniform_real_distribution<float> x(0, width - 0.5f), y(0, height - 0.5f);
        for (std::size_t i = 0; i < count; ++i) {
            Track track;
            // Ids are the storage index plus one, which lets a test turn a dropped id back into
            // its track.
            track.id = static_cast<int>(storage.size()) + 1;
            // A second camera of -1 marks a one-camera track; culled() tells the two kinds apart
            // by it.
            track.camera = {camera, stereo ? camera + 1 : -1};
            track.status = {TrackStatus::OBSERVED, stereo ? TrackStatus::OBSERVED : TrackStatus::NONE};
            track.point[0] = {x(engine), y(engine)};
            track.age = 1 + engine() % 30;
            track.frameNumber = FRAME;
            storage.push_back(track);
        }
    }
    // The pointers refer into the vector, so take them after the last add: growing it may move the
    // tracks.
    std::vector<Track *> pointers() {
        std::vector<Track *> result;
        for (Track &track : storage) result.push_back(&track);
        return result;
    }
    // Culled one-camera and stereo tracks.
    std::pair<std::size_t, std::size_t> culled() const {
        std::pair<std::size_t, std::size_t> result{0, 0};
        for (const Track &track : storage) {
            if (track.status[0] != TrackStatus::THINNED) continue;
            // Both status entries must change, including the unused second one of a one-camera
            // track.
            EXPECT_EQ(track.status[1], TrackStatus::THINNED);
            (track.camera[1] >= 0 ? result.second : result.first) += 1;
        }
        return result;
    }
    std::vector<Track> storage;
};

struct CountCase {
    std::size_t mono, stereo;
    int target;
    int overlapMode;
    std::size_t culledMono, culledStereo;
};

class DescriptorTrackCullingTest : public ::testing::Test {
protected:
    const test_fixtures::ConfiguredPair rig{test_fixtures::pinhole(400, 640, 480), test_fixtures::pinhole(400, 640, 480),
        Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
    // Declared after rig because members are initialised in order of declaration and this one
    // takes addresses from it.
    const std::vector<const tracker::Frame *> frames = {&rig.a(), &rig.b()};
    odometry::Parameters parameters;
    std::mt19937 rng{0};
};

TEST_F(DescriptorTrackCullingTest, OneCameraTracksTakeTheirShareAndStereoTracksFillTheTarget) {
    // With a share of a quarter, a target of 400 admits 100 one-camera tracks. In the first row 50
    // of 150 go, and the remaining 100 with 320 stereo tracks exceed 400 by 20. The second row has
    // 80, under the allowance, so stereo gives up 80 + 350 - 400 = 30. With overlap mode 1
    // one-camera tracks may fill the whole target: 50 of 450 go, and no room is left for the 10
    // stereo tracks.
    const std::vector<CountCase> cases = {
        {150, 320, 400, 0, 50, 20},
        {80, 350, 400, 0, 0, 30},
        {450, 10, 400, 1, 50, 10},
        {100, 0, 0, 0, 100, 0},
        {100, 100, 400, 0, 0, 0},
    };
    for (const bool bucketed : {true, false}) {
        for (const CountCase &c : cases) {
            parameters.tracker.stereoOverlapMode = c.overlapMode;
            // Seeding from the counts gives both modes the same tracks for a case.
            std::mt19937 engine(static_cast<std::uint32_t>(c.mono + c.stereo));
            TrackTable table;
            table.add(c.mono, false, engine);
            table.add(c.stereo, true, engine);
            // Not observed now: neither counted nor culled.
            table.add(30, false, engine);
            for (std::size_t i = table.storage.size() - 30; i < table.storage.size(); ++i) {
                table.storage[i].frameNumber = FRAME - 1;
            }
            // An entry placed beforehand shows that culling appends to the list and does not clear
            // it; the check of ids therefore starts at index 1.
            std::vector<int> dropped = {-5};
            DescriptorTrackCulling culling(parameters, bucketed, c.target);
            testing::internal::CaptureStderr();
            culling.cull(frames, table.pointers(), dropped, FRAME, rng);
            // Whenever the requested numbers can be met, culling must stay silent.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(table.culled(), std::make_pair(c.culledMono, c.culledStereo))
                << (bucketed ? "bucketed " : "plain ") << c.mono << " + " << c.stereo;
            EXPECT_EQ(dropped.size(), 1 + c.culledMono + c.culledStereo);
            for (std::size_t i = 1; i < dropped.size(); ++i) {
                EXPECT_EQ(table.storage[static_cast<std::size_t>(dropped[i] - 1)].status[0], TrackStatus::THINNED);
            }
        }
    }
}

TEST_F(DescriptorTrackCullingTest, LevellingTakesFromTheFullestBucketsAndTheYoungestFirst) {
    // Buckets of 5, 5, 4 and 1 one-camera tracks in four cells; a target of 44
    // allows 11 of the 15, so 4 go.
    const std::vector<std::pair<float, std::size_t>> cells = {{10, 5}, {300, 5}, {600, 4}, {150, 1}};
    TrackTable table;
    std::mt19937 engine(3);
    for (const auto &[x, count] : cells) {
        for (std::size_t k = 0; k < count; ++k) {
            table.add(1, false, engine);
            // Overwrites the random position so that the tracks of one group land in the same
            // cell.
            table.storage.back().point[0] = {x, 10};
            // Ages fall from 99 to 85 in order of insertion, so they are distinct and the last
            // tracks added to a cell are its youngest.
            table.storage.back().age = 100 - table.storage.size();
        }
    }
    std::vector<int> dropped;
    DescriptorTrackCulling(parameters, true, 44).cull(frames, table.pointers(), dropped, FRAME, rng);
    std::map<float, std::size_t> kept;
    std::map<float, std::uint64_t> youngestKept, oldestCulled;
    for (const Track &track : table.storage) {
        const float x = track.point[0].x;
        if (track.status[0] == TrackStatus::THINNED) {
            oldestCulled[x] = std::max(oldestCulled[x], track.age);
        } else {
            ++kept[x];
            // A missing entry would read as 0 and win the minimum, so the first age is stored as
            // it is. The right side of an assignment is evaluated first since C++17, so count sees
            // the map before the left side inserts the key. The maximum above needs no such care.
            youngestKept[x] = youngestKept.count(x) ? std::min(youngestKept[x], track.age) : track.age;
        }
    }
    // The four removals come from the two buckets of five, which end at 3 each. The bucket of 4
    // keeps all its tracks, even though it ties with them once they are down to 4.
    EXPECT_EQ(kept, (std::map<float, std::size_t>{{10, 3}, {300, 3}, {600, 4}, {150, 1}}));
    for (const auto &[x, age] : oldestCulled) EXPECT_LT(age, youngestKept[x]) << x;
}

TEST_F(DescriptorTrackCullingTest, PlainModeCullsTheYoungestAndNeverMoreThanABucketHolds) {
    TrackTable table;
    std::mt19937 engine(4);
    table.add(20, false, engine);
    table.add(20, true, engine);
    for (std::size_t i = 0; i < table.storage.size(); ++i) table.storage[i].age = 1 + i % 20;
    // A share of 3 lets one-camera tracks claim more than the target: the
    // stereo pass is asked to remove more tracks than exist.
    parameters.tracker.maxMonoTrackRatio = 3;
    std::vector<int> dropped;
    DescriptorTrackCulling(parameters, false, 10).cull(frames, table.pointers(), dropped, FRAME, rng);
    // The one-camera allowance is 3 * 10 = 30, so all 20 stay. The stereo pass is then asked for
    // 20 + 20 - 10 = 30 removals but has only 20 tracks to give.
    EXPECT_EQ(table.culled(), std::make_pair(std::size_t(0), std::size_t(20)));

    parameters.tracker.maxMonoTrackRatio = 0.25f;
    TrackTable young;
    young.add(20, false, engine);
    // 7 and 20 share no factor, so each age from 1 to 20 occurs once, in an order unlike that of
    // storage.
    for (std::size_t i = 0; i < young.storage.size(); ++i) young.storage[i].age = 1 + (i * 7) % 20;
    dropped.clear();
    // Allowance 5: the 15 youngest go.
    DescriptorTrackCulling(parameters, false, 20).cull(frames, young.pointers(), dropped, FRAME, rng);
    for (const Track &track : young.storage) {
        EXPECT_EQ(track.status[0] == TrackStatus::THINNED, track.age <= 15) << track.age;
    }
}

TEST_F(DescriptorTrackCullingTest, CamerasOfAnotherImageSizeAreScaledIntoTheFirstImage) {
    const test_fixtures::ConfiguredPair mixed{test_fixtures::pinhole(200, 320, 240),
        test_fixtures::pinhole(400, 640, 480), Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
    TrackTable table;
    std::mt19937 engine(5);
    // Tracks of the second camera all over its 640x480 image, beyond the first image.
    table.add(60, false, engine, 1);
    std::vector<int> dropped;
    DescriptorTrackCulling culling(parameters, true, 100);
    culling.cull({&mixed.a(), &mixed.b()}, table.pointers(), dropped, FRAME, rng);
    // A quarter of 100 allows 25 of the 60 tracks, so 35 go, the same number as for cameras of
    // equal size. The positions reach 640x480 while the first image is only 320x240.
    EXPECT_EQ(table.culled().first, 35u);
}

TEST_F(DescriptorTrackCullingTest, BadInputThrowsBeforeCulling) {
    TrackTable table;
    std::mt19937 engine(6);
    table.add(200, false, engine);
    std::vector<int> dropped;
    DescriptorTrackCulling culling(parameters, true, 100);
    // An empty frame list is refused before any status changes, as the count that follows
    // confirms.
    EXPECT_THROW(culling.cull({}, table.pointers(), dropped, FRAME, rng), std::out_of_range);
    EXPECT_EQ(table.culled().first, 0u);
    // A camera beyond the frames of the first culling.
    table.storage[0].camera[0] = 2;
    // Two frames make 0 and 1 the valid camera indices, so 2 is the first one out of range.
    EXPECT_THROW(culling.cull(frames, table.pointers(), dropped, FRAME, rng), std::out_of_range);
}

TEST_F(DescriptorTrackCullingTest, BucketedModeWarnsWhenAskedForMoreThanThereIs) {
    TrackTable table;
    std::mt19937 engine(7);
    table.add(10, false, engine);
    table.add(10, true, engine);
    parameters.tracker.maxMonoTrackRatio = 3;
    std::vector<int> dropped;
    testing::internal::CaptureStderr();
    DescriptorTrackCulling(parameters, true, 5).cull(frames, table.pointers(), dropped, FRAME, rng);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: Track culling removed too much.\n"
        "Vexolan WARN: Track culling did not remove correct number of tracks.\n");
    // The allowance of 3 * 5 = 15 covers all 10 one-camera tracks. That leaves 10 + 10 - 5 = 15
    // removals for 10 stereo tracks, so all of them go, and the shortfall causes both warnings.
    EXPECT_EQ(table.culled(), std::make_pair(std::size_t(0), std::size_t(10)));
}

TEST(ShuffleWithEngineTest, SwapsFromTheBackWithModuloDraws) {
    std::vector<int> values = {0, 1, 2, 3};
    // The reference engine has the same seed, so it replays the draws the shuffle makes. The
    // result of std::shuffle may differ between standard libraries, whereas mt19937 output with an
    // explicit modulo does not.
    std::mt19937 rng(42), reference(42);
    tracker::shuffleWithEngine(values, rng);
    std::vector<int> expected = {0, 1, 2, 3};
    // Four elements take three draws, for k = 4, 3 and 2, each swapping element k - 1 with one at
    // or before it.
    for (std::size_t k = 4; k >= 2; --k) std::swap(expected[k - 1], expected[reference() % k]);
    EXPECT_EQ(values, expected);
    std::vector<int> single = {7};
    // A list of one element must use no draw. Comparing engines compares their whole state, so a
    // single stray draw would show.
    const std::mt19937 before = rng;
    tracker::shuffleWithEngine(single, rng);
    EXPECT_EQ(rng, before);
}

} // namespace
