/*
 * Checks that registering groups of key frames against each other pulls a drifting walk back
 * towards its true poses. scannedWalk fills a map whose clouds come from the true poses while the
 * map poses slide along x, and the tests compare the last key frame's position error before and
 * after registerKeyFrames. The expected results imply groups of ten key frames, with only
 * non-neighbouring groups registered.
 */
#include <string>

#include <gtest/gtest.h>

#include "slam/map.hpp"
#include "slam/multiway_registration.hpp"
#include "test/slam/icp_map_fixture.hpp"
#include "test/slam/room_scans.hpp"
#include "util/parameters.hpp"

namespace {

const synthetic::Room kRoom{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(6, 5, 3), 13};

util::Pose truePose(int id) {
    return slam::test::poseFrom({1.5 + 0.08 * id, 2.0 + 0.03 * id, 1.4}, 5 + 1.0 * id);
}

// Odometry drift: the map poses of later key frames slide along x.
Eigen::Vector3d driftOf(int id) { return Eigen::Vector3d(0.004 * id, 0, 0); }

// Key frames scanning the room from their true poses; the map poses and odometry links carry the drift.
std::unique_ptr<slam::Map> scannedWalk(int keyFrames, bool cloudsInFirstGroup) {
    auto map = slam::Map::build();
    for (int id = 1; id <= keyFrames; ++id) {
        util::Pose mapPose = truePose(id);
        mapPose.position += driftOf(id);
        slam::test::ScanSettings settings;
        settings.rays = 600;
        settings.seed = static_cast<std::uint32_t>(id);
        // The scan is taken from the true pose although the map holds the drifted one; that
        // disagreement is what registration can measure. Without first-group clouds, key frames 1
        // to 10 get a null cloud.
        auto cloud = (id > 10 || cloudsInFirstGroup) ? slam::test::scanRoom(kRoom, truePose(id), settings) : nullptr;
        slam::test::appendKeyFrame(*map, id, 0.5 * id, mapPose, cloud);
    }
    return map;
}

TEST(MultiwayRegistrationTest, RegistersOnlyGroupsThatAreNotNeighbours) {
    struct Case {
        std::string name;
        int keyFrames;
        bool cloudsInFirstGroup;
        bool corrected;
    };
    const Case cases[] = {
        {"19 key frames form one group", 19, true, false},
        {"two groups are neighbours", 20, true, false},
        {"three groups register the first with the third", 30, true, true},
        {"without the first group's clouds nothing is left to register", 30, false, false},
    };
    const odometry::Parameters parameters;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = scannedWalk(c.keyFrames, c.cloudsInFirstGroup);
        const double before = (map->keyFrame(c.keyFrames, false).pose.position - truePose(c.keyFrames).position).norm();
        auto multiway = slam::MultiwayRegistration::build(parameters);
        EXPECT_EQ(multiway->registerKeyFrames(*map), c.corrected);
        const double after = (map->keyFrame(c.keyFrames, false).pose.position - truePose(c.keyFrames).position).norm();
        if (c.corrected) {
            // Key frame 30 starts 0.004 * 30 = 0.12 m off, so less than 0.06 m must remain.
            EXPECT_LT(after, 0.5 * before);
        } else {
            // Exact equality is intended: when nothing is registered the pose must stay untouched.
            EXPECT_EQ(after, before);
        }
    }
}

TEST(MultiwayRegistrationTest, AGroupWithoutItsOdometryLinksIsSkippedWithAWarning) {
    auto map = scannedWalk(30, true);
    // The link lies inside the third group, key frames 21 to 30. The first and third groups are
    // the only pair to register, so skipping one leaves no correction.
    map->removeOdometryLink(24, 25);
    const odometry::Parameters parameters;
    auto multiway = slam::MultiwayRegistration::build(parameters);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(multiway->registerKeyFrames(*map));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Vexolan WARN: multiway registration skips"),
        std::string::npos);
}

} // namespace
