/*
 * Feeds short streams of small textured pictures to the duplicate check and states which sets
 * count as new. An answer depends on the sets given to the same check object before, so the calls
 * and times within a test form one sequence and can't be reordered. One helper builds sets from
 * tracking frames with bitmaps, the other builds sets that carry prepared stereo images and no
 * tracking frames. The tests cover both kinds, and also sets with missing images, with pretracked
 * images and with nothing to compare.
 */
#include "odometry/duplicate_frame_check.hpp"

#include "test/tracker/frame_fixtures.hpp"
#include "test/tracker/synthetic_images.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image.hpp"
#include "tracker/track.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using FrameSetPtr = std::shared_ptr<tracker::FrameSet>;

constexpr int WIDTH = 96;
constexpr int HEIGHT = 72;

class DuplicateFrameCheckTest : public ::testing::Test {
protected:
    DuplicateFrameCheckTest() { parameters.tracker.stereoOverlapMode = 1; }

    // A set of the stream whose tracking frames show the pictures (an empty one: no
    // bitmap). Complete sets pass the configuration, as intake would pass them; the
    // configuration refuses incomplete ones, which reach the check only by other roads.
    FrameSetPtr trackedSet(double time, const std::vector<cv::Mat> &pictures) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->resize(pictures.size());
        set->reset(time, 0, config);
        bool complete = true;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            if (pictures[i].empty()) complete = false;
            else set->frames[i]->bitmap = test_fixtures::bitmapOf(pictures[i]);
        }
        std::vector<Eigen::Matrix4d> extrinsics(pictures.size(), Eigen::Matrix4d::Identity());
        if (complete) config->configure(*set, extrinsics, {}, parameters);
        return set;
    }

    // A set carrying prepared plain images of the pictures, in their slots.
    FrameSetPtr preparedSet(double time, const cv::Mat &first, const cv::Mat &second) {
        // The set is never resized, so it has no tracking frames and the check can go only by the
        // two image slots.
        auto set = std::make_shared<tracker::FrameSet>();
        set->reset(time, 0, config);
        Eigen::Matrix4d toSecond = Eigen::Matrix4d::Identity();
        toSecond(0, 3) = -0.1; // a stereo pair needs a baseline
        const tracker::Extrinsics extrinsics = {Eigen::Matrix4d::Identity(), toSecond};
        auto left = test_fixtures::bitmapOf(first), right = test_fixtures::bitmapOf(second);
        tracker::ImagePair pair = imageFactory->createStereoImages(*left, *right, camera, camera, extrinsics);
        set->images[0] = std::move(pair.first);
        set->images[1] = std::move(pair.second);
        return set;
    }

    odometry::Parameters parameters;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    std::shared_ptr<const tracker::Camera> camera = test_fixtures::pinhole(80, WIDTH, HEIGHT);
    // Member initialisers run in declaration order, so parameters has to stay declared above this
    // factory.
    std::unique_ptr<tracker::Image::Factory> imageFactory = tracker::Image::Factory::build(parameters);
    const cv::Mat a = test::blockTexture(WIDTH, HEIGHT, 1), b = test::blockTexture(WIDTH, HEIGHT, 2);
    const cv::Mat c = test::blockTexture(WIDTH, HEIGHT, 3);
};

TEST_F(DuplicateFrameCheckTest, RepeatedImagesOfTrackingFrames) {
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    struct Step {
        double time;
        std::vector<cv::Mat> pictures;
        bool isNew;
        const char *why;
    };
    // The last two rows show the same pair at 1.14 and 1.21, which is 0.04 s and 0.11 s after the
    // set accepted at 1.1, one on each side of the 0.1 s limit.
    const Step steps[] = {
        {1.0, {a, b}, true, "the first set"},
        {1.0 + 1.0 / 30, {a.clone(), b.clone()}, false, "the same pictures in new buffers"},
        {1.0 + 2.0 / 30, {c, b}, false, "the second camera repeats"},
        {1.0 + 3.0 / 30, {c, a}, true, "both changed"},
        {1.14, {c, a}, false, "a repeat within 0.1 s of the last accepted set"},
        {1.21, {c, a}, true, "a repeat more than 0.1 s after the last accepted set"},
    };
    for (const Step &step : steps) {
        FrameSetPtr set = trackedSet(step.time, step.pictures);
        EXPECT_EQ(check->isNewFrame(set), step.isNew) << step.why;
        // A pyramid built for the comparison stays with its frame for the tracker to reuse.
        if (&step != &steps[0]) {
            // The first step is left out because it has no earlier set to be compared with, so no
            // pyramid is expected of it.
            EXPECT_TRUE(set->frames[0]->pyramid) << step.why;
        }
    }
}

TEST_F(DuplicateFrameCheckTest, ARepeatingStreamAdvancesAboutTenTimesASecond) {
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    std::vector<double> accepted;
    for (int k = 0; k < 60; ++k) {
        const double t = 5.0 + k / 30.0;
        if (check->isNewFrame(trackedSet(t, {a, b}))) accepted.push_back(t);
    }
    // With fewer than two accepted sets the loop below would check no interval at all.
    ASSERT_GE(accepted.size(), 2u);
    for (std::size_t i = 1; i < accepted.size(); ++i) {
        EXPECT_GT(accepted[i] - accepted[i - 1], 0.1);
        // Three frames make 0.1 s up to rounding, so a set may be accepted after three or four
        // frames. Four frames last 0.1333 s, exactly the upper bound, and the 1e-9 absorbs the
        // rounding of the subtraction.
        EXPECT_LT(accepted[i] - accepted[i - 1], 0.1 + 1.0 / 30 + 1e-9);
    }
}

TEST_F(DuplicateFrameCheckTest, ComparesOnlyWhatBothSetsHold) {
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    EXPECT_TRUE(check->isNewFrame(trackedSet(1.0, {a, b})));
    // The second frame lacks its bitmap: only the first is compared.
    EXPECT_TRUE(check->isNewFrame(trackedSet(1.04, {c, cv::Mat()})));
    // Now the earlier set is the one without a second bitmap, so the first picture decides alone,
    // and c repeats.
    EXPECT_FALSE(check->isNewFrame(trackedSet(1.08, {c, b})));
    // A set shorter than its configuration's tracking list.
    FrameSetPtr shorter = trackedSet(1.12, {c, b});
    // Shortened only here because trackedSet configures the set while it still has both frames.
    shorter->resize(1);
    EXPECT_FALSE(check->isNewFrame(shorter));
    EXPECT_TRUE(check->isNewFrame(trackedSet(1.16, {a, b})));
}

TEST_F(DuplicateFrameCheckTest, PreparedImages) {
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    EXPECT_TRUE(check->isNewFrame(preparedSet(1.0, a, b)));
    EXPECT_FALSE(check->isNewFrame(preparedSet(1.03, a, b)));
    EXPECT_FALSE(check->isNewFrame(preparedSet(1.06, c, b))) << "the second camera repeats";
    // The first camera shows a, as in the set accepted at 1.0, and only 0.09 s have passed since
    // then. The set is still new because it is measured against the one just before it, (c, b),
    // although that one was rejected.
    EXPECT_TRUE(check->isNewFrame(preparedSet(1.09, a, c)));
    // Half-empty sets on either side compare the slot both hold.
    FrameSetPtr halfEmpty = preparedSet(1.12, b, a);
    halfEmpty->images[1].reset();
    EXPECT_TRUE(check->isNewFrame(halfEmpty));
    EXPECT_FALSE(check->isNewFrame(preparedSet(1.15, b, c)));
    // The second slot repeats c from the set before, which alone does not make this set a
    // duplicate.
    FrameSetPtr secondOnly = preparedSet(1.18, a, c);
    secondOnly->images[0].reset();
    // Without a first image and without tracking frames nothing is compared.
    EXPECT_TRUE(check->isNewFrame(secondOnly));
}

TEST_F(DuplicateFrameCheckTest, PreTrackedImagesAreNeverDuplicates) {
    auto factory = tracker::Image::PreTrackedFactory::build(parameters);
    const tracker::Extrinsics extrinsics = {Eigen::Matrix4d::Identity()};
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    const std::vector<tracker::Track> tracks;
    // The three sets have the same size and the same empty track list and span only 0.067 s, so
    // the 0.1 s limit can't be what makes them new.
    for (int k = 0; k < 3; ++k) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->reset(2.0 + k / 30.0, 0, config);
        set->images[0] = factory->createImage(WIDTH, HEIGHT, tracks, camera, extrinsics);
        EXPECT_TRUE(check->isNewFrame(set)) << k;
    }
}

TEST_F(DuplicateFrameCheckTest, SetsWithoutImagesOrTrackingFramesAreNew) {
    auto check = odometry::DuplicateFrameCheck::build(parameters);
    for (int k = 0; k < 3; ++k) {
        auto set = std::make_shared<tracker::FrameSet>();
        // Without a resize there are no tracking frames, and the image slots are left unfilled.
        // These sets also span just 0.067 s.
        set->reset(3.0 + k / 30.0, 0, tracker::FrameSetConfig::build());
        EXPECT_TRUE(check->isNewFrame(set)) << k;
    }
}

} // namespace
