/*
 * Drives the descriptor tracker over small made-up scenes and checks the tracks, descriptors and
 * debugging data it reports. A test builds a tracker from the fixture's overlap rectangles and
 * parameters, then usually calls step once per frame, which loads features into the shared rig
 * frames, runs process and refills the one output that the assertions read. A tracker carries its
 * tracks and ids from step to step, so the frames of a scenario must be fed in order.
 */
#include "tracker/descriptor_tracker.hpp"

#include "test/tracker/two_view_scene.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using odometry::FreakDescriptorFeature;
using tracker::DescriptorTracker;
using tracker::FrameDescriptorKind;
using tracker::OrbDescriptorFeature;
using tracker::OverlapRect;
using tracker::Track;
using tracker::TrackStatus;
using Output = odometry::TrackerControl::Output;

using Freak = std::array<std::uint8_t, 64>;

Freak randomDescriptor(std::mt19937 &engine) {
    Freak d;
    // Two random descriptors differ in about 256 of 512 bits, far above the matching limit of 102,
    // so unrelated features do not match by chance.
    for (std::uint8_t &byte : d) byte = static_cast<std::uint8_t>(engine());
    return d;
}

// The descriptor with its first `bits` bits inverted.
template <std::size_t N>
std::array<std::uint8_t, N> flipped(std::array<std::uint8_t, N> d, int bits) {
    // Bit b is bit b % 8 of byte b / 8: 102 bits invert bytes 0 to 11 and the low 6 bits of byte
    // 12. The count must not exceed 8 * N, or the index leaves the array.
    for (int b = 0; b < bits; ++b) d[static_cast<std::size_t>(b / 8)] ^= static_cast<std::uint8_t>(1u << (b % 8));
    return d;
}

FreakDescriptorFeature freak(float x, float y, const Freak &descriptor, float level = 0) {
    FreakDescriptorFeature feature{};
    std::copy(descriptor.begin(), descriptor.end(), feature.descriptor);
    feature.x = x;
    feature.y = y;
    feature.level = level;
    feature.score = -1;
    return feature;
}

// Predicts every feature where it was: the scenes below move little.
const tracker::FeaturePredictor stayPut = [](const std::vector<cv::Point2f> &points, const std::vector<int> &,
                                              const tracker::Frame *, const tracker::Frame *, int, int,
                                              std::vector<cv::Point2f> &predicted) { predicted = points; };

// GoogleTest makes a new fixture for each test, so tests may change its members freely. Those that
// cut frames down to one camera must also clear overlaps, whose rectangles name camera 1.
class DescriptorTrackerTest : public ::testing::Test {
protected:
    tracker::Frame &frame(std::size_t i) { return *rig.frameSet.frames[i]; }

    std::unique_ptr<DescriptorTracker> build(FrameDescriptorKind kind = FrameDescriptorKind::FREAK) {
        return DescriptorTracker::build(kind, true, overlaps, parameters);
    }

    // Runs one frame with the given FREAK features per camera.
    void step(DescriptorTracker &tracker, int frameNumber,
        const std::vector<std::vector<FreakDescriptorFeature>> &features,
        odometry::FrameVisualization *visualization = nullptr) {
        // Cameras without a list get an empty one, or the features of the previous step would stay
        // on the frame. Passing {} thus runs a frame in which nothing is detected.
        for (std::size_t c = 0; c < frames.size(); ++c) {
            frame(c).freakFeatures = c < features.size() ? features[c] : std::vector<FreakDescriptorFeature>{};
        }
        tracker.process(frames, stayPut, 0.1 * frameNumber, frameNumber, output, visualization);
        // Entry i of the descriptor store belongs to track i. A failed ASSERT leaves only step;
        // the calling test goes on.
        ASSERT_EQ(output.descriptors.entries.size(), output.tracks.size());
    }

    // The pointer refers into output.tracks, so use it before the next step; nullptr means that no
    // reported track has the id.
    const Track *find(int id) const {
        for (const Track &track : output.tracks) {
            if (track.id == id) return &track;
        }
        return nullptr;
    }

    // Must stay declared before frames, whose initialiser takes addresses from it.
    test_fixtures::ConfiguredPair rig = test_fixtures::stereoRig();
    std::vector<const tracker::Frame *> frames = {&rig.a(), &rig.b()};
    // Camera 1's left half is what camera 0 also sees, and camera 0's right half what camera 1 sees.
    std::vector<OverlapRect> overlaps = {{0, 1, 0, 0, 320, 480}, {1, 0, 320, 0, 640, 480}};
    // Trackers read this object during process, not a copy made by build: several tests change a
    // value after building and expect the next call to obey it. It must therefore outlive them.
    odometry::Parameters parameters;
    Output output;
    std::mt19937 engine{1};
};

// A fifth of FREAK's 512 bits is 102.4, so 102 changed bits still match and 103 do not; for ORB's
// 256 bits it is 51.2, hence 51 and 52.
TEST_F(DescriptorTrackerTest, DescriptorDistanceLimitIsAFifthOfTheBits) {
    struct Case {
        FrameDescriptorKind kind;
        int bits;
        bool continued;
    };
    const std::vector<Case> cases = {{FrameDescriptorKind::FREAK, 102, true}, {FrameDescriptorKind::FREAK, 103, false},
        {FrameDescriptorKind::ORB, 51, true}, {FrameDescriptorKind::ORB, 52, false}};
    frames = {&rig.a()};
    overlaps.clear();
    // Steady features around the one under test give the two-view check a model.
    std::vector<Freak> steady;
    std::vector<cv::Point2f> places;
    for (int i = 0; i < 12; ++i) {
        steady.push_back(randomDescriptor(engine));
        places.emplace_back(40.0f + 50.0f * static_cast<float>(i), 300.0f + 10.0f * static_cast<float>(i % 3));
    }
    for (const Case &c : cases) {
        const auto tracker = build(c.kind);
        const Freak d = randomDescriptor(engine);
        for (int f = 1; f <= 2; ++f) {
            const Freak now = f == 1 ? d : flipped(d, c.bits);
            std::vector<Freak> descriptors = steady;
            descriptors.push_back(now);
            std::vector<cv::Point2f> positions = places;
            positions.emplace_back(200, 150);
            if (c.kind == FrameDescriptorKind::ORB) {
                frame(0).orbFeatures.clear();
                for (std::size_t i = 0; i < descriptors.size(); ++i) {
                    OrbDescriptorFeature orb{};
                    orb.x = positions[i].x;
                    orb.y = positions[i].y;
                    // ORB takes the first 32 bytes. The 51 or 52 inverted bits lie in the first 7,
                    // so the cut loses none of them.
                    std::copy(descriptors[i].begin(), descriptors[i].begin() + 32, orb.descriptor);
                    frame(0).orbFeatures.push_back(orb);
                }
                tracker->process(frames, stayPut, 0, f, output, nullptr);
            } else {
                std::vector<FreakDescriptorFeature> features;
                for (std::size_t i = 0; i < descriptors.size(); ++i) {
                    features.push_back(freak(positions[i].x, positions[i].y, descriptors[i]));
                }
                step(*tracker, f, {features});
            }
        }
        // Frame 1 hands out ids 1 to 13, the tested feature last. The count stays 13 even if its
        // match fails, because the old track is not reported and the feature starts track 14 with
        // age 1.
        ASSERT_EQ(output.tracks.size(), 13u);
        const Track &tested = output.tracks.back();
        EXPECT_EQ(tested.id, c.continued ? 13 : 14) << c.bits;
        EXPECT_EQ(tested.age, c.continued ? 2u : 1u) << c.bits;
        EXPECT_EQ(output.descriptors.descriptorSize, c.kind == FrameDescriptorKind::ORB ? 32u : 64u);
        // ORB features have no size; the key point carries 1.
        EXPECT_EQ(output.descriptors.keyPoints.at(0).size, 1.0f);
        EXPECT_EQ(output.descriptors.keyPoints.at(0).logDistance, -1.0f);
    }
}

// Four features give three tracks: A in both cameras, B in camera 0 only, and C with camera 1 as
// its first camera. A's two descriptors differ by 20 bits, well within the limit of 102.
TEST_F(DescriptorTrackerTest, FirstFrameStartsTracksOutsideTheOverlapAndMatchesStereoInside) {
    const auto tracker = build();
    const Freak a = randomDescriptor(engine), b = randomDescriptor(engine), c = randomDescriptor(engine);
    // A is seen by both cameras, 8 px of disparity apart; the camera-1 feature lies
    // in the overlap, so it can only join A. C lies in camera 1's own part.
    const Freak aSecond = flipped(a, 20);
    step(*tracker, 1, {{freak(200, 100, a, 2), freak(100, 200, b, 0)}, {freak(192, 100, aSecond, 3), freak(500, 300, c)}});
    ASSERT_EQ(output.tracks.size(), 3u);
    const Track &trackA = output.tracks[0];
    EXPECT_EQ(trackA.camera, (std::array<std::int32_t, 2>{0, 1}));
    EXPECT_EQ(trackA.status, (std::array<TrackStatus, 2>{TrackStatus::OBSERVED, TrackStatus::OBSERVED}));
    EXPECT_EQ(trackA.point[1].x, 192.0f);
    EXPECT_EQ(trackA.featureIndex, (std::array<std::int32_t, 2>{0, 0}));
    EXPECT_EQ(output.tracks[1].camera, (std::array<std::int32_t, 2>{0, -1}));
    EXPECT_EQ(output.tracks[2].camera, (std::array<std::int32_t, 2>{1, -1}));
    EXPECT_EQ(output.tracks[2].point[0].x, 500.0f);

    // Descriptors: both observations of A, one of B and one of C, each slot with its own feature's bytes.
    const slam::StereoTrackDescriptorStore &store = output.descriptors;
    ASSERT_EQ(store.keyPoints.size(), 4u);
    ASSERT_EQ(store.descriptorBytes.size(), 4u * 64);
    // Key point k owns the 64 bytes from 64 * k on. A missing half is reported as a failure but
    // still read, so call this only for halves expected to be present.
    const auto bytesOf = [&](const slam::StereoTrackDescriptorStore::Entry::Half &half) {
        EXPECT_TRUE(half.present);
        const auto begin = store.descriptorBytes.begin() + static_cast<std::ptrdiff_t>(half.keyPointIndex * 64);
        return Freak(*reinterpret_cast<const Freak *>(&*begin));
    };
    EXPECT_EQ(bytesOf(store.entries[0].halves[0]), a);
    EXPECT_EQ(bytesOf(store.entries[0].halves[1]), aSecond);
    EXPECT_EQ(store.keyPoints[store.entries[0].halves[0].keyPointIndex].size, 2.0f);
    EXPECT_EQ(store.keyPoints[store.entries[0].halves[1].keyPointIndex].size, 3.0f);
    EXPECT_EQ(bytesOf(store.entries[1].halves[0]), b);
    EXPECT_EQ(store.keyPoints[store.entries[1].halves[0].keyPointIndex].size, 1.0f) << "size 0 is reported as 1";
    EXPECT_FALSE(store.entries[1].halves[1].present);
    EXPECT_EQ(bytesOf(store.entries[2].halves[0]), c);

    // Next frame: A moves on in both cameras and keeps both slots (single
    // tracks cannot pass a two-view check, so it is off here).
    parameters.tracker.twoViewRansac = false;
    parameters.tracker.stereoPoseRansac = false;
    step(*tracker, 2, {{freak(201, 100, a, 2), freak(101, 200, b)}, {freak(193, 100, aSecond, 3), freak(501, 300, c)}});
    ASSERT_EQ(output.tracks.size(), 3u);
    EXPECT_EQ(output.tracks[0].id, 1);
    EXPECT_EQ(output.tracks[0].age, 2u);
    EXPECT_EQ(output.tracks[0].status[1], TrackStatus::OBSERVED);
    EXPECT_EQ(output.tracks[2].id, 3);
}

// A limit of 1 lets only camera 0 start tracks. Camera 1's copy of A, at x = 392, lies outside the
// overlap rectangle and still joins A's track, while C has no partner in camera 0 and yields none.
TEST_F(DescriptorTrackerTest, OneStartingCameraLeavesTheSecondCameraToStereoMatching) {
    parameters.tracker.descriptorFeatureLimit = 1;
    const auto tracker = build();
    const Freak a = randomDescriptor(engine), c = randomDescriptor(engine);
    step(*tracker, 1, {{freak(400, 100, a)}, {freak(392, 100, a), freak(200, 300, c)}});
    ASSERT_EQ(output.tracks.size(), 1u);
    EXPECT_EQ(output.tracks[0].camera, (std::array<std::int32_t, 2>{0, 1}));
}

TEST_F(DescriptorTrackerTest, BadCameraCountsThrowBeforeAnythingChanges) {
    const auto tracker = build();
    const Freak a = randomDescriptor(engine);
    parameters.tracker.descriptorFeatureLimit = 3;
    frame(0).freakFeatures = {freak(100, 100, a)};
    EXPECT_THROW(tracker->process(frames, stayPut, 0, 1, output, nullptr), std::out_of_range);
    parameters.tracker.descriptorFeatureLimit = 0;
    // With two cameras, index 2 is out of range. Rectangles are fixed at build: the first tracker
    // works again below although overlaps now holds a bad one, so a second tracker is needed here.
    overlaps.push_back({0, 2, 0, 0, 10, 10});
    const auto badRectangles = build();
    EXPECT_THROW(badRectangles->process(frames, stayPut, 0, 1, output, nullptr), std::out_of_range);
    // The failed call left no trace: ids still start at 1.
    step(*tracker, 1, {{freak(100, 100, a)}});
    ASSERT_EQ(output.tracks.size(), 1u);
    EXPECT_EQ(output.tracks[0].id, 1);
}

// Valid positions run from 0 up to but not including 640 and 480, so -1, 640 and 480 fall out
// while (639.5, 479.5) stays. A NaN coordinate is dropped as well.
TEST_F(DescriptorTrackerTest, FeaturesOutsideTheImageOrWithoutARayAreLeftOut) {
    frames = {&rig.a()};
    overlaps.clear();
    const auto tracker = build();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    step(*tracker, 1,
        {{freak(-1, 10, randomDescriptor(engine)), freak(640, 10, randomDescriptor(engine)),
            freak(10, 480, randomDescriptor(engine)), freak(nan, 10, randomDescriptor(engine)),
            freak(639.5f, 479.5f, randomDescriptor(engine))}});
    ASSERT_EQ(output.tracks.size(), 1u);
    EXPECT_EQ(output.tracks[0].point[0].x, 639.5f);
}

TEST_F(DescriptorTrackerTest, RansacOutliersAreDroppedAndNeverContinued) {
    frames = {&rig.a()};
    overlaps.clear();
    auto tracker = build();
    std::vector<Freak> descriptors;
    std::vector<FreakDescriptorFeature> first, second;
    std::uniform_real_distribution<float> x(30, 610), y(30, 450);
    for (int i = 0; i < 60; ++i) {
        descriptors.push_back(randomDescriptor(engine));
        first.push_back(freak(x(engine), y(engine), descriptors.back()));
    }
    // The camera turns by 2 px; feature 0 jumps 15 px, within reach of its prediction.
    second = first;
    for (FreakDescriptorFeature &feature : second) feature.x += 2;
    second[0].y += 15;
    step(*tracker, 1, {first});
    step(*tracker, 2, {second});
    // Feature 0 disagrees with the motion shared by the other 59, so track 1 is dropped. Its
    // feature does not start a new track within the same frame, or the count would be 60.
    ASSERT_EQ(output.tracks.size(), 59u);
    EXPECT_EQ(find(1), nullptr);
    // Its feature is gone, so the next frame starts a new track for it.
    step(*tracker, 3, {second});
    ASSERT_EQ(output.tracks.size(), 60u);
    EXPECT_EQ(find(1), nullptr);
    EXPECT_EQ(output.tracks.back().id, 61);
    EXPECT_EQ(output.tracks.back().age, 1u);
}

// A target of 8 leaves 8 / 4 = 2 of the 50 tracks; -1 turns culling off and all 50 are reported.
TEST_F(DescriptorTrackerTest, CullingKeepsTheTargetUnlessItIsNegative) {
    frames = {&rig.a()};
    overlaps.clear();
    std::vector<FreakDescriptorFeature> features;
    std::uniform_real_distribution<float> x(0, 639), y(0, 479);
    for (int i = 0; i < 50; ++i) features.push_back(freak(x(engine), y(engine), randomDescriptor(engine)));
    for (const auto &[target, reported] : {std::pair<int, std::size_t>{8, 2}, {-1, 50}}) {
        parameters.tracker.descriptorTrackTarget = target;
        const auto tracker = build();
        step(*tracker, 1, {features});
        // One-camera tracks may take a quarter of the target.
        EXPECT_EQ(output.tracks.size(), reported) << target;
    }
}

TEST_F(DescriptorTrackerTest, TrackLastSeenAtFrameTenIsForgottenAtThirtyOne) {
    frames = {&rig.a()};
    overlaps.clear();
    const Freak d = randomDescriptor(engine);
    // A track may go unseen for 30 - 10 = 20 frames and is dropped at 21.
    for (const auto &[lastFrame, kept] : {std::pair<int, bool>{30, true}, {31, false}}) {
        const auto tracker = build();
        step(*tracker, 10, {{freak(100, 100, d)}});
        step(*tracker, lastFrame, {});
        // Empty in both cases, since a track that is held but not seen in this frame is not
        // reported.
        EXPECT_TRUE(output.tracks.empty());
        // A call numbered 10 again reports every track the tracker still holds
        // from frame 10 on, so it shows whether the track was forgotten.
        step(*tracker, 10, {});
        EXPECT_EQ(output.tracks.size(), kept ? 1u : 0u) << lastFrame;
    }
}

// With factor 5 the limit is 480 * 5 / 720 = 3.33 px, so a match 12 px off its row is rejected.
// Factor 0 turns the check off and the same match stands.
TEST_F(DescriptorTrackerTest, EpipolarCheckJudgesStereoCandidates) {
    const Freak a = randomDescriptor(engine);
    for (const auto &[factor, matched] : {std::pair<float, bool>{5.0f, false}, {0.0f, true}}) {
        parameters.tracker.epipolarThreshold = factor;
        // Mode 3 records rejected matches, which tells a rejection from a match that was never
        // proposed.
        parameters.tracker.debugRecording = 3;
        const auto tracker = build();
        odometry::FrameVisualization visualization;
        // 12 px off the epipolar line (the row), still near the prediction.
        step(*tracker, 1, {{freak(200, 100, a)}, {freak(192, 112, a)}}, &visualization);
        // One track either way: the rejected camera-1 feature lies in the overlap at x = 192 and
        // cannot start its own.
        ASSERT_EQ(output.tracks.size(), 1u);
        EXPECT_EQ(output.tracks[0].camera[1], matched ? 1 : -1) << factor;
        EXPECT_EQ(visualization.epipolarSourcePoints.size(), matched ? 0u : 1u) << factor;
    }
}

TEST_F(DescriptorTrackerTest, VisualizationAndDebugHookSeeTheFrame) {
    struct Recorder : odometry::DebugSink {
        void publishTracks(const std::vector<Track> &tracks) override { published.push_back(tracks); }
        std::vector<std::vector<Track>> published;
    } recorder;
    odometry::DebugAPI hook(&recorder);
    frames = {&rig.a()};
    overlaps.clear();
    parameters.tracker.trackVisualization = 1;
    const auto tracker = build();
    // The recorder and the hook are declared before the tracker, so they are destroyed after it
    // and the connected pointer stays valid.
    tracker->connectDebugAPI(&hook);
    const Freak a = randomDescriptor(engine), b = randomDescriptor(engine);
    odometry::FrameVisualization visualization;
    step(*tracker, 1, {{freak(100, 100, a), freak(300, 200, b)}}, &visualization);
    EXPECT_TRUE(recorder.published.empty()) << "publishing is off";
    parameters.tracker.publishTracks = true;
    step(*tracker, 2, {{freak(101, 100, a), freak(301, 200, b)}}, &visualization);
    ASSERT_EQ(recorder.published.size(), 1u);
    EXPECT_EQ(recorder.published[0].size(), 2u);
    // Temporal predictions of the first camera, and the tracks the two-view check compared.
    ASSERT_EQ(visualization.trackPositionMaps.size(), 1u);
    EXPECT_EQ(visualization.trackPositionMaps[0].size(), 2u);
    // The map is keyed by track id. stayPut predicts the frame 1 position, x = 100, although the
    // feature has moved to 101.
    EXPECT_EQ(visualization.trackPositionMaps[0].at(1).x, 100.0f);
    EXPECT_EQ(visualization.currentTracks.size(), 2u);
    EXPECT_EQ(visualization.previousTracks.size(), 2u);
}

// Tracks are compared by index, so two fresh trackers must agree on their order as well as on ids,
// cameras and statuses.
TEST_F(DescriptorTrackerTest, SameInputGivesTheSameTracks) {
    std::vector<std::vector<FreakDescriptorFeature>> features(2);
    std::uniform_real_distribution<float> x(20, 620), y(20, 460);
    for (int i = 0; i < 80; ++i) {
        const Freak d = randomDescriptor(engine);
        const float px = x(engine), py = y(engine);
        features[0].push_back(freak(px, py, d));
        // Only features right of x = 330 also appear in camera 1, so a pair's indices can differ
        // between the two lists. The 10 changed bits are far below the matching limit.
        if (px > 330) features[1].push_back(freak(px - 8, py, flipped(d, 10)));
    }
    std::vector<std::vector<Track>> runs;
    for (int run = 0; run < 2; ++run) {
        const auto tracker = build();
        for (int f = 1; f <= 3; ++f) step(*tracker, f, features);
        runs.push_back(output.tracks);
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
        EXPECT_EQ(runs[0][i].id, runs[1][i].id);
        EXPECT_EQ(runs[0][i].camera, runs[1][i].camera);
        EXPECT_EQ(runs[0][i].status, runs[1][i].status);
    }
}

// The value 3 is no known kind. EXPECT_DEATH runs the call in a child process and matches its
// error output, so build must end the process, not throw.
TEST(DescriptorTrackerDeathTest, UnknownKindIsFatal) {
    const odometry::Parameters parameters;
    EXPECT_DEATH(DescriptorTracker::build(static_cast<FrameDescriptorKind>(3), true, {}, parameters),
        "^Vexolan ERROR: Unknown FrameDescriptorKind.\n");
}

} // namespace
