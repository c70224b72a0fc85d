/*
 * Tests the search that projects candidate map points into a key frame and pairs them with nearby
 * key points by descriptor distance. The fixture keeps pixels, groups and descriptors in parallel
 * lists that search() joins into key points just before each call. Descriptors are built with a
 * chosen number of set bits, so the expected distance of a pair can be read off the test. In a
 * returned match, queryIdx is the position in the key point list and trainIdx is the map point's
 * id.
 */
#include "slam/reprojection_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "slam/map.hpp"
#include "test/tracker/frame_fixtures.hpp"
#include "util/parameters.hpp"

namespace {

constexpr double FOCAL = 400;
constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

// Sets the lowest setBits bits, filling each byte from its least significant bit: bit 9 is bit 1
// of byte 1. The distance to the empty descriptor is then setBits, which may be at most 256 for
// the 32 bytes.
slam::DescriptorObservationImpl<32> descriptorWithBits(int setBits, const Eigen::Vector3f &viewingDirection,
    float logDistance = -1.0f) {
    slam::DescriptorObservationImpl<32> d;
    for (int i = 0; i < setBits; ++i) d.descriptor[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    const Eigen::Vector3f unit = viewingDirection.normalized();
    d.viewingDirection = {unit.x(), unit.y(), unit.z()};
    d.logDistance = logDistance;
    return d;
}

// One camera at the origin of the map looking along +z, map points in front of it.
struct SearchFixture : ::testing::Test {
    SearchFixture() : map(slam::Map::build()) {
        slam::Camera &camera = map->addCamera(0);
        camera.model = slam::Camera::Model::buildWrapped(parameters, test_fixtures::pinhole(FOCAL, WIDTH, HEIGHT));
        map->addKeyFrame(1);
    }

    // A map point at the position whose only descriptor has no bits set and looks along +z.
    void addPoint(int id, const Eigen::Vector3d &position, float logDistance = -1.0f) {
        map->addMapPoint(id).position = position;
        map->addDescriptor(id, descriptorWithBits(0, Eigen::Vector3f(0, 0, 1), logDistance), 32);
        candidates.push_back(id);
    }

    // The pixel of a camera-frame point.
    static cv::Point2f pixelOf(const Eigen::Vector3d &p) {
        // The principal point is the middle of the pixel grid, (319.5, 239.5). The point (0.2,
        // 0.1, 2) lands at 319.5 + 400 * 0.1 = 359.5 and 239.5 + 400 * 0.05 = 259.5.
        return cv::Point2f(static_cast<float>((WIDTH - 1) / 2.0 + FOCAL * p.x() / p.z()),
            static_cast<float>((HEIGHT - 1) / 2.0 + FOCAL * p.y() / p.z()));
    }

    const std::vector<cv::DMatch> &search(bool unique = true) {
        // Built on the first search, so that a test can change the parameters beforehand; later
        // searches reuse the same object.
        if (!searcher) searcher = slam::ReprojectionSearch::build(parameters);
        keyPoints.clear();
        for (std::size_t i = 0; i < observations.size(); ++i) {
            // Each key point holds a pointer into observations, which a later push_back may move,
            // so the list is rebuilt on each call. This also lets a test edit an observation
            // between two searches.
            keyPoints.push_back({pixels[i].x, pixels[i].y, groups[i], &observations[i]});
        }
        return searcher->searchByReprojection(*map, map->keyFrame(1, true), map->camera(0), candidates, keyPoints,
            [this](const slam::MapPoint &p) { return p.id != rejectedId; }, unique);
    }

    // Entries with the same group are several descriptors of one key point.
    void addKeyPoint(const cv::Point2f &pixel, int group, const slam::DescriptorObservationImpl<32> &d) {
        pixels.push_back(pixel);
        groups.push_back(group);
        observations.push_back(d);
    }

    odometry::SlamParameters parameters;
    std::unique_ptr<slam::Map> map;
    std::unique_ptr<slam::ReprojectionSearch> searcher;
    std::vector<int> candidates;
    std::vector<cv::Point2f> pixels;
    std::vector<int> groups;
    std::vector<slam::DescriptorObservationImpl<32>> observations;
    std::vector<slam::KeyPointWithDescriptorObservation> keyPoints;
    // Matches no id used in the tests, so by default the filter lets each point through.
    int rejectedId = -1;
};

TEST_F(SearchFixture, ViewingDirectionsFarApartButNotOpposedAreSkipped) {
    struct Case {
        double degrees;
        bool matched;
    };
    // The point's descriptor looks along +z and the key point's is turned away by the given angle,
    // while pixel and bits stay the same. The direction alone therefore decides, and 120 degrees
    // is accepted again although 70 is not.
    for (const Case c : {Case{0, true}, Case{50, true}, Case{70, false}, Case{120, true}}) {
        candidates.clear();
        observations.clear();
        pixels.clear();
        groups.clear();
        // Map and lists start afresh for each case, since addPoint and addKeyPoint append; the
        // searcher is kept.
        map = slam::Map::build();
        SearchFixture::map->addCamera(0).model =
            slam::Camera::Model::buildWrapped(parameters, test_fixtures::pinhole(FOCAL, WIDTH, HEIGHT));
        map->addKeyFrame(1);
        addPoint(1, {0.2, 0.1, 2.0});
        const double a = c.degrees * M_PI / 180;
        addKeyPoint(pixelOf({0.2, 0.1, 2.0}), 0,
            descriptorWithBits(3, Eigen::Vector3f(static_cast<float>(std::sin(a)), 0, static_cast<float>(std::cos(a)))));
        const auto &matches = search();
        EXPECT_EQ(matches.size(), c.matched ? 1u : 0u) << c.degrees << " degrees";
        if (!matches.empty()) {
            EXPECT_EQ(matches[0].queryIdx, 0);
            EXPECT_EQ(matches[0].trainIdx, 1);
            EXPECT_EQ(matches[0].distance, 3.0f);
        }
    }
}

TEST_F(SearchFixture, DistanceAtTheThresholdIsAccepted) {
    parameters.maxDescriptorDistanceRatio = 0.25f;  // 64 of 256 bits
    addPoint(1, {0.2, 0.1, 2.0});
    addKeyPoint(pixelOf({0.2, 0.1, 2.0}), 0, descriptorWithBits(64, Eigen::Vector3f(0, 0, 1)));
    ASSERT_EQ(search().size(), 1u);
    EXPECT_EQ(search()[0].distance, 64.0f);
    // One more bit, 65 of 256, is over the limit of 64 and must be refused.
    observations[0] = descriptorWithBits(65, Eigen::Vector3f(0, 0, 1));
    EXPECT_TRUE(search().empty());
}

TEST_F(SearchFixture, UniqueKeepsTheSmallerDistance) {
    addPoint(1, {0.2, 0.1, 2.0});
    addKeyPoint(pixelOf({0.2, 0.1, 2.0}), 0, descriptorWithBits(5, Eigen::Vector3f(0, 0, 1)));
    // A second descriptor of the first key point, then a second key point.
    addKeyPoint(pixelOf({0.2, 0.1, 2.0}), 0, descriptorWithBits(7, Eigen::Vector3f(0, 0, 1)));
    addKeyPoint(pixelOf({0.2, 0.1, 2.0}), 1, descriptorWithBits(3, Eigen::Vector3f(0, 0, 1)));
    // Key point 0 has descriptors at distances 5 and 7, key point 1 has one at 3. With unique set,
    // the map point keeps its best match alone, entry 2 at distance 3. The result is copied
    // because another search follows.
    const std::vector<cv::DMatch> unique = search(true);
    ASSERT_EQ(unique.size(), 1u);
    EXPECT_EQ(unique[0].queryIdx, 2);
    EXPECT_EQ(unique[0].distance, 3.0f);
    // Without unique, each key point keeps its own best descriptor, so entry 1 at distance 7 is
    // gone, and the smaller distance is expected first.
    const std::vector<cv::DMatch> all = search(false);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].queryIdx, 2);
    EXPECT_EQ(all[1].queryIdx, 0);
    EXPECT_EQ(all[1].distance, 5.0f);
}

// Each candidate has a key point prepared for it with an identical, empty descriptor, so
// descriptor distance cannot be what prevents a match.
TEST_F(SearchFixture, CandidatesThatCannotBeSeenAreNeverMatched) {
    addPoint(1, {0.2, 0.1, 2.0});                      // rejected by the filter
    addPoint(2, {-0.2, 0.1, 2.0});                     // 3 degrees off the key point's ray
    addPoint(3, {0.0, 0.0, -2.0});                     // behind the camera
    addPoint(4, {0.0, 0.0, 0.0});                      // at the camera centre
    map->addMapPoint(5).position = {0.2, -0.1, 2.0};   // without descriptors
    // Added by hand, because addPoint would have given the point a descriptor.
    candidates.push_back(5);
    addPoint(6, {0.3, 0.3, 3.0}, 0.0f);                // scales too far apart
    rejectedId = 1;
    addKeyPoint(pixelOf({0.2, 0.1, 2.0}), 0, descriptorWithBits(0, Eigen::Vector3f(0, 0, 1)));
    const double off = std::tan(3.0 * M_PI / 180);
    // At depth 2 the sideways shift is 2 * tan(3°), about 0.105, which moves the pixel by 400 *
    // 0.0524, or about 21.
    addKeyPoint(pixelOf({-0.2 + 2.0 * off, 0.1, 2.0}), 1, descriptorWithBits(0, Eigen::Vector3f(0, 0, 1)));
    // The image centre is where x/z = 0 falls, so the point behind the camera would project here
    // if its depth were not checked.
    addKeyPoint(pixelOf({0.0, 0.0, 2.0}), 2, descriptorWithBits(0, Eigen::Vector3f(0, 0, 1)));
    addKeyPoint(pixelOf({0.2, -0.1, 2.0}), 3, descriptorWithBits(0, Eigen::Vector3f(0, 0, 1)));
    // The log distances 0 and 1 differ by more than ln 2.4, about 0.875; the 0.8 set further down
    // is within it.
    addKeyPoint(pixelOf({0.3, 0.3, 3.0}), 4, descriptorWithBits(0, Eigen::Vector3f(0, 0, 1), 1.0f));
    EXPECT_TRUE(search().empty());
    // The last pair matches once the scales are within ln 2.4 of each other.
    observations[4].logDistance = 0.8f;
    const auto &matches = search();
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].trainIdx, 6);
    // The key points still include one that has just matched, so the empty result comes from the
    // empty candidate list.
    candidates.clear();
    EXPECT_TRUE(search().empty());
}

} // namespace
