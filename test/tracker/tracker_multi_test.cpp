/*
 * Checks the multi-camera tracker on synthetic views of a flat scene, where the right answer is
 * known in pixels: a point at x in camera 0 lies at x - 10 in camera 1, and a shift of the view
 * moves features the opposite way. A test builds a TrackerMulti from a frame set, the overlap
 * rectangles and the parameters, calls track() with empty lists so that the pyramids exist, and
 * then calls detect(). Tests that follow motion then track those detections into a second frame
 * set. Where they rely on prediction, they set the scene's motion first, because the predictor
 * works from it.
 */
#include "tracker/tracker_multi.hpp"

#include "test/tracker/flat_scene.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <stdexcept>
#include <vector>

namespace {

using test_fixtures::FlatScene;
using tracker::OverlapRect;
using tracker::Track;
using tracker::TrackerMulti;
using tracker::TrackStatus;

// Slot 0 holds the point in the track's own camera, slot 1 the matched point in the second one. As
// a cv::Point2f it can be added to the expected shifts.
cv::Point2f pointOf(const Track &track, std::size_t slot) { return {track.point[slot].x, track.point[slot].y}; }

// The left and top edges belong to the rectangle, the right and bottom ones do not. Two rectangles
// that meet at x = 160 therefore never both contain a point: x = 160 lies only in the right one.
bool inside(const OverlapRect &rect, const cv::Point2f &p) {
    return p.x >= rect.x0 && p.x < rect.x1 && p.y >= rect.y0 && p.y < rect.y1;
}

// Away from the image edges, where the flow window stays inside the image.
bool awayFromEdges(const cv::Point2f &p) { return p.x >= 8 && p.x < 312 && p.y >= 8 && p.y < 232; }

// GoogleTest makes a new fixture object for each test, so changed parameters do not leak from one
// test to the next. They do persist between the passes of a loop inside a test, so such loops set
// their parameter on every pass.
class TrackerMultiTest : public ::testing::Test {
protected:
    // The input points at the fixture's rectangles and predictor instead of copying them, so later
    // changes to the scene's motion are seen through it.
    tracker::Tracker::Input input(const std::shared_ptr<tracker::FrameSet> &frameSet) {
        tracker::Tracker::Input in;
        in.frameSet = frameSet;
        in.overlapRects = &rects;
        in.predictor = &scene.predictor;
        return in;
    }

    // New tracks of the frame set, after the tracking call that builds its pyramids.
    std::vector<Track> detect(TrackerMulti &multi, const std::shared_ptr<tracker::FrameSet> &frameSet,
        odometry::FrameVisualization *visualization = nullptr) {
        std::vector<Track> none, created;
        // The same frame set is passed as current and previous, as there are no tracks to follow
        // yet.
        multi.track(input(frameSet), frameSet.get(), none, none, visualization);
        multi.detect(input(frameSet), none, created, 8, visualization);
        // Ids are numbered from 1 in list order, so a track's index is its id - 1. The
        // visualisation test relies on this to find a track again.
        for (std::size_t i = 0; i < created.size(); ++i) created[i].id = static_cast<int>(i) + 1;
        return created;
    }

    // A rig of two cameras, numbered 0 and 1, which the rectangles below refer to.
    FlatScene scene{2};
    // Camera 1 sees camera 0's image from x = 10 on; the rectangle claims less,
    // so that camera 0 has plenty of features outside it.
    std::vector<OverlapRect> rects = {{1, 0, 100, 0, 320, 240}, {0, 1, 0, 0, 310, 240}};
    odometry::Parameters parameters;
};

// Follows each detection by its own camera. For camera 0, a point at x = 150 is inside the
// rectangle and must match at x = 140. A point at x = 50 is outside and must be rejected, although
// camera 1 would see it at x = 40.
TEST_F(TrackerMultiTest, DetectionMatchesIntoTheCoveringCameraAndLeavesItsMaskedAreaEmpty) {
    parameters.tracker.detectionMasks = true;
    const auto frameSet = scene.frames({0, 0});
    // The region masks read at the end are stored in this object, so it has to be attached before
    // the tracker runs.
    frameSet->visualization = std::make_unique<odometry::FrameVisualization>();
    const auto multi = TrackerMulti::build(*frameSet, &rects, parameters);
    const std::vector<Track> created = detect(*multi, frameSet, frameSet->visualization.get());

    int matched = 0, outside = 0, second = 0;
    for (const Track &track : created) {
        EXPECT_EQ(track.status[0], TrackStatus::OBSERVED);
        const cv::Point2f p = pointOf(track, 0);
        if (track.camera[0] == 1) {
            // Where camera 0 sees the scene, camera 1 detects nothing.
            EXPECT_GE(p.x, 310.0f);
            // A detection of camera 1 has no second camera at all, so its second slot is NONE.
            // This differs from an unmatched detection of camera 0, which keeps camera 1 in the
            // slot with the status REJECTED.
            EXPECT_EQ(track.camera[1], -1);
            EXPECT_EQ(track.status[1], TrackStatus::NONE);
            ++second;
            continue;
        }
        ASSERT_EQ(track.camera[0], 0);
        EXPECT_EQ(track.camera[1], 1);
        if (inside(rects[0], p)) {
            EXPECT_EQ(track.status[1], TrackStatus::OBSERVED);
            EXPECT_NEAR(track.point[1].x, p.x - 10.0f, 0.05f);
            EXPECT_NEAR(track.point[1].y, p.y, 0.05f);
            ++matched;
        } else {
            EXPECT_EQ(track.status[1], TrackStatus::REJECTED);
            ++outside;
        }
    }
    // These lower bounds make sure that each branch of the loop really ran; an empty detection
    // list would otherwise pass unnoticed.
    EXPECT_GT(matched, 20);
    EXPECT_GT(outside, 10);
    EXPECT_GT(second, 0);

    const std::vector<cv::Mat> &masks = frameSet->visualization->regionMasks;
    ASSERT_EQ(masks.size(), 2u);
    // A zero in the mask blocks detection. The second rectangle covers columns 0 to 309 of camera
    // 1, so just the last 10 columns over 240 rows, 2400 pixels, stay open.
    EXPECT_EQ(cv::countNonZero(masks[1].colRange(0, 310)), 0);
    EXPECT_EQ(cv::countNonZero(masks[1].colRange(310, 320)), 10 * 240);
}

TEST_F(TrackerMultiTest, MaskedAreasAreClippedToTheImageAndNeedFiniteEdges) {
    parameters.tracker.detectionMasks = true;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        OverlapRect rect;
        // The expected masked area is the product of the two, so either one being zero means that
        // nothing is masked.
        int maskedColumns, maskedRows;
    };
    // The first rectangle is cut to x 0 to 100 and y 200 to 240, so 100 * 40 = 4000 pixels are
    // masked. The second is cut to x 300 to 320 and y 0 to 20, giving 400. One NaN or infinite
    // edge voids the whole rectangle, and 50 to 50.9 contains no whole column.
    const std::vector<Case> cases = {
        {{0, 1, -20.5f, 200, 100, 1e12f}, 100, 40},
        {{0, 1, 300, -1e6f, 1e30f, 20}, 20, 20},
        {{0, 1, nan, 0, 100, 240}, 0, 0},
        {{0, 1, 0, 0, std::numeric_limits<float>::infinity(), 240}, 0, 0},
        {{0, 1, 50, 50, 50.9f, 100}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rect.x0) + " " + std::to_string(c.rect.y0));
        const std::vector<OverlapRect> one = {c.rect};
        const auto frameSet = scene.frames({0, 0});
        frameSet->visualization = std::make_unique<odometry::FrameVisualization>();
        const auto multi = TrackerMulti::build(*frameSet, &one, parameters);
        std::vector<Track> none, created;
        tracker::Tracker::Input in{frameSet, &one, &scene.predictor, nullptr};
        multi->track(in, frameSet.get(), none, none, frameSet->visualization.get());
        multi->detect(in, none, created, 8, frameSet->visualization.get());
        const cv::Mat &mask = frameSet->visualization->regionMasks.at(1);
        // Masked pixels are the zeros, counted as the 320 * 240 = 76800 pixels of the mask minus
        // the nonzero ones.
        EXPECT_EQ(mask.total() - static_cast<std::size_t>(cv::countNonZero(mask)),
            static_cast<std::size_t>(c.maskedColumns * c.maskedRows));
    }
}

// Two rectangles split camera 0's image between cameras 1 and 2. Whichever comes first in the
// seeded order takes all of camera 0's candidates, and a candidate outside it is not offered to
// the other one. If camera 1 claims, a point at x = 200 is rejected although camera 2's rectangle
// contains it.
TEST_F(TrackerMultiTest, FirstRectangleOfTheShuffledOrderClaimsEveryCandidateOfItsCamera) {
    FlatScene three(3);
    const std::vector<OverlapRect> halves = {{1, 0, 30, 0, 160, 240}, {2, 0, 160, 0, 320, 240}};
    for (int seed : {1, 2, 3, 4}) {
        SCOPED_TRACE(seed);
        parameters.odometry.randomSeed = seed;
        const auto frameSet = three.frames({0, 0});
        const auto multi = TrackerMulti::build(*frameSet, &halves, parameters);
        std::vector<Track> none, created;
        tracker::Tracker::Input in{frameSet, &halves, &three.predictor, nullptr};
        multi->track(in, frameSet.get(), none, none, nullptr);
        multi->detect(in, none, created, 8, nullptr);
        int claimer = -1;
        for (const Track &track : created) {
            if (track.camera[0] != 0) continue;
            // The first track of camera 0 names the claiming camera, and the later ones must
            // agree. The test accepts either camera, since which one a seed picks is no part of
            // the rule.
            if (claimer < 0) claimer = track.camera[1];
            ASSERT_EQ(track.camera[1], claimer);
            // Rectangle i belongs to camera i + 1, hence the index claimer - 1.
            const bool covered = inside(halves[static_cast<std::size_t>(claimer - 1)], pointOf(track, 0));
            EXPECT_EQ(track.status[1], covered ? TrackStatus::OBSERVED : TrackStatus::REJECTED);
        }
        EXPECT_GT(claimer, 0);
    }
}

TEST_F(TrackerMultiTest, OneSeedGivesOneOrderOfNewTracks) {
    FlatScene three(3);
    const std::vector<OverlapRect> halves = {{1, 0, 30, 0, 160, 240}, {2, 0, 160, 0, 320, 240}};
    // Every run builds a new tracker, so its random engine starts again from the seed and nothing
    // carries over from an earlier run.
    const auto run = [&](int seed) {
        parameters.odometry.randomSeed = seed;
        const auto frameSet = three.frames({0, 0});
        const auto multi = TrackerMulti::build(*frameSet, &halves, parameters);
        tracker::Tracker::Input in{frameSet, &halves, &three.predictor, nullptr};
        std::vector<Track> none, created, order;
        multi->track(in, frameSet.get(), none, none, nullptr);
        // Two detections: the engine's state after the first decides the second.
        for (int round = 0; round < 2; ++round) {
            multi->detect(in, none, created, 8, nullptr);
            order.insert(order.end(), created.begin(), created.end());
        }
        return order;
    };
    // The comparison depends on the order of the tracks and takes the coordinates as exactly equal
    // floats, since repeating the same work with the same seed must give the same values.
    const auto same = [](const std::vector<Track> &a, const std::vector<Track> &b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].camera != b[i].camera || a[i].status != b[i].status || a[i].point[0].x != b[i].point[0].x ||
                a[i].point[0].y != b[i].point[0].y) {
                return false;
            }
        }
        return true;
    };
    const std::vector<Track> first = run(5);
    ASSERT_GT(first.size(), 50u);
    EXPECT_TRUE(same(first, run(5)));
    // Two seeds may by chance give the same order. This check relies on 5 and 6 differing, so a
    // change in how random numbers are drawn can make other seeds necessary.
    EXPECT_FALSE(same(first, run(6)));
}

// Moves the view by (-30, 2), so features move by (30, -2), and checks both the flow and the new
// stereo match. A track at x = 90 starts outside the rectangle and ends at x = 120 inside it. Its
// second slot goes from REJECTED to REGAINED with both flags set, and to NOT_OBSERVED without
// them.
TEST_F(TrackerMultiTest, TrackingFollowsTheViewAndRematchesStereo) {
    struct Case {
        bool regainFlags;
        TrackStatus regained;
    };
    for (const Case c : {Case{false, TrackStatus::NOT_OBSERVED}, Case{true, TrackStatus::REGAINED}}) {
        SCOPED_TRACE(c.regainFlags);
        parameters.tracker.useStereoMatchedTracks = c.regainFlags;
        parameters.tracker.stereoMatchesObserved = c.regainFlags;
        const auto before = scene.frames({0, 0});
        const auto multi = TrackerMulti::build(*before, &rects, parameters);
        std::vector<Track> previous = detect(*multi, before);
        // A lost track is still followed; a track of no camera of the rig is left alone.
        previous.front().status = {TrackStatus::NOT_OBSERVED, TrackStatus::NONE};
        Track stranger;
        // The rig has no camera 5. The point is left at its default, so a later change to it would
        // show that the tracker had touched this track.
        stranger.camera = {5, -1};
        stranger.status = {TrackStatus::OBSERVED, TrackStatus::NONE};
        previous.push_back(stranger);

        // Features move 30 pixels right, some into the rectangle.
        scene.motion = {-30, 2};
        const auto after = scene.frames({-30, 2});
        // The tracker updates this list in place. It has to start as a copy of the previous one,
        // because the two are matched by index.
        std::vector<Track> current = previous;
        multi->track(input(after), before.get(), previous, current, nullptr);

        int regained = 0;
        // The last entry is the stranger, which is checked separately after the loop.
        for (std::size_t i = 0; i + 1 < current.size(); ++i) {
            const Track &was = previous[i], &now = current[i];
            if (was.camera[0] != 0) continue;
            const cv::Point2f expected = pointOf(was, 0) + cv::Point2f(30, -2);
            if (!awayFromEdges(expected)) continue;
            ASSERT_EQ(now.status[0], TrackStatus::OBSERVED) << i;
            EXPECT_NEAR(now.point[0].x, was.point[0].x + 30.0f, 0.05f);
            EXPECT_NEAR(now.point[0].y, was.point[0].y - 2.0f, 0.05f);
            // The first track had its second slot set to NONE above, so the stereo expectations
            // below do not apply to it.
            if (i == 0) continue;
            // Coverage is decided at the new position, not at the one the track came from.
            const bool covered = inside(rects[0], pointOf(now, 0));
            if (!covered) {
                EXPECT_EQ(now.status[1], TrackStatus::REJECTED);
            } else if (was.status[1] == TrackStatus::REJECTED) {
                EXPECT_EQ(now.status[1], c.regained);
                ++regained;
            } else {
                EXPECT_EQ(now.status[1], TrackStatus::OBSERVED);
                EXPECT_NEAR(now.point[1].x, now.point[0].x - 10.0f, 0.05f);
            }
            EXPECT_EQ(now.camera[1], 1);
        }
        EXPECT_GT(regained, 3);
        const Track &left = current.back();
        EXPECT_EQ(left.camera[0], 5);
        EXPECT_EQ(left.status[0], TrackStatus::OBSERVED);
        EXPECT_EQ(left.point[0].x, -1.0f);
    }
}

// With the flag set, a detection that finds no stereo match keeps its first observation; without
// it both slots are rejected. Either way the track stays in the returned list, where its status
// can be checked.
TEST_F(TrackerMultiTest, FailedStereoMatchFailsTheFirstObservationOnlyWithoutKeepMono) {
    for (const bool keepMono : {true, false}) {
        SCOPED_TRACE(keepMono);
        parameters.tracker.preferStereoTracks = keepMono;
        const auto frameSet = scene.frames({0, 0});
        const auto multi = TrackerMulti::build(*frameSet, &rects, parameters);
        int outside = 0;
        for (const Track &track : detect(*multi, frameSet)) {
            if (track.camera[0] != 0 || inside(rects[0], pointOf(track, 0))) continue;
            EXPECT_EQ(track.status[0], keepMono ? TrackStatus::OBSERVED : TrackStatus::REJECTED);
            EXPECT_EQ(track.status[1], TrackStatus::REJECTED);
            ++outside;
        }
        EXPECT_GT(outside, 0);
    }
}

// Mode 1 keeps the temporal predictions and mode 2 the stereo ones. With the motion (4, 1), a
// track at (100, 50) is predicted at (96, 49). If the flow ends exactly there, its stereo
// prediction is (86, 49).
TEST_F(TrackerMultiTest, VisualisationKeepsTheAskedPredictionsByTrackId) {
    for (const int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        parameters.tracker.trackVisualization = mode;
        const auto before = scene.frames({0, 0});
        const auto multi = TrackerMulti::build(*before, &rects, parameters);
        const std::vector<Track> previous = detect(*multi, before);
        scene.motion = {4, 1};
        const auto after = scene.frames({4, 1});
        after->visualization = std::make_unique<odometry::FrameVisualization>();
        std::vector<Track> current = previous;
        multi->track(input(after), before.get(), previous, current, after->visualization.get());
        const auto &tables = after->visualization->trackPositionMaps;
        ASSERT_EQ(tables.size(), 2u);
        // Temporal predictions go to each track's own camera, stereo ones to the camera matched into.
        EXPECT_EQ(tables[0].empty(), mode == 2);
        ASSERT_FALSE(tables[1].empty());
        for (std::size_t camera = 0; camera < 2; ++camera) {
            for (const auto &[id, predicted] : tables[camera]) {
                const std::size_t index = static_cast<std::size_t>(id - 1);
                if (mode == 1) {
                    EXPECT_EQ(previous.at(index).camera[0], static_cast<int>(camera));
                    // This is compared exactly, unlike tracked points, because the table holds the
                    // predictor's answer before the flow refines it.
                    EXPECT_EQ(predicted, pointOf(previous.at(index), 0) + cv::Point2f(-4, -1)) << id;
                } else {
                    EXPECT_EQ(current.at(index).camera[1], 1);
                    // The stereo prediction starts from the point the flow has just found, so it
                    // is checked against the current list, not the previous one.
                    EXPECT_EQ(predicted, pointOf(current.at(index), 0) + cv::Point2f(-10, 0)) << id;
                }
            }
        }
    }
}

TEST_F(TrackerMultiTest, WithoutPredictionTheFlowStartsAtTheSourcePoints) {
    parameters.tracker.predictedFlowInit = false;
    const auto before = scene.frames({0, 0});
    const auto multi = TrackerMulti::build(*before, &rects, parameters);
    const std::vector<Track> previous = detect(*multi, before);
    const auto after = scene.frames({2, 1});
    std::vector<Track> current = previous;
    multi->track(input(after), before.get(), previous, current, nullptr);
    // Zero calls covers detection as well, so stereo matching also starts from the source points,
    // although they are 10 pixels off.
    EXPECT_EQ(scene.predictorCalls, 0);
    int interior = 0;
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (!awayFromEdges(pointOf(previous[i], 0))) continue;
        ++interior;
        EXPECT_EQ(current[i].status[0], TrackStatus::OBSERVED);
        // Without a guess the flow stops a little short on some corners.
        EXPECT_NEAR(current[i].point[0].x, previous[i].point[0].x - 2.0f, 0.1f);
        EXPECT_NEAR(current[i].point[0].y, previous[i].point[0].y - 1.0f, 0.1f);
    }
    EXPECT_GT(interior, 100);
}

TEST_F(TrackerMultiTest, CallsOutsideTheContractThrow) {
    const auto frameSet = scene.frames({0, 0});
    // The rectangle names camera 2, while the rig has just 0 and 1, so building already fails.
    const std::vector<OverlapRect> beyond = {{2, 0, 0, 0, 320, 240}};
    EXPECT_THROW(TrackerMulti::build(*frameSet, &beyond, parameters), std::out_of_range);

    const auto multi = TrackerMulti::build(*frameSet, &rects, parameters);
    const std::vector<Track> previous = detect(*multi, frameSet);
    std::vector<Track> current = previous;
    auto in = input(scene.frames({1, 0}));
    // A default-constructed predictor holds no function, so the error comes from calling it during
    // tracking.
    const tracker::FeaturePredictor empty;
    in.predictor = &empty;
    EXPECT_THROW(multi->track(in, frameSet.get(), previous, current, nullptr), std::bad_function_call);

    FlatScene mono(1);
    // The tracker was built for two cameras and now gets a frame set with one. Building the input
    // anew also restores the working predictor, so the empty one cannot be what throws here.
    mono.frameConfig = tracker::FrameSetConfig::build();
    in = input(mono.frames({0, 0}));
    EXPECT_THROW(multi->track(in, frameSet.get(), previous, current, nullptr), std::out_of_range);
    // The current list needs an entry for each previous track; one too few is refused.
    std::vector<Track> shorter(previous.begin(), previous.end() - 1);
    EXPECT_THROW(multi->track(input(frameSet), frameSet.get(), previous, shorter, nullptr), std::out_of_range);
}

} // namespace
