/*
 * Runs the whole tracker over a sequence of frame sets and checks what process() leaves in the
 * output list. The first frame set is only kept, the second one starts tracks and empties the
 * output, and from the third on the surviving tracks are returned. The fixture's step() carries
 * the view position and frame number from call to call, so positions are absolute and the order of
 * the steps matters. The output list is also shared by the steps, which lets a test see when the
 * tracker leaves it untouched.
 */
#include "tracker/tracker.hpp"

#include "test/tracker/flat_scene.hpp"
#include "tracker/debug_api.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/parameters.hpp"
#include "util/timing_statistics.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using test_fixtures::FlatScene;
using tracker::OverlapRect;
using tracker::Track;
using tracker::TrackStatus;

// Keeps every list the tracker publishes.
struct Recorder : odometry::DebugSink {
    // Each published list is copied, so earlier ones can still be examined after later steps.
    void publishTracks(const std::vector<Track> &tracks) override { lists.push_back(tracks); }
    std::vector<std::vector<Track>> lists;
};

class TrackerTest : public ::testing::Test {
protected:
    // Runs one frame set of the rig at the view position (images: as prepared tracker images).
    void step(tracker::Tracker &tracker, cv::Point position, bool images = false, bool visualize = false) {
        // The motion is the difference to the last position: going from (2, 1) to (4, 1) gives (2,
        // 0). It is set before processing, since the predictor uses it to guess where features
        // have moved.
        scene.motion = position - lastPosition;
        lastPosition = position;
        ++frameNumber;
        auto frameSet = images ? scene.images(position, frameNumber, 0.1 * frameNumber)
                               : scene.frames(position, frameNumber, 0.1 * frameNumber);
        if (visualize) frameSet->visualization = std::make_unique<odometry::FrameVisualization>();
        // Holding on to the frame set keeps its visualisation readable after the tracker has
        // finished with it.
        last = frameSet;
        tracker::Tracker::Input input;
        input.frameSet = frameSet;
        input.overlapRects = &rects;
        input.predictor = &scene.predictor;
        tracker.process(input, output);
    }

    // Uses the parameters as they are at this moment, so tests change them before calling it.
    std::unique_ptr<tracker::Tracker> build() { return tracker::Tracker::build(parameters); }

    FlatScene scene{2};
    // These rectangles describe the true overlap: columns 10 to 319 of camera 0 are columns 0 to
    // 309 of camera 1.
    std::vector<OverlapRect> rects = {{1, 0, 10, 0, 320, 240}, {0, 1, 0, 0, 310, 240}};
    odometry::Parameters parameters;
    std::vector<Track> output;
    std::shared_ptr<tracker::FrameSet> last;
    cv::Point lastPosition;
    int frameNumber = 0;
};

// Follows one group of tracks from detection to output. They are admitted on frame 2, appear with
// age 1 on frame 3, and would have age 4 on frame 6 if the trail length did not hold them at 3.
TEST_F(TrackerTest, SecondFrameStartsTracksThatTheThirdOutputs) {
    parameters.odometry.cameraTrailLength = 3;
    Recorder recorder;
    odometry::DebugAPI hook(&recorder);
    parameters.tracker.publishTracks = true;
    const auto tracker = build();
    tracker->connectDebugAPI(&hook);

    // A recognisable entry shows whether a step wrote to the output list or left it alone.
    Track sentinel;
    sentinel.id = 1234;
    output = {sentinel};
    step(*tracker, {0, 0});
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].id, 1234) << "the first frame set leaves the output as it was";
    EXPECT_TRUE(recorder.lists.empty());

    step(*tracker, {2, 1});
    EXPECT_TRUE(output.empty());
    // Published: the (empty) tracked list, then the detections with the ids they were given.
    ASSERT_EQ(recorder.lists.size(), 2u);
    EXPECT_TRUE(recorder.lists[0].empty());
    std::vector<int> admitted;
    for (const Track &track : recorder.lists[1]) {
        EXPECT_EQ(track.frameNumber, 2);
        // Detections that were not admitted are published too, with a negative id, so they are
        // left out here.
        if (track.id >= 0) admitted.push_back(track.id);
    }
    // The ids need not be published in rising order. Sorted, they must be exactly 1, 2, 3 and so
    // on, without gaps or repeats.
    std::sort(admitted.begin(), admitted.end());
    ASSERT_GT(admitted.size(), 100u);
    EXPECT_LE(admitted.size(), 200u);
    for (std::size_t i = 0; i < admitted.size(); ++i) EXPECT_EQ(admitted[i], static_cast<int>(i) + 1);

    step(*tracker, {4, 1});
    // A tenth of the tracks may be lost in one step: of 150 admitted, more than 135 must come out.
    ASSERT_GT(output.size(), admitted.size() * 9 / 10);
    int previousId = 0;
    for (const Track &track : output) {
        EXPECT_GT(track.id, previousId) << "in admission order";
        // An id above the admitted count would belong to a track detected on this same frame,
        // which must not be output yet.
        EXPECT_LE(track.id, static_cast<int>(admitted.size()));
        previousId = track.id;
        EXPECT_EQ(track.age, 1u);
        EXPECT_EQ(track.frameNumber, 3);
        EXPECT_TRUE(tracker::isValid(track.status[0]));
    }

    // The first of these steps repeats the position (4, 1), so the view stands still once before
    // it moves on.
    for (int frame = 0; frame < 3; ++frame) step(*tracker, {4 + 2 * frame, 1});
    std::set<std::uint64_t> ages;
    for (const Track &track : output) ages.insert(track.age);
    EXPECT_EQ(*ages.rbegin(), 3u) << "ages saturate at the trail length";
    EXPECT_EQ(ages.count(1), 1u) << "tracks admitted on the previous frame appear with age 1";
    // The output is in admission order, so its last track has the highest id.
    EXPECT_GT(output.back().id, static_cast<int>(admitted.size())) << "ids are never reused";
}

TEST_F(TrackerTest, FrameSetWithoutTrackedFramesChangesNothing) {
    const auto tracker = build();
    auto bare = std::make_shared<tracker::FrameSet>();
    bare->config = tracker::FrameSetConfig::build();
    tracker::Tracker::Input input;
    input.frameSet = bare;
    Track sentinel;
    output = {sentinel};
    tracker->process(input, output);
    EXPECT_EQ(output.size(), 1u);
    // Not remembered either: the next frame set is still the first.
    step(*tracker, {0, 0});
    // Had the bare frame set been remembered, this step would count as the second one and would
    // empty the output.
    EXPECT_EQ(output.size(), 1u);
    step(*tracker, {1, 0});
    EXPECT_TRUE(output.empty());
}

TEST_F(TrackerTest, DroppedTrackLeavesBeforeTheNextStep) {
    const auto tracker = build();
    for (int frame = 0; frame < 3; ++frame) step(*tracker, {frame, 0});
    ASSERT_GT(output.size(), 10u);
    const int victim = output[5].id;
    const std::size_t count = output.size();
    tracker->dropTrack(victim);
    // An id that no track has is ignored; it must neither throw nor remove another track.
    tracker->dropTrack(1 << 30);
    step(*tracker, {3, 0});
    EXPECT_TRUE(std::none_of(output.begin(), output.end(), [&](const Track &t) { return t.id == victim; }));
    // One track is dropped and a tenth may be lost: with 100 before, at least 89 must remain. The
    // terms are added on the left because subtracting from unsigned sizes could wrap around.
    EXPECT_GE(output.size() + 1 + count / 10, count);
}

// The usable half of a 320 by 240 image is x 80 to 240 and y 60 to 180. The exclusion rectangle is
// given in fractions and becomes x from 160 and y from 120, which takes away the lower right
// quarter of that area.
TEST_F(TrackerTest, UsableFractionAndExclusionRectanglesKeepTracksOutOfTheirAreas) {
    parameters.tracker.centralRegion = 0.5;
    parameters.tracker.exclusionRectangles = {0.5, 0.5, 1.0, 1.0};
    const auto tracker = build();
    std::size_t seen = 0;
    for (int frame = 0; frame < 5; ++frame) {
        step(*tracker, {frame, frame});
        for (const Track &track : output) {
            for (std::size_t s = 0; s < 2; ++s) {
                // A slot without a valid status has no position that the areas could be checked
                // against.
                if (!tracker::isValid(track.status[s])) continue;
                const float x = track.point[s].x, y = track.point[s].y;
                EXPECT_TRUE(x >= 80 && x < 240 && y >= 60 && y < 180) << x << ", " << y;
                // The exclusion is expected in camera 0 only; a matched point in camera 1 may lie
                // in the same part of its image.
                if (track.camera[s] == 0) {
                    EXPECT_FALSE(x >= 160 && y >= 120) << x << ", " << y;
                }
            }
            ++seen;
        }
    }
    EXPECT_GT(seen, 20u);
}

TEST_F(TrackerTest, KeepMonoCapsOneCameraTracksOnlyWithTwoCameras) {
    parameters.tracker.maxTracks = 40;
    // Camera 1 covers only the right part of camera 0's image: many tracks stay mono.
    rects = {{1, 0, 200, 0, 320, 240}};
    const auto tracker = build();
    for (int frame = 0; frame < 4; ++frame) step(*tracker, {frame, 0});
    // The lambda reads the shared output list when it is called, so it also serves the
    // single-camera run below.
    const auto oneCamera = [&] {
        return std::count_if(output.begin(), output.end(), [](const Track &t) { return !tracker::isValid(t.status[1]); });
    };
    ASSERT_GT(output.size(), 10u);
    // At most 10 of the 40 wanted tracks may lack a valid second observation, although camera 1
    // covers just the right part of the image.
    EXPECT_LE(oneCamera(), 10);
    EXPECT_GT(static_cast<long>(output.size()) - oneCamera(), 10) << "stereo tracks fill the rest";

    FlatScene mono(1);
    const auto single = build();
    for (int frame = 0; frame < 4; ++frame) {
        // This scene does not go through step(), so its motion is set by hand: none for the first
        // frame, then one pixel each time.
        mono.motion = {frame == 0 ? 0 : 1, 0};
        tracker::Tracker::Input input{mono.frames({frame, 0}, frame + 1, 0.1 * frame), nullptr, &mono.predictor, nullptr};
        single->process(input, output);
    }
    ASSERT_GT(output.size(), 10u);
    EXPECT_GT(oneCamera(), 10) << "a single camera has no cap";
}

TEST_F(TrackerTest, VisualisationGetsTrackListsPredictionsAndStatistics) {
    parameters.tracker.trackVisualization = 1;
    parameters.tracker.trackStatistics = true;
    const auto tracker = build();
    // The view moves quickly, so that tracks leave the image and end.
    for (int frame = 0; frame < 6; ++frame) step(*tracker, {8 * frame, 0}, false, true);
    const odometry::FrameVisualization &visualization = *last->visualization;
    EXPECT_EQ(visualization.trackPositionMaps.size(), 2u);
    EXPECT_FALSE(visualization.trackPositionMaps[0].empty());
    ASSERT_FALSE(visualization.currentTracks.empty());
    // The two lists run in parallel: entry i of both belongs to the same track.
    EXPECT_EQ(visualization.previousTracks.size(), visualization.currentTracks.size());
    for (std::size_t i = 0; i < visualization.currentTracks.size(); ++i) {
        EXPECT_EQ(visualization.previousTracks[i].trackId, visualization.currentTracks[i].trackId);
    }
    ASSERT_TRUE(visualization.trackStatistics);
    const odometry::TrackStatisticsGrids &grids = *visualization.trackStatistics;
    EXPECT_EQ(grids.allOrigin.rows(), 11);
    EXPECT_EQ(grids.allOrigin.cols(), 15);
    EXPECT_GT(grids.allLost.sum(), 0.0);
    // Tracks leave at the left edge of the image.
    EXPECT_GT(grids.allLost.col(0).sum(), grids.allLost.col(14).sum());
}

TEST_F(TrackerTest, PreparedImagesAreTrackedByTheTwoCameraTracker) {
    const auto tracker = build();
    for (int frame = 0; frame < 4; ++frame) step(*tracker, {-frame, frame}, true);
    ASSERT_GT(output.size(), 100u);
    int stereo = 0;
    for (const Track &track : output) {
        // With prepared images every track starts in camera 0, and camera 1 appears only as the
        // second observation.
        EXPECT_EQ(track.camera[0], 0);
        if (track.camera[1] == 1 && tracker::isValid(track.status[1])) ++stereo;
    }
    EXPECT_GT(stereo, 100);
}

TEST_F(TrackerTest, SteadyStateKeepsAboutTheTargetCountWithOutlierRejection) {
    const auto tracker = build();
    // The view goes round a few nearby positions instead of drifting away, so the scene stays in
    // sight for all 20 frames. When it jumps back, as from x = 6 to 0, step() passes that motion
    // on too.
    for (int frame = 0; frame < 20; ++frame) step(*tracker, {frame % 7, frame % 3}, false, false);
    EXPECT_GT(output.size(), 150u);
    EXPECT_LE(output.size(), 200u);
    std::set<int> ids;
    for (const Track &track : output) ids.insert(track.id);
    // A set drops duplicates, so equal sizes prove that no id occurs twice.
    EXPECT_EQ(ids.size(), output.size());
}

TEST_F(TrackerTest, EachCameraPyramidIsBuiltOncePerFrameAndStagesAreTimed) {
    // The counts below are exact, so the timers are created here, before the tracker does any
    // work.
    util::createGlobalTimers(false);
    const auto tracker = build();
    constexpr int frames = 4;
    for (int frame = 0; frame < frames; ++frame) step(*tracker, {frame, frame % 2});
    const std::shared_ptr<util::TimingStatistics> timer = util::globalTimer(util::GlobalTimer::VIO_FUNCTIONS);
    // Flow, stereo matching and detection share the pyramid of each of the two cameras
    // (the first frame's are built when the second is tracked).
    EXPECT_EQ(timer->getCount("pyramids"), 2 * frames);
    // The first frame is only kept; the second detects in both cameras; from the third
    // on, the tracks of both cameras also flow. Each tracked frame matches its tracks
    // and its new detections into the other camera, and filters its tracks once.
    EXPECT_EQ(timer->getCount("optical flow"), 2 * (frames - 2));
    EXPECT_EQ(timer->getCount("detection"), 2 * (frames - 1));
    EXPECT_EQ(timer->getCount("stereo matching"), 2 * (frames - 1));
    EXPECT_EQ(timer->getCount("outlier rejection"), frames - 1);
}

TEST_F(TrackerTest, PreparedImagesShareEachPyramidAndTimeEveryStage) {
    util::createGlobalTimers(false);
    const auto tracker = build();
    constexpr int frames = 4;
    for (int frame = 0; frame < frames; ++frame) step(*tracker, {frame, frame % 2}, true);
    const std::shared_ptr<util::TimingStatistics> timer = util::globalTimer(util::GlobalTimer::VIO_FUNCTIONS);
    // The first frame is only kept; each later one flows the first camera's tracks from
    // the previous image, matches them and its new detections into the second camera,
    // and filters its tracks once. Every image builds its pyramid once for all of that,
    // except the first frame's second image, which nothing tracks from.
    EXPECT_EQ(timer->getCount("pyramids"), 2 * frames - 1);
    EXPECT_EQ(timer->getCount("optical flow"), frames - 1);
    EXPECT_EQ(timer->getCount("detection"), frames - 1);
    EXPECT_EQ(timer->getCount("stereo matching"), 2 * (frames - 1));
    EXPECT_EQ(timer->getCount("outlier rejection"), frames - 1);
}

TEST_F(TrackerTest, NegativeTargetCountIsRefused) {
    // The value is refused when the tracker is built, before any frame set is processed. The
    // message is compared as well, so new wording breaks this test even if the exception type
    // stays the same.
    parameters.tracker.maxTracks = -1;
    try {
        build();
        FAIL() << "no exception";
    } catch (const std::length_error &error) {
        EXPECT_STREQ(error.what(), "vector too long");
    }
}

} // namespace
