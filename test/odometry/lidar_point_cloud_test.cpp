/*
 * Feeds hand-made scans to odometry::lidarToPointCloud and estimateLidarNormal and compares the
 * cloud with answers worked out from plain geometry. A scan passes through the fixture's run(),
 * which hands over the calibration, the pose trail, the parameters and a scratch buffer and leaves
 * its result in the shared cloud. Most tests use a resting rig and a one-row scanner, so a kept
 * point comes out with the coordinates it went in with. The moving-rig tests replace both the
 * trail and the calibration, and check that points measured at different times are each placed
 * with the pose of their own time. Poses have to be added to a trail newest first, the current
 * pose leading.
 */
#include "odometry/lidar_point_cloud.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include <Eigen/Geometry>

#include "test/odometry/trail_adapter.hpp"
#include "util/gnss_converter.hpp"
#include "util/lidar_sample.hpp"
#include "util/parameters.hpp"
#include "util/point_cloud.hpp"
#include "util/quaternion_math.hpp"

namespace {

using trail_adapter::TrailAdapter;

// The model decides how the flat point list is read. With the first one each point is a column of
// its own; with the second, 32 consecutive points make up one column.
constexpr std::uint32_t ONE_ROW_MODEL = static_cast<std::uint32_t>(util::LidarModel::LIVOX_MID_70);
constexpr std::uint32_t GRID_MODEL = static_cast<std::uint32_t>(util::LidarModel::HESAI_PANDAR_XT_32);

odometry::LidarCalibration calibrationOf(std::uint32_t model, const Eigen::Matrix4d &imuToLidar) {
    odometry::LidarCalibration calibration;
    calibration.model = model;
    // The map writes 16 doubles column by column, Eigen's default order, straight into the
    // calibration's own storage.
    Eigen::Map<Eigen::Matrix4d>(calibration.imuToLidar.data()) = imuToLidar;
    return calibration;
}

// The valid flag keeps its default, which the tests rely on to mean a usable return; a test that
// wants a bad return clears it afterwards.
util::LidarSample::Point rawPoint(const Eigen::Vector3d &p, double time, float intensity = 0) {
    util::LidarSample::Point point;
    point.x = static_cast<float>(p.x());
    point.y = static_cast<float>(p.y());
    point.z = static_cast<float>(p.z());
    point.time = time;
    point.intensity = intensity;
    return point;
}

// A resting rig at the origin with poses at 0.0 and 0.05 s and the current pose at 0.1 s.
TrailAdapter restingTrail() {
    TrailAdapter adapter;
    // Newest first: the pose added first is the current one, the others form the trail behind it.
    for (double t : {0.1, 0.05, 0.0}) adapter.add(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
    return adapter;
}

// GoogleTest builds a new fixture for each test, so changed parameters do not leak from one test
// to the next. Within a test the cloud and the scratch buffer are reused by every run().
struct LidarFixture : ::testing::Test {
    odometry::Parameters parameters;
    util::PointCloud cloud;
    odometry::LidarScratch scratch;
    TrailAdapter adapter = restingTrail();
    odometry::LidarCalibration calibration = calibrationOf(ONE_ROW_MODEL, Eigen::Matrix4d::Identity());

    // With the default identity the target frame is the world frame, so expected positions can be
    // written in world coordinates.
    void run(const util::LidarSample &scan, const Eigen::Matrix4d &worldToTarget = Eigen::Matrix4d::Identity()) {
        odometry::lidarToPointCloud(scan, worldToTarget, cloud, calibration, adapter, parameters, scratch);
    }
};

TEST_F(LidarFixture, TheStrideKeepsEveryNthColumnOfAOneRowScan) {
    util::LidarSample scan;
    scan.model = ONE_ROW_MODEL;
    for (int i = 0; i < 11; ++i) scan.points.push_back(rawPoint(Eigen::Vector3d(1.0 + i, 0.5, 0.0), 0.05));
    // Zero switches the upper range limit off, so only the stride decides which of the 11 points
    // remain.
    parameters.tracker.pointCloudMaxRange = 0;
    run(scan);
    // The default stride is 4 here: indices 0, 4 and 8 survive, and since x is 1 + index they show
    // up as 1, 5 and 9, with a mean of 5.
    ASSERT_EQ(cloud.positions.size(), 3u);
    EXPECT_FLOAT_EQ(cloud.positions[0].x(), 1.0f);
    EXPECT_FLOAT_EQ(cloud.positions[1].x(), 5.0f);
    EXPECT_FLOAT_EQ(cloud.positions[2].x(), 9.0f);
    EXPECT_TRUE(cloud.normals.empty());
    EXPECT_TRUE(cloud.colors.empty());
    EXPECT_NEAR(cloud.centroid.x(), 5.0f, 1e-5f);
    EXPECT_NEAR(cloud.centroid.y(), 0.5f, 1e-5f);
}

TEST_F(LidarFixture, RangeLimitsAndTheIgnoredSectorSelectPoints) {
    struct Case {
        // Start and end azimuth in degrees, then an optional radius in metres. {90, 270, 5} runs
        // from 90 up to 270, so a point at 260 degrees and 4.9 m is dropped while one at 80
        // degrees is kept.
        std::vector<double> sector;
        float minRange, maxRange;
        double azimuthDegrees, range;
        bool kept;
    };
    const std::vector<Case> cases = {
        // Within 90 degrees of azimuth 180 and nearer than 5 m.
        {{90, 270, 5}, 0.2f, 20.0f, 180, 2.0, false},
        {{90, 270, 5}, 0.2f, 20.0f, 100, 2.0, false},
        {{90, 270, 5}, 0.2f, 20.0f, 260, 4.9, false},
        {{90, 270, 5}, 0.2f, 20.0f, 180, 8.0, true},
        {{90, 270, 5}, 0.2f, 20.0f, 0, 2.0, true},
        {{90, 270, 5}, 0.2f, 20.0f, 80, 2.0, true},
        // Wrapping past 360: centred on 0 with a half-width of 60 degrees.
        {{300, 60, 3}, 0.2f, 20.0f, 0, 2.0, false},
        {{300, 60, 3}, 0.2f, 20.0f, 50, 2.0, false},
        {{300, 60, 3}, 0.2f, 20.0f, 310, 2.0, false},
        {{300, 60, 3}, 0.2f, 20.0f, 70, 2.0, true},
        {{300, 60, 3}, 0.2f, 20.0f, 180, 2.0, true},
        // Two numbers: the sector has no radius limit.
        {{90, 270}, 0.2f, 20.0f, 180, 15.0, false},
        {{90, 270}, 0.2f, 20.0f, 0, 15.0, true},
        // The default single number is no sector at all.
        {{0.0}, 0.2f, 20.0f, 180, 2.0, true},
        // Range limits, and limits switched off by values <= 0.
        {{0.0}, 0.2f, 20.0f, 0, 0.1, false},
        {{0.0}, 0.2f, 20.0f, 0, 25.0, false},
        {{0.0}, 0.0f, 0.0f, 0, 0.1, true},
        {{0.0}, 0.0f, 0.0f, 0, 25.0, true},
    };
    // All cases share one cloud, so a run that appended to the old contents instead of replacing
    // them would break the counts. The single point has index 0 and therefore passes any stride.
    for (const Case &c : cases) {
        parameters.odometry.lidarIgnoreSector = c.sector;
        parameters.tracker.pointCloudMinRange = c.minRange;
        parameters.tracker.pointCloudMaxRange = c.maxRange;
        const double a = c.azimuthDegrees * M_PI / 180.0;
        util::LidarSample scan;
        scan.model = ONE_ROW_MODEL;
        // The z part leaves the azimuth alone but lengthens the range by about 0.5 percent: 4.9
        // becomes 4.92, still under the 5 m radius, and 0.1 stays under the 0.2 m minimum.
        scan.points.push_back(rawPoint(c.range * Eigen::Vector3d(std::cos(a), std::sin(a), 0.1), 0.05));
        run(scan);
        EXPECT_EQ(cloud.positions.size(), c.kept ? 1u : 0u)
            << "azimuth " << c.azimuthDegrees << ", range " << c.range << ", sector of " << c.sector.size();
    }
}

TEST_F(LidarFixture, AScanWithoutValidPointsGivesAnEmptyCloudWithAZeroCentroid) {
    util::LidarSample scan;
    scan.model = ONE_ROW_MODEL;
    for (int i = 0; i < 8; ++i) {
        scan.points.push_back(rawPoint(Eigen::Vector3d(2.0, i, 0.0), 0.05));
        scan.points.back().valid = false;
    }
    // Stale contents are planted first, so the test fails if a scan without usable points returns
    // early and leaves the old cloud in place.
    cloud.positions.assign(3, Eigen::Vector3f::Ones());
    cloud.centroid.setOnes();
    run(scan);
    EXPECT_TRUE(cloud.positions.empty());
    EXPECT_EQ(cloud.centroid, Eigen::Vector3f::Zero());
}

TEST_F(LidarFixture, IntensitiesBecomeTruncatedGrayColours) {
    parameters.odometry.lidarIntensityColors = true;
    // Without a stride of 1 the second point, at index 1, would be skipped and only one colour
    // would come back.
    parameters.odometry.lidarPointStride = 1;
    util::LidarSample scan;
    scan.model = ONE_ROW_MODEL;
    // 37.9 has to give 37 and 200.2 has to give 200; rounding would turn the first into 38.
    scan.points.push_back(rawPoint(Eigen::Vector3d(2.0, 0.0, 0.0), 0.05, 37.9f));
    scan.points.push_back(rawPoint(Eigen::Vector3d(3.0, 0.0, 0.0), 0.06, 200.2f));
    run(scan);
    ASSERT_EQ(cloud.colors.size(), 2u);
    std::uint8_t rgb[3];
    cloud.colors.getRgb(0, rgb);
    EXPECT_EQ(rgb[0], 37);
    EXPECT_EQ(rgb[2], 37);
    cloud.colors.getRgb(1, rgb);
    EXPECT_EQ(rgb[1], 200);
}

TEST_F(LidarFixture, PointsBeforeTheTrailAreDroppedAndPointsAfterTheCurrentPoseCutTheScan) {
    parameters.odometry.lidarPointStride = 1;
    util::LidarSample scan;
    scan.model = ONE_ROW_MODEL;
    // Unsorted on purpose: the points are placed in time order.
    for (double t : {0.08, -0.05, 0.15, 0.02, 0.18, 0.0999})
        scan.points.push_back(rawPoint(Eigen::Vector3d(2.0, t, 0.0), t));
    // The warning goes to stderr, so capturing must start before the run and end before the log is
    // searched.
    testing::internal::CaptureStderr();
    run(scan);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Vexolan WARN: Lidar times past current pose time\n"), std::string::npos) << log;
    std::vector<float> times;
    // Each point carries its time as its y coordinate, and the resting identity poses leave y
    // unchanged, so the surviving times can be read back from the cloud. -0.05 is older than the
    // oldest pose at 0.0 and is missing too.
    for (const Eigen::Vector3f &p : cloud.positions) times.push_back(p.y());
    // 0.0999 opens a bucket whose pose time, 0.25 ms later, lies past the
    // current pose at 0.1 s: the scan is cut there.
    EXPECT_EQ(times, (std::vector<float>{0.02f, 0.08f}));
    // A scan that was cut keeps a zero centroid although two points remain; their mean would have
    // been (2, 0.05, 0).
    EXPECT_EQ(cloud.centroid, Eigen::Vector3f::Zero());
}

TEST_F(LidarFixture, NormalsOnAScannerWithoutAGridAreFatal) {
    parameters.tracker.estimatePointNormals = true;
    util::LidarSample scan;
    scan.model = ONE_ROW_MODEL;
    scan.points.push_back(rawPoint(Eigen::Vector3d(2.0, 0.0, 0.0), 0.05));
    // EXPECT_DEATH runs the statement in a child process, so the fatal error ends that process and
    // not the test program.
    EXPECT_DEATH(run(scan), "Vexolan ERROR: Point cloud normal computation only supported for HESAI lidar.");
}

TEST(LidarNormalTest, TheNormalOfAPlaneFacesTheSensor) {
    Eigen::Vector3f normal;
    const std::vector<Eigen::Vector3f> four = {{2, 0, 0}, {2, 0.1f, 0}, {2, -0.1f, 0}, {2, 0, 0.1f}};
    // Four points, the centre included, are too few for a normal. The neighbourhoods below hold
    // five, the centre and four corners, and are accepted.
    EXPECT_FALSE(odometry::estimateLidarNormal(four[0], four, normal));

    // A tilted plane, seen from either side of it.
    const Eigen::Vector3f n = Eigen::Vector3f(1, 0.3f, -0.2f).normalized();
    // u and v are unit vectors that span the plane, so every centre + a * u + b * v lies exactly
    // in it, up to rounding.
    const Eigen::Vector3f u = n.unitOrthogonal(), v = n.cross(u);
    for (float side : {1.0f, -1.0f}) {
        const Eigen::Vector3f centre = side * 3.0f * n + Eigen::Vector3f(0.2f, 0.1f, 0.0f);
        std::vector<Eigen::Vector3f> neighbourhood = {centre};
        for (float a : {-0.05f, 0.05f})
            for (float b : {-0.05f, 0.05f}) neighbourhood.push_back(centre + a * u + b * v);
        ASSERT_TRUE(odometry::estimateLidarNormal(centre, neighbourhood, normal));
        EXPECT_NEAR(normal.norm(), 1.0f, 1e-5f);
        // The sign is left open here because n points away from the sensor on one side and towards
        // it on the other.
        EXPECT_NEAR(std::abs(normal.dot(n)), 1.0f, 1e-4f);
        // The sensor sits at the origin, so -centre is the direction from the point to the sensor,
        // and a positive product means the normal faces it.
        EXPECT_GT(-centre.dot(normal), 0.0f);
    }
}

// A rig that moves at 1 m/s along x while turning 1 rad/s about z scans the
// wall x = 5 with a tilted, offset lidar during 0.1 s.
struct MovingScan : LidarFixture {
    const Eigen::Matrix4d lidarToImu =
        util::rigidTransform(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()).toRotationMatrix(), {0.1, 0.05, 0.2});
    static constexpr double WALL_X = 5.0;

    static Eigen::Matrix3d imuToWorldAt(double t) {
        return Eigen::AngleAxisd(t, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    }
    static Eigen::Vector3d positionAt(double t) { return Eigen::Vector3d(t, 0.0, 0.0); }

    // The base fixture has already set up the resting trail and the one-row calibration. The
    // adapter is replaced by an empty one first, or the new poses would follow the resting ones.
    // The calibration wants IMU to lidar, hence the inverse.
    MovingScan() {
        calibration = calibrationOf(GRID_MODEL, lidarToImu.inverse());
        adapter = TrailAdapter();
        for (double t : {0.1, 0.075, 0.05, 0.025, 0.0}) adapter.add(t, positionAt(t), imuToWorldAt(t));
        parameters.tracker.normalMaxDistance = 0.5f;
    }

    // The lidar-frame point on the wall along direction d at time t.
    Eigen::Vector3d wallPoint(const Eigen::Vector3d &d, double t) const {
        const Eigen::Matrix4d lidarToWorld = util::rigidTransform(imuToWorldAt(t), positionAt(t)) * lidarToImu;
        const Eigen::Vector3d origin = lidarToWorld.topRightCorner<3, 1>();
        const Eigen::Vector3d direction = lidarToWorld.topLeftCorner<3, 3>() * d;
        // Solves origin.x + s * direction.x = WALL_X for s and scales d by it, so the result is
        // still in the lidar frame. The beam must not run parallel to the wall, where direction.x
        // would be zero.
        return d * (WALL_X - origin.x()) / direction.x();
    }

    // 32 rows of elevations by 2000 columns of azimuths over the scan time.
    util::LidarSample gridScan() const {
        util::LidarSample scan;
        scan.model = GRID_MODEL;
        for (int column = 0; column < 2000; ++column) {
            // Times run from 0.0005 to about 0.0995 s, which keeps the whole scan inside the trail
            // and before the current pose at 0.1 s, so no point is dropped or cut.
            const double t = 0.0005 + 0.099 * column / 2000.0;
            const double azimuth = -0.6 + 1.2 * column / 2000.0;
            for (int row = 0; row < 32; ++row) {
                const double elevation = -0.25 + 0.5 * row / 31.0;
                const Eigen::Vector3d d(std::cos(elevation) * std::cos(azimuth),
                    std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
                // Points are stored column after column, so row r of column c is at index c * 32 +
                // r.
                scan.points.push_back(rawPoint(wallPoint(d, t), t));
            }
        }
        return scan;
    }
};

TEST_F(MovingScan, AWallScannedWhileMovingLandsOnTheWall) {
    const Eigen::Matrix4d worldToTarget = util::rigidTransform(
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix(), {1, -2, 0.5});
    const util::LidarSample scan = gridScan();
    run(scan, worldToTarget);
    // The stride applies to columns, not to single points: 2000 / 4 = 500 columns remain, each
    // with all 32 rows.
    ASSERT_EQ(cloud.positions.size(), 32u * 500u);
    const Eigen::Matrix4d targetToWorld = worldToTarget.inverse();
    double worst = 0;
    for (const Eigen::Vector3f &p : cloud.positions) {
        // The wall is x = 5 only in the world frame, so each point is first taken back out of the
        // target frame.
        const Eigen::Vector3d world = (targetToWorld * p.cast<double>().homogeneous()).head<3>();
        worst = std::max(worst, std::abs(world.x() - WALL_X));
    }
    EXPECT_LT(worst, 0.01);

    // Placing the whole scan with the current pose instead misses the wall by
    // decimetres, so the bound above does measure the compensation.
    const Eigen::Matrix4d current = util::rigidTransform(imuToWorldAt(0.1), positionAt(0.1)) * lidarToImu;
    // The first point is the oldest, measured almost 0.1 s before the current pose, so the motion
    // between the two is at its largest.
    const util::LidarSample::Point &first = scan.points.front();
    EXPECT_GT(std::abs((current * Eigen::Vector4d(first.x, first.y, first.z, 1.0)).x() - WALL_X), 0.05);
}

TEST_F(MovingScan, GridNormalsFaceTheSensorAndNeedAllFourNeighbours) {
    parameters.tracker.estimatePointNormals = true;
    util::LidarSample scan = gridScan();
    // An invalid return in the middle of the grid takes its four neighbours' normals away.
    const int row = 10, column = 800;
    // Column 800 is a multiple of the stride of 4 and is therefore used; clearing a point in a
    // skipped column would change nothing.
    scan.points[static_cast<std::size_t>(column * 32 + row)].valid = false;
    run(scan);
    // Rows 0 and 31 lack a neighbour, as do the first and last used columns.
    const std::size_t interior = 30u * 498u;
    // The invalid point and its four neighbours account for the 5, giving 30 * 498 - 5 = 14935.
    // Points without a normal are left out entirely, so positions and normals stay matched by
    // index.
    ASSERT_EQ(cloud.positions.size(), interior - 5u);
    ASSERT_EQ(cloud.normals.size(), cloud.positions.size());
    for (const Eigen::Vector3f &normal : cloud.normals) {
        // The sensor is on the smaller-x side of the wall, so a normal that faces it is (-1, 0, 0)
        // in the world frame, which is the target frame here.
        EXPECT_NEAR(normal.x(), -1.0f, 2e-3f);
        EXPECT_NEAR(normal.norm(), 1.0f, 1e-4f);
    }
}

} // namespace
