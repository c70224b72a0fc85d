/*
 * Tests the ORB front end from the image pyramid through corner detection and description to
 * matching. Synthetic images with fixed seeds feed the detector tests, while the distance and
 * matching tests set descriptor bits by hand so that each expected distance can be counted. The
 * fixture shares one set of parameters and one Descriptors object within a test; detectors are
 * created from it for a fixed image size.
 */
#include "slam/orb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "slam/map.hpp"
#include "slam/orb_pattern.hpp"
#include "util/parameters.hpp"

namespace {

// Smooth random blobs: plenty of corners at every pyramid level.
cv::Mat texturedImage(int width, int height, int seed) {
    // Noise at an eighth of the size, enlarged with cubic interpolation, gives blobs about 8
    // pixels wide that survive downscaling. The seed makes the image repeatable.
    cv::RNG rng(seed);
    cv::Mat coarse(height / 8, width / 8, CV_8UC1);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    cv::resize(coarse, image, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(image, image, cv::Size(3, 3), 1.0);
    return image;
}

// hammingDistance takes 64-bit words and their count, so the 32 bytes become 4 words; memcpy
// avoids alignment and aliasing trouble. When called inside an expression, the returned vector
// lives only until that full expression ends, so its data pointer must not be kept.
std::vector<std::uint64_t> words(const std::array<std::uint8_t, 32> &descriptor) {
    std::vector<std::uint64_t> out(4);
    std::memcpy(out.data(), descriptor.data(), 32);
    return out;
}

// The parameters must be declared before descriptors: members are initialised in declaration
// order, and the constructor passes slam to build.
struct OrbFixture : ::testing::Test {
    OrbFixture() : descriptors(slam::Descriptors::build(slam)) {}

    odometry::SlamParameters slam;
    odometry::TrackerParameters tracker;
    std::unique_ptr<slam::Descriptors> descriptors;
};

TEST_F(OrbFixture, PyramidLevelsBudgetsAndSpacingsOfA640By400Camera) {
    auto pyramid = slam::ImagePyramid::build(640, 400, slam);
    // Each size is the full size divided by 1.2 to the power of the level, rounded to nearest:
    // level 2 is 640 / 1.44 = 444.4 and 400 / 1.44 = 277.8, hence 444 x 278.
    const std::vector<cv::Size> sizes = {{640, 400}, {533, 333}, {444, 278}, {370, 231}, {309, 193}, {257, 161},
        {214, 134}, {179, 112}};
    // The numbers follow each level's share of the total pixel area, rounded down, with the
    // remainder going to level 0. The areas sum to 792129, so level 3 gets 500 * 85470 / 792129 =
    // 53.9, hence 53; levels 1 to 7 take 335 and level 0 the other 165.
    const std::vector<int> budgets = {165, 112, 77, 53, 37, 26, 18, 12};
    const std::vector<int> spacings = {9, 8, 6, 5, 4, 4, 3, 3};
    ASSERT_EQ(pyramid->size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(pyramid->level(i).size(), sizes[i]) << "level " << i;
        EXPECT_EQ(slam::orbLevelSpacing(pyramid->level(i).rows, slam.orbReserved), spacings[i]) << "level " << i;
    }
    EXPECT_EQ(slam::orbLevelBudgets(slam.orbFeatures, *pyramid), budgets);
    EXPECT_THROW(pyramid->level(8), std::out_of_range);
}

TEST_F(OrbFixture, BudgetsAlwaysAddUpToTheFeatureCount) {
    // Sizes that do not divide evenly make rounding losses likely, and these must not change the
    // total.
    for (const cv::Size size : {cv::Size(752, 480), cv::Size(1280, 720), cv::Size(333, 211)}) {
        auto pyramid = slam::ImagePyramid::build(size.width, size.height, slam);
        const std::vector<int> budgets = slam::orbLevelBudgets(500, *pyramid);
        int sum = 0;
        for (int b : budgets) sum += b;
        EXPECT_EQ(sum, 500) << size;
    }
}

// The levels are 64x40, 53x33 and 44x28, all anchored at the top left, so the last pixel of level
// 1 is not covered by level 2.
TEST_F(OrbFixture, PyramidVisualizationDrawsSmallerLevelsOverTheCorner) {
    auto pyramid = slam::ImagePyramid::build(64, 40, slam);
    pyramid->setImage(texturedImage(64, 40, 3));
    cv::Mat out;
    pyramid->visualize(out);
    ASSERT_EQ(out.size(), cv::Size(64, 40));
    const cv::Mat &level1 = pyramid->level(1);
    // Inside level 1 but outside level 2: level 1's pixel.
    EXPECT_EQ(out.at<std::uint8_t>(level1.rows - 1, level1.cols - 1), level1.at<std::uint8_t>(level1.rows - 1, level1.cols - 1));
    // Outside level 1: level 0's pixel.
    EXPECT_EQ(out.at<std::uint8_t>(39, 63), pyramid->level(0).at<std::uint8_t>(39, 63));
}

// The table holds 256 pairs of points, four numbers each, so the last pair starts at 1020.
// Checking both ends reveals a missing or extra entry that shifts the rest.
TEST(OrbPatternTest, FirstAndLastPairs) {
    EXPECT_EQ(std::vector<int>(slam::orbPattern31, slam::orbPattern31 + 4), (std::vector<int>{8, -3, 9, 5}));
    EXPECT_EQ(std::vector<int>(slam::orbPattern31 + 1020, slam::orbPattern31 + 1024), (std::vector<int>{-1, -6, 0, -11}));
}

TEST_F(OrbFixture, HammingDistanceCountsDifferingBits) {
    std::array<std::uint8_t, 32> a;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(37 * i + 11);
    std::array<std::uint8_t, 32> complement;
    for (std::size_t i = 0; i < a.size(); ++i) complement[i] = static_cast<std::uint8_t>(~a[i]);
    std::array<std::uint8_t, 32> oneBit = a;
    // Byte 31 belongs to the fourth word, so comparing only 3 words must miss this bit and give 0.
    oneBit[31] ^= 0x80;
    EXPECT_EQ(descriptors->hammingDistance(words(a).data(), words(a).data(), 4), 0.0f);
    EXPECT_EQ(descriptors->hammingDistance(words(a).data(), words(complement).data(), 4), 256.0f);
    EXPECT_EQ(descriptors->hammingDistance(words(a).data(), words(oneBit).data(), 4), 1.0f);
    EXPECT_EQ(descriptors->hammingDistance(words(a).data(), words(oneBit).data(), 3), 0.0f);
    EXPECT_FLOAT_EQ(descriptors->scaleTolerance(), 2.4f);
    EXPECT_EQ(descriptors->maxViewingAngle(), 60.0f);
}

// A single bright pixel on black is a FAST corner exactly there.
TEST_F(OrbFixture, CornersNeedNineteenPixelsFromEveryBorder) {
    struct Case {
        int x, y;
        bool kept;
    };
    // The far limits mirror the near ones: 640 - 1 - 19 = 620 and 400 - 1 - 19 = 380 are the last
    // accepted coordinates.
    const Case cases[] = {{19, 100, true}, {18, 100, false}, {100, 19, true}, {100, 18, false}, {620, 100, true},
        {621, 100, false}, {100, 380, true}, {100, 381, false}};
    auto detector = descriptors->createDetector(640, 400, tracker);
    for (const Case &c : cases) {
        cv::Mat image(400, 640, CV_8UC1, cv::Scalar(0));
        image.at<std::uint8_t>(c.y, c.x) = 255;
        std::vector<slam::MultiLevelKeyPoint> keyPoints;
        EXPECT_EQ(detector->detect(image, keyPoints), 8u);
        // Coarser levels may also respond to the bright pixel, so only a level 0 detection at the
        // exact position counts.
        const bool found = std::any_of(keyPoints.begin(), keyPoints.end(), [&](const slam::MultiLevelKeyPoint &k) {
            return k.levels[0].level == 0 && k.x == c.x && k.y == c.y;
        });
        EXPECT_EQ(found, c.kept) << c.x << ", " << c.y;
        for (const auto &k : keyPoints) {
            EXPECT_GE(k.x, 19.0f);
            EXPECT_GE(k.y, 19.0f);
        }
    }
}

TEST_F(OrbFixture, DetectionFillsEveryLevelWithinItsBudget) {
    auto detector = descriptors->createDetector(640, 400, tracker);
    std::vector<slam::MultiLevelKeyPoint> keyPoints;
    detector->detect(texturedImage(640, 400, 1), keyPoints);
    auto pyramid = slam::ImagePyramid::build(640, 400, slam);
    const std::vector<int> budgets = slam::orbLevelBudgets(500, *pyramid);
    std::vector<int> counts(8, 0);
    int previousLevel = 0;
    for (const auto &k : keyPoints) {
        ASSERT_EQ(k.levels.size(), 1u);
        const int level = k.levels[0].level;
        // Key points must come out grouped by level, finest first; the levels may repeat but never
        // go back.
        EXPECT_GE(level, previousLevel);
        previousLevel = level;
        ++counts[level];
        EXPECT_GE(k.levels[0].angle, 0.0f);
        EXPECT_LT(k.levels[0].angle, 360.0f);
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_GT(counts[i], 0) << "level " << i;
        EXPECT_LE(counts[i], budgets[i]) << "level " << i;
    }
}

TEST_F(OrbFixture, MergeRadiusJoinsDetectionsOfOnePlace) {
    // Set after the fixture has built descriptors but before the detector is created, so the test
    // relies on the change still taking effect. With the default, the detection test above expects
    // exactly one level per key point.
    slam.orbMinDistance = 4;
    auto detector = descriptors->createDetector(640, 400, tracker);
    std::vector<slam::MultiLevelKeyPoint> keyPoints;
    detector->detect(texturedImage(640, 400, 1), keyPoints);
    std::size_t multiLevel = 0;
    for (const auto &k : keyPoints) {
        if (k.levels.size() > 1) {
            ++multiLevel;
            // A merged key point must span different levels, not hold two detections of the same
            // one.
            EXPECT_NE(k.levels[0].level, k.levels.back().level);
        }
    }
    EXPECT_GT(multiLevel, 0u);
}

// Descriptors are steered by the orientation, so a turned image gives the same bits.
TEST_F(OrbFixture, DescriptorsSurviveARotation) {
    const cv::Mat image = texturedImage(640, 400, 7);
    const cv::Point2f centre(319.5f, 199.5f);
    // warpAffine inverts this matrix itself when sampling, so the same matrix maps a point of the
    // original image to its place in the turned one.
    const cv::Mat rotation = cv::getRotationMatrix2D(centre, 30.0, 1.0);
    cv::Mat turned;
    cv::warpAffine(image, turned, rotation, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    auto detector = descriptors->createDetector(640, 400, tracker);
    std::vector<slam::MultiLevelKeyPoint> before, after;
    detector->detect(image, before);
    detector->detect(turned, after);
    int corresponding = 0;
    int matched = 0;
    for (const auto &k : before) {
        if (k.levels[0].level != 0) continue;
        const double x = rotation.at<double>(0, 0) * k.x + rotation.at<double>(0, 1) * k.y + rotation.at<double>(0, 2);
        // The circle stays 39.5 pixels inside the nearest border, as the centre is 199.5 pixels
        // from the top. Being centred on the rotation, it covers the same content in both images.
        const double y = rotation.at<double>(1, 0) * k.x + rotation.at<double>(1, 1) * k.y + rotation.at<double>(1, 2);
        // Only corners well inside the turned image, away from the reflected border.
        if (std::hypot(x - centre.x, y - centre.y) > 160) continue;
        for (const auto &m : after) {
            if (m.levels[0].level != 0 || std::hypot(m.x - x, m.y - y) > 1.5) continue;
            ++corresponding;
            const float d =
                descriptors->hammingDistance(words(k.levels[0].descriptor).data(), words(m.levels[0].descriptor).data(), 4);
            if (d <= 51) ++matched;
            // The first detection within 1.5 pixels is taken, even if another is nearer, so each
            // original corner counts at most once.
            break;
        }
    }
    // Without a minimum number of pairs, the ratio below would pass with nothing compared.
    ASSERT_GE(corresponding, 20);
    EXPECT_GE(2 * matched, corresponding) << matched << " of " << corresponding;
}

TEST_F(OrbFixture, MatchFindsTheNearestOwnerOfEachSecondDescriptor) {
    auto keyPoint = [](std::vector<std::uint8_t> firstBytes) {
        slam::MultiLevelKeyPoint k;
        for (std::uint8_t b : firstBytes) {
            slam::MultiLevelKeyPoint::Level level;
            // Only the first byte differs between these descriptors, so distances can be counted
            // by hand: 0xfe is 1 bit from 0xff but 4 bits from 0x1f.
            level.descriptor[0] = b;
            k.levels.push_back(level);
        }
        return k;
    };
    // Owner 1 holds two descriptors; 0x0f is equally near 0x07 (owner 0) and 0x1f (owner 1).
    const std::vector<slam::MultiLevelKeyPoint> first = {keyPoint({0x07}), keyPoint({0xff, 0x1f})};
    const std::vector<slam::MultiLevelKeyPoint> second = {keyPoint({0x0f}), keyPoint({0xfe})};
    std::vector<cv::DMatch> out;
    descriptors->match(first, second, out);
    ASSERT_EQ(out.size(), 2u);
    // The tie at distance 1 goes to the owner that comes first.
    EXPECT_EQ(out[0].queryIdx, 0);
    EXPECT_EQ(out[0].trainIdx, 0);
    EXPECT_EQ(out[0].distance, 1.0f);
    EXPECT_EQ(out[0].imgIdx, -1);
    EXPECT_EQ(out[1].queryIdx, 1);
    EXPECT_EQ(out[1].trainIdx, 1);
    EXPECT_EQ(out[1].distance, 1.0f);
    // The vector still holds two matches here, so this also checks that empty input clears earlier
    // results.
    descriptors->match({}, second, out);
    EXPECT_TRUE(out.empty());
    descriptors->match(first, {}, out);
    EXPECT_TRUE(out.empty());
}

TEST_F(OrbFixture, MatchMapPointsAcceptsTheThresholdItself) {
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    auto descriptorWithBits = [](int bits) {
        slam::DescriptorObservationImpl<32> d;
        for (int i = 0; i < bits; ++i) d.descriptor[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        return d;
    };
    map->addMapPoint(1);
    // Key frame 1 sees point 1, whose descriptor has no bits set, so the distance to any other
    // descriptor is its number of set bits.
    map->addDescriptor(1, descriptorWithBits(0), 32);
    map->addObservation(1, 1);
    map->addMapPoint(2);
    map->addDescriptor(2, descriptorWithBits(64), 32);
    map->addDescriptor(2, descriptorWithBits(48), 32);
    map->addMapPoint(3);  // no descriptors
    std::vector<cv::DMatch> out;
    // 0.1875 of 256 bits is exactly 48.
    descriptors->matchMapPoints(*map, map->keyFrame(1, false), {3, 2}, out, 0.1875f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].queryIdx, 1);
    // The closer of point 2's descriptors wins, 48 bits rather than 64. The value 2 is the map
    // point's id, as its position in the list {3, 2} would be 1.
    EXPECT_EQ(out[0].trainIdx, 2);
    EXPECT_EQ(out[0].distance, 48.0f);
    // 0.18 * 256 = 46.08, just below the best distance of 48.
    descriptors->matchMapPoints(*map, map->keyFrame(1, false), {3, 2}, out, 0.18f);
    EXPECT_TRUE(out.empty());
    // Even the widest threshold gives no match for a point without descriptors.
    descriptors->matchMapPoints(*map, map->keyFrame(1, false), {3}, out, 1.0f);
    EXPECT_TRUE(out.empty());
}

TEST(OrbDeathTest, PyramidWithoutLevelsIsFatalWithOrbOn) {
    odometry::SlamParameters slam;
    slam.orbPyramidLevels = 0;
    EXPECT_DEATH(slam::Descriptors::build(slam), "Vexolan ERROR: orbPyramidLevels");
    // Restored so that the next check can only fail on the scale factor.
    slam.orbPyramidLevels = 8;
    slam.orbScaleFactor = 0;
    EXPECT_DEATH(slam::Descriptors::build(slam), "Vexolan ERROR: orbScaleFactor");
    // The scale factor is still 0 here: with no features requested, ORB is off and the invalid
    // value must be tolerated.
    slam.orbFeatures = 0;
    EXPECT_NE(slam::Descriptors::build(slam), nullptr);
}

} // namespace
