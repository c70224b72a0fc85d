/*
 * Checks the feature detectors against images whose corners are known exactly: single bright
 * pixels on a flat background. The fixture's detect() draws the dots, builds a new detector from
 * the fixture's `parameters` and returns the points found, so a test changes `parameters` first
 * and then calls it. Tests that need another image size, a camera index or a visualization record
 * build their detector themselves and share only image(). The death tests cover the calls that
 * must end the process.
 */
#include "tracker/feature_detector.hpp"

#include "tracker/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/parameters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

// A single bright pixel on a dark background is one corner for either detector;
// FAST rates it by its contrast, so brighter dots are stronger.
struct Dot {
    int x, y;
    std::uint8_t intensity;
};

class FeatureDetectorTest : public ::testing::Test {
protected:
    // The bitmap the detectors read, dots on a dark background.
    util::Bitmap &image(const std::vector<Dot> &dots, int width = WIDTH, int height = HEIGHT) {
        // Assigning here destroys the bitmap of the previous call, so a reference returned earlier
        // must not be used after the next call.
        bitmap = util::Bitmap::createZeroedWithDataType(width, height, 1, util::Bitmap::DataType::UINT8);
        // The contrast of a dot is its intensity minus this 20. The faintest dot in the tests, 90,
        // still stands out by 70.
        bitmap->getOpenCvMat().setTo(20);
        // OpenCV addresses pixels by row and then column, hence y before x. Dots must lie inside
        // the image.
        for (const Dot &dot : dots) bitmap->getOpenCvMat().at<std::uint8_t>(dot.y, dot.x) = dot.intensity;
        return *bitmap;
    }

    // The image has the default size, the same as the detector is built for. A test with other
    // dimensions cannot go through this helper.
    std::vector<cv::Point2f> detect(const std::vector<Dot> &dots, int minSpacing,
        const std::vector<cv::Point2f> &existing = {}, const cv::Mat *mask = nullptr) {
        auto detector = tracker::FeatureDetector::build(WIDTH, HEIGHT, parameters, mask, 0);
        // A leftover point outside the image. If detect() appended to its output instead of
        // replacing it, this point would break every comparison.
        std::vector<cv::Point2f> points = {{-5.0f, -5.0f}};
        detector->detect(image(dots), points, existing, minSpacing, nullptr);
        return points;
    }

    odometry::TrackerParameters parameters;
    std::unique_ptr<util::Bitmap> bitmap;
};

// Keeps the order of the dots, so comparing with the result also checks the order of detection.
// Coordinates this small convert to float exactly, which makes plain equality sound.
std::vector<cv::Point2f> positions(const std::vector<Dot> &dots) {
    std::vector<cv::Point2f> result;
    for (const Dot &dot : dots) result.emplace_back(static_cast<float>(dot.x), static_cast<float>(dot.y));
    return result;
}

TEST(FeatureDetectorDeathTest, OnlyTheExactNamesAreKnown) {
    // Near misses of the valid names: lower case, a trailing blank, and the empty string.
    for (const std::string name : {"fast", "FAST ", "gftt", "ORB", ""}) {
        SCOPED_TRACE(name);
        odometry::TrackerParameters parameters;
        parameters.featureDetector = name;
        // The pattern is a regular expression, and the name goes in unescaped, which works because
        // none of these names holds a special character. The closing newline pins the end of the
        // name: "FAST " must be reported with its blank.
        EXPECT_DEATH(tracker::FeatureDetector::build(WIDTH, HEIGHT, parameters, nullptr, 0),
            "^Vexolan ERROR: invalid feature detector " + name + "\n");
    }
}

TEST(FeatureDetectorDeathTest, NoDetectorDrawsItself) {
    for (const char *name : {"FAST", "GFTT"}) {
        odometry::TrackerParameters parameters;
        parameters.featureDetector = name;
        auto detector = tracker::FeatureDetector::build(WIDTH, HEIGHT, parameters, nullptr, 0);
        cv::Mat out;
        EXPECT_DEATH(detector->visualize(out), "^Vexolan ERROR: not supported\n") << name;
    }
}

TEST_F(FeatureDetectorTest, FastGivesTheStrongestFirstUpToTheTrackCount) {
    const std::vector<Dot> dots = {{100, 50, 120}, {300, 80, 250}, {500, 200, 90}, {50, 300, 200}, {400, 400, 150}};
    // By falling intensity: 250, 200, 150, 120, 90. Spacing 0 keeps distance out of the selection.
    EXPECT_EQ(detect(dots, 0), positions({dots[1], dots[3], dots[4], dots[0], dots[2]}));
    parameters.maxTracks = 2;
    // The cut has to come after the sorting. The first two dots from the top are dots[0] and
    // dots[1], but the strongest two are dots[1] and dots[3].
    EXPECT_EQ(detect(dots, 0), positions({dots[1], dots[3]}));
}

TEST_F(FeatureDetectorTest, FastKeepsTheDetectorsOrderAmongEqualCorners) {
    // Enough equal corners that an unstable sort would reorder them.
    std::vector<Dot> dots;
    // Eight rows of twelve dots make 96, listed row by row, which is the order expected back.
    for (int y = 40; y < HEIGHT - 40; y += 50) {
        for (int x = 40; x < WIDTH - 40; x += 50) dots.push_back({x, y, 200});
    }
    ASSERT_GT(dots.size(), 40u);
    EXPECT_EQ(detect(dots, 0), positions(dots));
}

TEST_F(FeatureDetectorTest, FastDropsTheWeakerOfCornersCloserThanTheSpacing) {
    // Exactly the spacing is far enough: 6 * 6 + 8 * 8 = 100 equals 10 * 10 and both stay, while 7
    // * 7 + 7 * 7 = 98 is below it and one goes.
    const struct {
        int dx, dy, spacing;
        bool bothKept;
    } cases[] = {
        {10, 0, 10, true},
        {6, 8, 10, true},
        {7, 7, 10, false}, // 9.9 pixels
        {7, 7, 0, true},
        {0, 30, 31, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " spacing " << c.spacing);
        // The weak dot comes first both in the list and from the top left of the image, so only
        // its lower contrast can make it lose.
        const Dot weak{200, 200, 150}, strong{200 + c.dx, 200 + c.dy, 250};
        const std::vector<cv::Point2f> points = detect({weak, strong}, c.spacing);
        EXPECT_EQ(points, c.bothKept ? positions({strong, weak}) : positions({strong}));
    }
}

TEST_F(FeatureDetectorTest, NoCornerNearAnExistingFeatureOrWhereTheCameraIsMasked) {
    const std::vector<Dot> dots = {{5, 20, 200}, {15, 20, 200}, {100, 100, 200}, {120, 100, 200},
        {300, 300, 200}, {400, 300, 200}};
    cv::Mat mask(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(255));
    // Blocks columns 350 to 449 and rows 250 to 349. This hides dots[5] at (400, 300), which is
    // therefore in no expected list.
    mask(cv::Rect(350, 250, 100, 100)).setTo(0);
    // Spacing 10 clears from 10 pixels before the existing point up to, but not including, 10
    // pixels after it. Around (110, 100) that is columns 100 to 119, so the dot at 100 goes and
    // the one at 120 stays.
    const struct {
        std::vector<cv::Point2f> existing;
        std::vector<Dot> expected;
    } cases[] = {
        {{}, {dots[0], dots[1], dots[2], dots[3], dots[4]}},
        // The window around (0.5, 20) starts at column 0 and stops short of column 10.
        {{{0.5f, 20.0f}}, {dots[1], dots[2], dots[3], dots[4]}},
        // On the first column, or left of it, a point clears nothing.
        {{{0.0f, 20.0f}, {-3.0f, 20.0f}}, {dots[0], dots[1], dots[2], dots[3], dots[4]}},
        {{{105.0f, 95.0f}}, {dots[0], dots[1], dots[3], dots[4]}},
        {{{110.0f, 100.0f}}, {dots[0], dots[1], dots[3], dots[4]}},
    };
    for (const char *name : {"FAST", "GFTT"}) {
        parameters.featureDetector = name;
        // Keeps the spacing and GFTT's minimum distance out of the way.
        parameters.gfttMinDistance = 1.0;
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << name << " " << c.existing.size() << " existing");
            std::vector<cv::Point2f> points = detect(dots, 10, c.existing, &mask);
            // Only the set of corners matters here, not its order. Sorting by row and then column
            // gives the order in which `dots` is written.
            std::sort(points.begin(), points.end(), [](const cv::Point2f &a, const cv::Point2f &b) {
                return a.y < b.y || (a.y == b.y && a.x < b.x);
            });
            EXPECT_EQ(points, positions(c.expected));
        }
    }
}

TEST_F(FeatureDetectorTest, GfttMinimumDistanceScalesWithTheShorterSide) {
    parameters.featureDetector = "GFTT";
    // Each size has one distance just below the scaled minimum and, but for the upright image, one
    // just above. At 1280x720 the factor is 720 / 720, so the limit is the full 50 pixels.
    const struct {
        int width, height, distance;
        std::size_t count;
    } cases[] = {
        {640, 480, 33, 1}, // 480 / 720 * 50 = 33.3 pixels
        {640, 480, 34, 2},
        {480, 640, 33, 1},
        {1280, 720, 49, 1},
        {1280, 720, 51, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.distance);
        auto detector = tracker::FeatureDetector::build(c.width, c.height, parameters, nullptr, 0);
        std::vector<cv::Point2f> points;
        // The spacing argument reaches GFTT only through the mask around existing points.
        detector->detect(image({{200, 200, 200}, {200 + c.distance, 200, 200}}, c.width, c.height), points, {}, 100,
            nullptr);
        // The spacing of 100 exceeds all the distances in the table, so a count of 2 also shows
        // that it does not thin GFTT's own corners.
        EXPECT_EQ(points.size(), c.count);
    }
}

TEST_F(FeatureDetectorTest, ExportsEachDetectionsMaskIntoItsCamerasEntry) {
    const std::vector<Dot> dots = {{100, 100, 200}, {300, 300, 200}};
    const std::vector<cv::Point2f> existing = {{300.0f, 300.0f}};
    cv::Mat cameraMask(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(255));
    cameraMask(cv::Rect(0, 0, 50, 50)).setTo(0);
    // A cv::Mat copy shares its pixels, so without clone() the next line would also change the
    // mask given to the detector.
    cv::Mat expected = cameraMask.clone();
    // Ranges exclude their end: rows and columns 290 to 309, the square of spacing 10 around the
    // existing point. It covers dots[1], which leaves dots[0] as the only corner.
    expected(cv::Range(290, 310), cv::Range(290, 310)).setTo(0);
    for (const char *name : {"FAST", "GFTT"}) {
        SCOPED_TRACE(name);
        parameters.featureDetector = name;
        for (bool exportMask : {false, true}) {
            parameters.detectionMasks = exportMask;
            // The last argument, camera index 1, selects the entry of regionMasks that is filled.
            // Entry 0 must stay empty.
            auto detector = tracker::FeatureDetector::build(WIDTH, HEIGHT, parameters, &cameraMask, 1);
            odometry::FrameVisualization visualization;
            visualization.regionMasks.resize(2);
            std::vector<cv::Point2f> points;
            detector->detect(image(dots), points, existing, 10, &visualization);
            EXPECT_EQ(points, positions({dots[0]}));
            EXPECT_TRUE(visualization.regionMasks[0].empty());
            if (!exportMask) {
                EXPECT_TRUE(visualization.regionMasks[1].empty());
                continue;
            }
            // The sizes must agree before cv::norm may compare the two masks. NORM_INF gives the
            // largest pixel difference, so 0 means they are identical.
            ASSERT_EQ(visualization.regionMasks[1].size(), expected.size());
            EXPECT_EQ(cv::norm(visualization.regionMasks[1], expected, cv::NORM_INF), 0.0);

            // A record without this camera's entry is refused before anything is detected.
            visualization.regionMasks.resize(1);
            // A stale point, so that the empty list checked below shows the output was cleared
            // although detect() threw.
            points = {{-1.0f, -1.0f}};
            try {
                detector->detect(image(dots), points, existing, 10, &visualization);
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range &error) {
                EXPECT_STREQ(error.what(), "invalid vector subscript");
            }
            EXPECT_TRUE(points.empty());
            // Without a record nothing is exported and nothing fails.
            detector->detect(image(dots), points, existing, 10, nullptr);
            EXPECT_EQ(points, positions({dots[0]}));
        }
    }
}

} // namespace
