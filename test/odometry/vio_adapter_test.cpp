/*
 * Checks the adapter that presents a filter and a frame trail through the VIO interface: camera
 * matrices, trail queries and track positions. The fixture writes known poses straight into the
 * filter state, fills the trail beside it and places observations by projecting world points
 * through the same poses. Element 0 of the trail belongs to the current pose and element e to
 * trail pose e - 1, a shift that runs through all the tests. The track cache has to be resized
 * after frames are added, before track positions are queried.
 */
#include "odometry/vio_adapter.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <vector>

#include "odometry/frame_trail.hpp"
#include "odometry/visual_update_solver.hpp"
#include "test/odometry/ekf_fixture.hpp"
#include "test/odometry/synthetic_tracks.hpp"
#include "util/quaternion_math.hpp"

namespace {

using odometry::FrameTrail;

// The filter state stores the scalar part first, while Eigen's own coefficient order is x, y, z,
// w, so the parts are copied by name.
Eigen::Vector4d wxyz(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

// A filter whose current pose and trail poses walk along y with small turns,
// a frame trail of `elements` elements beside it, and the stereo rig.
struct AdapterFixture : ::testing::Test {
    odometry::Parameters parameters;
    synthetic_tracks::Rig rig{true};
    std::unique_ptr<ekf_test::Filter> filter;
    std::unique_ptr<FrameTrail> trail;
    // Refers to the filter and the trail, so it is declared after them and destroyed before them.
    std::unique_ptr<odometry::EKFVioAdapter> adapter;

    void build(int elements) {
        filter = std::make_unique<ekf_test::Filter>(parameters);
        trail = std::make_unique<FrameTrail>(parameters);
        const odometry::EkfStateLayout &layout = filter->impl.layout;
        // Starts at -1, the current pose, so the unsigned trail length is cast to keep the
        // comparison signed.
        for (int pose = -1; pose < static_cast<int>(layout.trailLength); ++pose) {
            const double e = pose + 1;
            filter->impl.x.segment<3>(layout.positionIndex(pose)) = Eigen::Vector3d(0.1, 0.3 * e, 0.02 * e);
            const Eigen::Quaterniond q(Eigen::AngleAxisd(0.05 * e, Eigen::Vector3d(0.2, 0.1, 1).normalized()));
            filter->impl.x.segment<4>(layout.orientationIndex(pose)) = wxyz(q);
        }
        // Added from the highest element down, so the last one added, number 100 at time 0, ends
        // up as element 0. Times therefore grow with age here: element 2 has number 102 and time
        // 0.2.
        for (int e = elements - 1; e >= 0; --e) trail->addFrame(100 + e, 0.1 * e);
        adapter = odometry::EKFVioAdapter::build(*filter->ekf, *trail, parameters);
        adapter->resizeTrackCache(rig.frames);
    }

    // Element e's observation of a world point in camera 0, with the point as
    // its stereo point when withPoint is set.
    void observe(int element, int trackId, const Eigen::Vector3d &world, bool withPoint) {
        std::vector<odometry::CameraPoseRecord> records;
        odometry::buildCameraPoseRecords(*filter->ekf, rig.frames, {{element, 0}}, records);
        const Eigen::Vector3d y = records[0].worldToCamera * (world - records[0].center);
        FrameTrail::Observation &o = trail->getFrame(element).observations[trackId];
        o.cameraIndex = {0, -1};
        o.camera[0].normalized = y.head<2>() / y.z();
        // A stereo point is stored as image position and inverse depth in the camera frame: a
        // camera point (1, 2, 4) becomes (0.25, 0.5, 0.25).
        if (withPoint) o.stereoPoint = Eigen::Vector3d(y.x() / y.z(), y.y() / y.z(), 1 / y.z());
    }
};

// Compares the adapter's matrices with the camera pose records, which reach the same poses by a
// separate path. Camera 1 is used, and both the current pose (element 0) and the previous one
// (element 1) are checked.
TEST_F(AdapterFixture, CameraPosesAreTheFilterPosesThroughTheExtrinsics) {
    build(3);
    const Eigen::Matrix4d M = rig.cameras[1].imuToCamera;
    const Eigen::Matrix4d currentToWorld = adapter->getCameraToWorld(M);
    EXPECT_TRUE((currentToWorld * adapter->getWorldToCamera(M)).isIdentity(1e-12));
    EXPECT_TRUE((adapter->getPreviousCameraToWorld(M) * adapter->getPreviousWorldToCamera(M)).isIdentity(1e-12));
    // The camera-to-world transform maps a camera point where the pose records place it.
    for (int element : {0, 1}) {
        std::vector<odometry::CameraPoseRecord> records;
        odometry::buildCameraPoseRecords(*filter->ekf, rig.frames, {{element, 1}}, records);
        const Eigen::Matrix4d toWorld = element == 0 ? currentToWorld : adapter->getPreviousCameraToWorld(M);
        const Eigen::Vector3d inCamera(0.3, -0.2, 4.0);
        const Eigen::Vector3d world = (toWorld * inCamera.homogeneous()).head<3>();
        EXPECT_TRUE((records[0].worldToCamera * (world - records[0].center)).isApprox(inCamera, 1e-12));
    }
}

// Four elements leave three trail poses, indices 0 to 2, and index 3 would need element 4. The
// time 0.21 is nearest to element 2 at 0.2, which is index 1.
TEST_F(AdapterFixture, TrailQueriesShiftByOneElement) {
    build(4);
    EXPECT_EQ(adapter->getTrailSize(), 3);
    EXPECT_EQ(adapter->getTrailFrameNumber(0), 101);
    EXPECT_EQ(adapter->findTrailIndex(0.0), -1);
    EXPECT_EQ(adapter->findTrailIndex(0.21), 1);
    EXPECT_EQ(adapter->getTrailPosition(-1), filter->ekf->getPosition());
    EXPECT_EQ(adapter->getTrailOrientation(1), filter->ekf->getTrailOrientation(1));
    EXPECT_THROW(adapter->getTrailFrameNumber(3), std::out_of_range);
}

TEST_F(AdapterFixture, KnownPointIsTakenFromTheNewestElementThatHasOne) {
    build(4);
    const Eigen::Vector3d world(4.0, 1.0, 0.5);
    observe(0, 9, world, false);
    observe(1, 9, world, false);
    observe(2, 9, world, true);
    // One unit off, so that a result taken from this older element would fail the comparison.
    observe(3, 9, world + Eigen::Vector3d(1, 0, 0), true);
    Eigen::Vector3d position;
    // The stored point is relative to the camera of element 2, so that element's pose has to carry
    // it into the world, not the current one.
    ASSERT_TRUE(adapter->getTrackPosition(9, true, 0.25, -1, -1, position));
    EXPECT_TRUE(position.isApprox(world, 1e-12));
}

TEST_F(AdapterFixture, TriangulationOverTheTrailOnlyWhenAsked) {
    build(4);
    const Eigen::Vector3d world(4.0, 1.0, 0.5);
    for (int e = 0; e < 4; ++e) observe(e, 9, world, false);
    // A recognisable value shows that a refused query leaves the output alone.
    Eigen::Vector3d position(7, 7, 7);
    EXPECT_FALSE(adapter->getTrackPosition(9, false, 0.25, -1, -1, position));
    EXPECT_EQ(position, Eigen::Vector3d(7, 7, 7));
    // Stereo tracking never triangulates across the trail, not even through triangulateTrack.
    EXPECT_FALSE(adapter->triangulateTrack(9, parameters, false, position));
    ASSERT_TRUE(adapter->getTrackPosition(9, true, 0.25, -1, -1, position));
    EXPECT_TRUE(position.isApprox(world, 1e-9));
    parameters.tracker.useStereo = false;
    // With the last flag set only a known stereo point will do, and this track has none; with it
    // clear the trail is triangulated.
    EXPECT_FALSE(adapter->triangulateTrack(9, parameters, true, position));
    EXPECT_TRUE(adapter->triangulateTrack(9, parameters, false, position));
    // Closer than the triangulation minimum: refused.
    EXPECT_FALSE(adapter->getTrackPosition(9, true, 10.0, -1, -1, position));
}

// The points lie on the optical axis, so depth and distance agree. The limits 0.25 and 4.0 have
// exact binary inverses, so rounding cannot push a point across the edge. A maximum of -1 means no
// limit, which is why 1e7 passes.
TEST_F(AdapterFixture, DistanceLimitsAreInclusive) {
    build(2);
    struct Case {
        double depth;
        double maxDistance;
        bool accepted;
    };
    const Case cases[] = {{0.2, -1, false}, {0.25, -1, true}, {1e7, -1, true}, {4.0, 4.0, true}, {4.5, 4.0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        FrameTrail::Observation &o = trail->getFrame(0).observations[9];
        o.cameraIndex = {0, 1};
        o.stereoPoint = Eigen::Vector3d(0, 0, 1.0 / c.depth);
        Eigen::Vector3d position;
        EXPECT_EQ(adapter->getTrackPosition(9, false, 0.25, 0.25, c.maxDistance, position), c.accepted);
        // triangulateTrack applies the configured limits, 0.25 m to 1e6 m.
        if (c.maxDistance < 0) {
            // 1e7 passes the query above but exceeds the configured 1e6, so here it is refused.
            EXPECT_EQ(adapter->triangulateTrack(9, parameters, true, position), c.accepted && c.depth <= 1e6);
        }
    }
}

// The new frame becomes element 0 and moves the older ones to 1 and 2. The cache still covers two
// elements, so the point in element 2, at depth 1 / 0.5 = 2, stays out of reach until the cache is
// resized to three.
TEST_F(AdapterFixture, ElementsAddedAfterTheRefreshAreOutsideTheCache) {
    build(2);
    trail->addFrame(200, 0.5);
    trail->getFrame(2).observations[9].cameraIndex = {0, -1};
    trail->getFrame(2).observations[9].stereoPoint = Eigen::Vector3d(0, 0, 0.5);
    trail->getFrame(1).observations[9].cameraIndex = {0, -1};
    trail->getFrame(0).observations[9].cameraIndex = {0, -1};
    Eigen::Vector3d position;
    EXPECT_FALSE(adapter->getTrackPosition(9, false, 0.25, -1, -1, position));
    adapter->resizeTrackCache(rig.frames);
    EXPECT_TRUE(adapter->getTrackPosition(9, false, 0.25, -1, -1, position));
}

} // namespace
