/*
 * Checks which key frames' points end up in a cloud assembled around one key frame, and where
 * those points lie. The fixture builds a linked chain in a map; a test asks for a backward chain
 * or a two-sided window, and `ids` turns the x coordinates back into key frame ids to compare with
 * `range`. Tests that cut links or drop a cloud change only their own map, as GoogleTest builds
 * the fixture anew for each test.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "slam/icp_key_frame_clouds.hpp"
#include "test/slam/icp_map_fixture.hpp"

namespace slam {
namespace {

// Thirteen linked key frames 10 m apart along x, each with one point at its
// own origin: an assembled cloud tells by its x coordinates which key frames
// it holds.
class KeyFrameClouds : public ::testing::Test {
protected:
    KeyFrameClouds() {
        parameters.icpPointToPlane = false;
        parameters.icpMaxCorrespondenceAngle = 0;
        parameters.icpVoxelSize = 0;
        // Ids start at 1 because `appendKeyFrame` reads a previous id of 0 as "no key frame yet"
        // and would set no link.
        for (int id = 1; id <= 13; ++id) {
            auto cloud = std::make_shared<util::PointCloud>();
            cloud->positions.emplace_back(0, 0, 0);
            test::appendKeyFrame(*map, id, id, poseOf(id), cloud);
        }
    }

    static util::Pose poseOf(int id) { return util::Pose(Eigen::Vector3d(10.0 * id, 0, 0), Eigen::Quaterniond::Identity()); }

    // The ids whose points the cloud holds, from positions in K's frame.
    static std::vector<int> ids(const pm::DataPoints &cloud, int centre) {
        // A point at x = -20 seen from key frame 7 gives 7 + (-2) = 5. This holds only for clouds
        // assembled with the identity pose. Sorting drops the assembly order but keeps duplicates,
        // so a key frame added twice still fails the comparison.
        std::vector<int> found;
        for (int i = 0; i < cloud.getNbPoints(); ++i)
            found.push_back(centre + static_cast<int>(std::lround(cloud.features(0, i) / 10)));
        std::sort(found.begin(), found.end());
        return found;
    }

    static std::vector<int> range(int first, int last) {
        std::vector<int> values;
        for (int id = first; id <= last; ++id) values.push_back(id);
        return values;
    }

    const KeyFrame &keyFrame(int id) { return map->keyFrame(id, false); }

    odometry::SlamParameters parameters;
    std::unique_ptr<Map> map = Map::build();
    std::unique_ptr<MapSearch> search = MapSearch::build();
    IcpChain chain{parameters};
    IcpKeyFrameClouds clouds{chain, search.get()};
};

TEST_F(KeyFrameClouds, WindowsHoldHalfTheCountOnEachSide) {
    struct Case {
        int centre, count;
        std::vector<int> expected;
    };
    // Count 10 gives five on each side, and 3 rounds up to two on each side, but 1 and 0 give the
    // centre alone. At an end of the chain the window is cut, not shifted: centre 2 keeps 1 to 7.
    const std::vector<Case> cases = {
        {7, 10, range(2, 12)},
        {7, 3, range(5, 9)},
        {7, 2, range(6, 8)},
        {7, 1, {7}},
        {7, 0, {7}},
        {2, 10, range(1, 7)},
        {12, 10, range(7, 13)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "key frame " << c.centre << ", count " << c.count);
        EXPECT_EQ(ids(clouds.toDataPointsWindow(keyFrame(c.centre), util::Pose::identity(), *map, c.count), c.centre),
            c.expected);
    }
}

TEST_F(KeyFrameClouds, BackwardChainsHoldTheKeyFrameAndItsPredecessors) {
    // Here the count includes the key frame itself: 10 from key frame 13 ends at 4, while 10 from
    // key frame 7 runs out at 1.
    EXPECT_EQ(ids(clouds.toDataPoints(keyFrame(7), util::Pose::identity(), 10, map.get()), 7), range(1, 7));
    EXPECT_EQ(ids(clouds.toDataPoints(keyFrame(13), util::Pose::identity(), 10, map.get()), 13), range(4, 13));
    EXPECT_EQ(ids(clouds.toDataPoints(keyFrame(7), util::Pose::identity(), 3, map.get()), 7), range(5, 7));
    // Counts 0 and 1 never touch the map, so none need be given.
    for (int count : {0, 1}) EXPECT_EQ(ids(clouds.toDataPoints(keyFrame(7), util::Pose::identity(), count, nullptr), 7),
        std::vector<int>{7});
}

TEST_F(KeyFrameClouds, WalksStopAtTheFirstMissingLink) {
    map->removeOdometryLink(4, 5);
    map->removeOdometryLink(9, 10);
    EXPECT_EQ(ids(clouds.toDataPoints(keyFrame(7), util::Pose::identity(), 10, map.get()), 7), range(5, 7));
    EXPECT_EQ(ids(clouds.toDataPointsWindow(keyFrame(7), util::Pose::identity(), *map, 10), 7), range(5, 9));
}

TEST_F(KeyFrameClouds, AKeyFrameWithoutACloudLeavesItsNeighbours) {
    map->keyFrame(7, false).pointCloud = nullptr;
    // The missing centre cloud is skipped without ending the walk to either side.
    EXPECT_EQ(ids(clouds.toDataPointsWindow(keyFrame(7), util::Pose::identity(), *map, 2), 7), (std::vector<int>{6, 8}));
    EXPECT_EQ(clouds.keyFrameCloud(keyFrame(7), util::Pose::identity()).getNbPoints(), 0);
}

TEST_F(KeyFrameClouds, TheAssembledCloudIsMovedByThePose) {
    // Neighbours are placed by the links, then the whole cloud by the pose.
    const util::Pose pose(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    const pm::DataPoints cloud = clouds.toDataPoints(keyFrame(7), pose, 2, map.get());
    ASSERT_EQ(cloud.getNbPoints(), 2);
    // The key frame's own point comes first. Key frame 6 lies at (-10, 0, 0) from key frame 7; the
    // quarter turn takes it to (0, -10, 0) and the shift to (1, -8, 3).
    EXPECT_LT((cloud.features.col(0).head<3>() - Eigen::Vector3f(1, 2, 3)).norm(), 1e-5f);
    EXPECT_LT((cloud.features.col(1).head<3>() - Eigen::Vector3f(1, -8, 3)).norm(), 1e-5f);
}

} // namespace
} // namespace slam
