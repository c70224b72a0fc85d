/*
 * Checks images whose features arrive ready-made as tracks with ids instead of being found in
 * pixels. Tracking between two such images goes from a pixel to the id recorded for it and on to
 * that id's pixel in the target. The second image of a pair instead leads from first-camera pixels
 * to second-camera ones, through a table or through depth. Detection hands out what tracking has
 * not claimed, so the order of the two calls matters. Points without a match keep their place and
 * are marked NOT_OBSERVED.
 */
#include "tracker/image.hpp"

#include "frame_fixtures.hpp"
#include "tracker/camera.hpp"
#include "tracker/float_hash.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using test_fixtures::pinhole;
using tracker::TrackStatus;

constexpr int WIDTH = 160;
constexpr int HEIGHT = 120;
constexpr TrackStatus OBSERVED = TrackStatus::OBSERVED;
constexpr TrackStatus NOT_OBSERVED = TrackStatus::NOT_OBSERVED;

// Sets only the id and the pixels in both cameras; the second pixel is (-1, -1) unless a test
// gives one.
tracker::Track track(int id, float x, float y, float secondX = -1, float secondY = -1) {
    tracker::Track t;
    t.id = id;
    t.point[0] = {x, y};
    t.point[1] = {secondX, secondY};
    return t;
}

class PreTrackedImageTest : public ::testing::Test {
protected:
    std::unique_ptr<tracker::Image> image(const std::vector<tracker::Track> &tracks) {
        return factory->createImage(WIDTH, HEIGHT, tracks, camera, extrinsics);
    }

    odometry::Parameters parameters;
    // Focal length 100 with the centre at (80, 60), the middle of the image; the depth test's
    // arithmetic uses these numbers.
    std::shared_ptr<const tracker::Camera> camera = pinhole(100, 80, 60, WIDTH, HEIGHT);
    // Passed along when an image is created, so a test that needs a second transform has to
    // replace it before that.
    tracker::Extrinsics extrinsics = {Eigen::Matrix4d::Identity()};
    // Images point at their factory's shared data: it outlives them.
    std::unique_ptr<tracker::Image::PreTrackedFactory> factory = tracker::Image::PreTrackedFactory::build(parameters);
};

TEST_F(PreTrackedImageTest, TrackingMatchesIdsAndDetectionHandsOutTheRest) {
    auto previous = image({track(4, 10, 10), track(7, 20, 20), track(9, 30, 30)});
    // Listed in another order than in the previous image, so matching by list position would fail.
    // Id 12 is new.
    auto current = image({track(9, 31, 32), track(4, 11, 12), track(7, 21, 22), track(12, 50, 50)});
    EXPECT_TRUE(current->isPreTracked());
    EXPECT_FALSE(current->allowsEpipolarCheck());

    std::vector<cv::Point2f> points;
    std::vector<TrackStatus> statuses;
    // A point the previous image never produced, one whose id the current image
    // lacks, and two tracked features.
    auto older = image({track(5, 40, 40)});
    current->trackFrom(*older, {{40, 40}}, points, statuses, false, 0);
    EXPECT_EQ(points, std::vector<cv::Point2f>({{40, 40}}));
    EXPECT_EQ(statuses, std::vector<TrackStatus>({NOT_OBSERVED}));
    // (10, 10) belongs to id 4, now at (11, 12), and (20, 20) to id 7, now at (21, 22). (15, 15)
    // belongs to no track. Id 9 is not asked for and so stays available to detection.
    current->trackFrom(*previous, {{10, 10}, {15, 15}, {20, 20}}, points, statuses, false, 0);
    EXPECT_EQ(points, std::vector<cv::Point2f>({{11, 12}, {15, 15}, {21, 22}}));
    EXPECT_EQ(statuses, std::vector<TrackStatus>({OBSERVED, NOT_OBSERVED, OBSERVED}));

    // The stale entry must be gone afterwards, as the exact comparison below shows.
    std::vector<cv::Point2f> detected = {{-1, -1}};
    current->detectFeatures({}, 10, detected, nullptr);
    // Detection shuffles its output, so the points are sorted by x before they are compared.
    std::sort(detected.begin(), detected.end(), [](const cv::Point2f &a, const cv::Point2f &b) { return a.x < b.x; });
    EXPECT_EQ(detected, std::vector<cv::Point2f>({{31, 32}, {50, 50}}));
}

TEST_F(PreTrackedImageTest, DetectionOrderIsASeededModuloShuffle) {
    const std::vector<tracker::Track> tracks = {track(1, 1, 1), track(2, 2, 2), track(3, 3, 3), track(4, 4, 4)};
    std::vector<cv::Point2f> detected;
    image(tracks)->detectFeatures({}, 0, detected, nullptr);
    // With seed 0: ids a < b < c < d come out as [c, b, d, a].
    EXPECT_EQ(detected, std::vector<cv::Point2f>({{3, 3}, {2, 2}, {4, 4}, {1, 1}}));
    std::vector<cv::Point2f> again;
    image(tracks)->detectFeatures({}, 0, again, nullptr);
    EXPECT_EQ(again, detected) << "repeatable for a seed";
}

TEST_F(PreTrackedImageTest, RepeatedIdsAndSignedZerosShareTheirKeys) {
    // Id 6 twice: one remaining feature at the later pixel, both pixels lead to it.
    auto previous = image({track(6, 5, 5), track(6, -0.0f, 8), track(3, 9, 9)});
    auto current = image({track(6, 7, 7), track(3, 9.5f, 9)});
    std::vector<cv::Point2f> detected;
    previous->detectFeatures({}, 0, detected, nullptr);
    ASSERT_EQ(detected.size(), 2u);
    // The later entry for id 6 replaced the earlier one for detection. cv::Point2f compares by
    // value, so the sign of the zero has no influence on these counts.
    EXPECT_EQ(std::count(detected.begin(), detected.end(), cv::Point2f(-0.0f, 8)), 1);
    EXPECT_EQ(std::count(detected.begin(), detected.end(), cv::Point2f(5, 5)), 0);

    std::vector<cv::Point2f> points;
    std::vector<TrackStatus> statuses;
    // Asks with a positive zero for a pixel recorded with a negative one. Both pixels of id 6 lead
    // to its single place in the current image.
    current->trackFrom(*previous, {{5, 5}, {0.0f, 8}}, points, statuses, false, 0);
    EXPECT_EQ(points, std::vector<cv::Point2f>({{7, 7}, {7, 7}}));
    EXPECT_EQ(statuses, std::vector<TrackStatus>({OBSERVED, OBSERVED}));

    const tracker::FloatHash<2> hash;
    // The two zeros compare equal but differ in their bits. Equal keys must hash alike, or a hash
    // table would miss the entry.
    EXPECT_EQ(hash({-0.0f, 8.0f}), hash({0.0f, 8.0f}));
    EXPECT_EQ(hash({8.0f, -0.0f}), hash({8.0f, 0.0f}));
    EXPECT_NE(hash({1.0f, 2.0f}), hash({2.0f, 1.0f}));
    // 2.0000002f is the next float above 2, so even the smallest step changes the hash.
    EXPECT_NE(hash({1.0f, 2.0f}), hash({1.0f, 2.0000002f}));
}

TEST_F(PreTrackedImageTest, ImagesWithoutPixelsShowTheFirstCallsBlankPicture) {
    auto first = image({});
    // Asks for 320 x 240 but still gets 160 x 120: the blank picture is made once and shared by
    // the later images.
    auto later = factory->createImage(2 * WIDTH, 2 * HEIGHT, {}, camera, extrinsics);
    for (tracker::Image *i : {first.get(), later.get()}) {
        EXPECT_EQ(i->width, WIDTH);
        EXPECT_EQ(i->height, HEIGHT);
        EXPECT_FALSE(i->hasOwnPixels());
        EXPECT_FALSE(i->getSharedBitmap());
        ASSERT_EQ(i->getMat().size(), cv::Size(WIDTH, HEIGHT));
        EXPECT_EQ(cv::countNonZero(i->getMat()), 0);
        EXPECT_EQ(i->getBitmapPointer()->getData(), i->getMat().data);
        // On the first pass the image is compared with itself and must still count as different.
        EXPECT_TRUE(i->differsFrom(*first)) << "never a duplicate";
    }
}

TEST_F(PreTrackedImageTest, StereoImagesGiveTheSecondPixelsOfTheGivenFeatures) {
    auto second = pinhole(90, 80, 60, WIDTH, HEIGHT);
    const std::vector<tracker::Track> tracks = {track(1, 10, 10, 5, 10), track(2, 30, 30, 24, 30)};
    auto bare = factory->createStereoImages(WIDTH, HEIGHT, tracks, camera, second, nullptr, nullptr, extrinsics);
    EXPECT_EQ(bare.first->getCamera(), camera);
    EXPECT_EQ(bare.second->getCamera(), second);
    EXPECT_FALSE(bare.first->hasOwnPixels());
    EXPECT_FALSE(bare.second->hasOwnPixels());

    std::vector<cv::Point2f> points;
    std::vector<TrackStatus> statuses;
    // The lookup is exact: (11, 10) lies one pixel from a known feature and is still not matched.
    // The answers follow the order of the queries, not of the tracks.
    bare.second->trackFrom(*bare.first, {{30, 30}, {10, 10}, {11, 10}}, points, statuses, false, 0);
    EXPECT_EQ(points, std::vector<cv::Point2f>({{24, 30}, {5, 10}, {11, 10}}));
    EXPECT_EQ(statuses, std::vector<TrackStatus>({OBSERVED, OBSERVED, NOT_OBSERVED}));

    // Colour pixels are turned grey; the tables outlive the primary.
    cv::Mat rgb(HEIGHT, WIDTH, CV_8UC3, cv::Scalar(30, 60, 90));
    auto left = util::Bitmap::createLike(rgb);
    rgb.copyTo(left->getOpenCvMat());
    auto pair = factory->createStereoImages(WIDTH, HEIGHT, tracks, camera, second, left.get(), nullptr, extrinsics);
    EXPECT_TRUE(pair.first->hasOwnPixels());
    EXPECT_FALSE(pair.second->hasOwnPixels());
    ASSERT_EQ(pair.first->getMat().type(), CV_8UC1);
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    EXPECT_EQ(cv::norm(pair.first->getMat(), grey, cv::NORM_INF), 0.0);
    auto primary = std::move(pair.first);
    auto empty = image({});
    // With the first image gone and an image without tracks passed as the source, the answer can
    // only come from what the second image holds on to.
    primary.reset();
    pair.second->trackFrom(*empty, {{10, 10}}, points, statuses, false, 0);
    EXPECT_EQ(points, std::vector<cv::Point2f>({{5, 10}}));
}

TEST_F(PreTrackedImageTest, DepthImagesCarryFeaturesThroughAPrivateDepthCopy) {
    // The depth camera is 10 cm to the right; a wall 2 m away.
    Eigen::Matrix4d imuToDepth = Eigen::Matrix4d::Identity();
    // A point at x = 0 in the colour camera has x = -0.1 in the depth camera, which therefore sits
    // 0.1 to the right.
    imuToDepth(0, 3) = -0.1;
    extrinsics = {Eigen::Matrix4d::Identity(), imuToDepth};
    auto depthCamera = pinhole(100, 80, 60, WIDTH, HEIGHT);
    auto depth = test_fixtures::depthBitmap(WIDTH, HEIGHT);
    // With the scale of 0.001 passed below, 2000 means 2 metres.
    depth->getOpenCvMat().setTo(2000);
    auto pair = factory->createDepthImages(WIDTH, HEIGHT, {track(1, 80, 60)}, camera, depthCamera, depth.get(),
        0.001, false, extrinsics);
    // Wipes the caller's bitmap after creation. If the image still read from it, the depth would
    // be 0 and the projection below would fail.
    depth->getOpenCvMat().setTo(0);
    ASSERT_TRUE(pair.first->hasDisparity());
    EXPECT_NE(pair.first->getSharedDepthBitmap(), depth);
    EXPECT_EQ(pair.first->getDepthScale(), 0.001);
    EXPECT_EQ(pair.first->getDepthCamera(), depthCamera);
    EXPECT_EQ(pair.second->getCamera(), depthCamera);
    EXPECT_FALSE(pair.second->hasDisparity());

    std::vector<cv::Point2f> points;
    std::vector<TrackStatus> statuses;
    // The wall point on the optical axis lands 100 * 0.1 / 2 = 5 pixels left in the depth camera.
    pair.second->trackFrom(*pair.first, {{80, 60}}, points, statuses, false, 0);
    // Stops the test here on a mismatch, because the next lines read points[0].
    ASSERT_EQ(statuses, std::vector<TrackStatus>({OBSERVED}));
    EXPECT_NEAR(points[0].x, 75, 1e-3);
    EXPECT_NEAR(points[0].y, 60, 1e-3);
    // Without a depth source to read, points keep their place.
    auto bare = factory->createImage(WIDTH, HEIGHT, {}, camera, extrinsics);
    pair.second->trackFrom(*bare, {{80, 60}}, points, statuses, false, 0);
    EXPECT_EQ(points, std::vector<cv::Point2f>({{80, 60}}));
    EXPECT_EQ(statuses, std::vector<TrackStatus>({NOT_OBSERVED}));
}

TEST_F(PreTrackedImageTest, ColourDepthImagesHoldBothCamerasPixels) {
    cv::Mat colour(HEIGHT, WIDTH, CV_8UC3, cv::Scalar(200, 100, 50));
    auto colourBitmap = util::Bitmap::createLike(colour);
    colour.copyTo(colourBitmap->getOpenCvMat());
    auto secondBitmap = test_fixtures::greyBitmap(WIDTH, HEIGHT, 77);
    auto depth = test_fixtures::depthBitmap(WIDTH, HEIGHT);
    // No tracks and no depth camera are given, so this checks only the pixels and the choice of
    // camera.
    auto pair = factory->createColorDepthImages(WIDTH, HEIGHT, {}, camera, nullptr, depth.get(),
        colourBitmap.get(), secondBitmap.get(), 0.001, true, extrinsics);
    EXPECT_TRUE(pair.first->hasOwnPixels());
    EXPECT_EQ(pair.first->getMat().type(), CV_8UC1);
    EXPECT_TRUE(pair.second->hasOwnPixels());
    EXPECT_EQ(pair.second->getMat().at<std::uint8_t>(5, 5), 77);
    EXPECT_EQ(pair.second->getCamera(), camera) << "without a depth camera the colour camera stands in";
}

TEST_F(PreTrackedImageTest, ImagesOfOtherKindsAreNotRead) {
    auto current = image({track(1, 10, 10)});
    auto plainFactory = tracker::Image::Factory::build(parameters);
    auto pixels = test_fixtures::greyBitmap(WIDTH, HEIGHT, 3);
    auto plain = plainFactory->createImage(*pixels, camera, 0, extrinsics);
    std::vector<cv::Point2f> points;
    std::vector<TrackStatus> statuses;
    // The point coincides with a track in the current image, yet it stays unmatched: the source
    // has pixels but no ids to look up.
    current->trackFrom(*plain, {{10, 10}}, points, statuses, false, 0);
    EXPECT_EQ(points, std::vector<cv::Point2f>({{10, 10}}));
    EXPECT_EQ(statuses, std::vector<TrackStatus>({NOT_OBSERVED}));
}

using PreTrackedImageDeathTest = PreTrackedImageTest;

// GoogleTest runs suites whose name ends in DeathTest before the others, which is why the fixture
// gets a second name.
TEST_F(PreTrackedImageDeathTest, SecondImagesDetectNothingAndNoImageDrawsItself) {
    auto stereo = factory->createStereoImages(WIDTH, HEIGHT, {}, camera, camera, nullptr, nullptr, extrinsics);
    auto depth = factory->createDepthImages(WIDTH, HEIGHT, {}, camera, camera, nullptr, 1.0, true, extrinsics);
    std::vector<cv::Point2f> detected;
    // The call runs in a child process, so its abort does not end the test program. The pattern is
    // anchored, so the message must come first in the error output.
    EXPECT_DEATH(stereo.second->detectFeatures({}, 0, detected, nullptr), "^Vexolan ERROR: x:138\n");
    EXPECT_DEATH(depth.second->detectFeatures({}, 0, detected, nullptr), "^Vexolan ERROR: x:138\n");
    cv::Mat picture;
    // Uses the first image of the pair: drawing is refused even for the one that can detect.
    EXPECT_DEATH(stereo.first->getDebugImage(picture, tracker::Image::DEBUG_PYRAMID), "^Vexolan ERROR: x:88\n");
}

} // namespace
