/*
 * Checks how FrameTrail::addTrackerOutput turns tracker output into the observations of the newest
 * trail element. Each test builds exact pixels from known points, ingests them through the
 * configured stereo rig and compares the stored observation with the geometry. The call also
 * writes into its arguments: the tests look at the tracks, the order list and the output's focal
 * length as well as at the trail. Tests that change a parameter do so before makeTrail, because
 * the trail is constructed from the parameters too.
 */
#include "odometry/frame_trail.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "odometry/output.hpp"
#include "test/odometry/synthetic_tracks.hpp"
#include "tracker/track.hpp"
#include "tracker/two_view_triangulation.hpp"
#include "util/parameters.hpp"
#include "util/quaternion_math.hpp"

namespace {

using odometry::FrameTrail;
using Observation = FrameTrail::Observation;

// The stereo rig at the identity pose and a trail whose element 0 waits for tracks.
struct IngestionFixture : ::testing::Test {
    // Googletest builds a new fixture for each test, so a changed parameter does not leak into the
    // next one.
    odometry::Parameters parameters;
    synthetic_tracks::Rig rig{true};
    odometry::Output output;
    std::vector<std::size_t> order;

    // The frame is added first because ingestion writes its observations into element 0.
    FrameTrail makeTrail() {
        FrameTrail trail(parameters);
        trail.addFrame(0, 0.0);
        return trail;
    }

    // A track of the IMU-frame point, seen by both cameras unless secondStatus says otherwise.
    tracker::Track trackOf(int id, const Eigen::Vector3d &point,
        tracker::TrackStatus secondStatus = tracker::TrackStatus::OBSERVED) const {
        tracker::Track track;
        track.id = id;
        for (int k = 0; k < 2; ++k) {
            // The point goes from the IMU frame to camera k, whose model then gives the pixel
            // without noise.
            const Eigen::Vector3d inCamera = (rig.cameras[k].imuToCamera * point.homogeneous()).head<3>();
            Eigen::Vector2d pixel;
            // ASSERT_TRUE cannot be used here, since it needs a function returning void.
            EXPECT_TRUE(rig.cameras[k].model->rayToPixel(inCamera, pixel));
            track.camera[k] = k;
            track.point[k] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
        // Slot 1 keeps its pixel and camera index whatever its status, so a mono result can only
        // come from the status.
        track.status = {tracker::TrackStatus::OBSERVED, secondStatus};
        return track;
    }

    Eigen::Vector3d inFirstCamera(const Eigen::Vector3d &point) const {
        return (rig.cameras[0].imuToCamera * point.homogeneous()).head<3>();
    }
};

TEST_F(IngestionFixture, StereoTrackGetsItsPointRangeAndOrder) {
    FrameTrail trail = makeTrail();
    const Eigen::Vector3d point(3.0, 0.4, -0.2);
    // Both tracks show the same point, so the preset range is the only difference that matters
    // between them.
    std::vector<tracker::Track> tracks = {trackOf(5, point), trackOf(6, point)};
    tracks[1].range = 9.0f;
    trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);

    // The order list holds indices into tracks, not track ids.
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));
    EXPECT_FLOAT_EQ(output.focalLength, static_cast<float>(rig.cameras[0].model->getFocalLength()));
    const Observation &o = trail.getFrame(0).observations.at(5);
    EXPECT_TRUE(o.stereoValid);
    EXPECT_EQ(o.cameraIndex[1], 1);
    const Eigen::Vector3d c = inFirstCamera(point);
    // stereoPoint stores (x/z, y/z, 1/z) in the first camera's frame, so its last entry is
    // inverted to get the depth.
    EXPECT_NEAR(1.0 / o.stereoPoint.z(), c.z(), 1e-3);
    EXPECT_NEAR(o.stereoPoint.x(), c.x() / c.z(), 1e-5);
    // The range is the Euclidean distance from the first camera, not the depth along z.
    EXPECT_NEAR(tracks[0].range, c.norm(), 1e-3);
    // A range the tracker already knew is kept.
    EXPECT_EQ(tracks[1].range, 9.0f);
}

TEST_F(IngestionFixture, UnobservedSecondSlotMakesAMonoTrack) {
    FrameTrail trail = makeTrail();
    std::vector<tracker::Track> tracks = {trackOf(5, {3.0, 0.4, -0.2}, tracker::TrackStatus::NOT_OBSERVED)};
    trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
    const Observation &o = trail.getFrame(0).observations.at(5);
    EXPECT_EQ(o.cameraIndex[1], -1);
    EXPECT_FALSE(o.stereoValid);
    EXPECT_EQ(o.stereoPoint, Eigen::Vector3d::Zero());
    // The track did carry a real second pixel; the record must hold the (-1, -1) marker instead.
    EXPECT_EQ(o.camera[1].pixel, Eigen::Vector2d(-1, -1));
    EXPECT_EQ(tracks[0].range, -1.0f);
}

TEST_F(IngestionFixture, DistanceLimitRemovesTheFarPartnerFromRecordAndTrack) {
    parameters.odometry.limitStereoDepth = true;
    FrameTrail trail = makeTrail();
    // The two points lie about 25 and 10 units away, on either side of the default limit.
    std::vector<tracker::Track> tracks = {trackOf(5, {25.0, 0.5, 0.3}), trackOf(6, {10.0, 0.5, 0.3})};
    trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
    const Observation &far = trail.getFrame(0).observations.at(5);
    EXPECT_EQ(far.cameraIndex[1], -1);
    EXPECT_FALSE(far.stereoValid);
    // The partner is also cleared in the caller's track, so later users of the list see a mono
    // track as well.
    EXPECT_EQ(tracks[0].camera[1], -1);
    EXPECT_EQ(tracks[0].status[1], tracker::TrackStatus::NONE);
    EXPECT_EQ(tracks[0].range, -1.0f);
    EXPECT_TRUE(trail.getFrame(0).observations.at(6).stereoValid);
    EXPECT_EQ(tracks[1].camera[1], 1);
}

TEST_F(IngestionFixture, DepthErrorScaleActsAlongTheRayOnly) {
    const Eigen::Vector3d point(2.0, 0.7, 0.3);
    std::vector<tracker::Track> tracks = {trackOf(5, point)};
    Eigen::Matrix3d unscaled;
    {
        // The inner scope ends this trail before the scaled run, so the covariance is copied out
        // of it.
        FrameTrail trail = makeTrail();
        trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
        const Observation &o = trail.getFrame(0).observations.at(5);
        // Scale 1 leaves the triangulation's own covariance, bit for bit.
        Eigen::Vector3d y;
        Eigen::Matrix3d covariance;
        Eigen::Matrix<double, 3, 4> jacobian;
        // Takes a point from the second camera to the IMU and from there to the first camera.
        const Eigen::Matrix4d secondToFirst =
            rig.cameras[0].imuToCamera * rig.cameras[1].imuToCamera.inverse();
        // Stops the test on failure, as the outputs compared below might then be unset.
        ASSERT_TRUE(odometry::triangulateTwoViews(
            o.camera[0].normalized, o.camera[1].normalized, secondToFirst, y, &covariance, &jacobian));
        EXPECT_EQ(o.stereoCovariance, covariance);
        EXPECT_EQ(o.stereoJacobian, jacobian);
        unscaled = o.stereoCovariance;
    }
    parameters.odometry.trackDepthErrorScale = 3.0f;
    FrameTrail trail = makeTrail();
    trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
    const Observation &o = trail.getFrame(0).observations.at(5);

    // Compare in Euclidean coordinates: along the ray 9 times, across unchanged.
    Eigen::Matrix3d J;
    // J is the derivative of the Euclidean point by the inverse-depth coordinates, so J * C * J^T
    // carries a covariance C over to Euclidean space.
    const Eigen::Vector3d p = util::inverseDepthProjection(o.stereoPoint, J);
    const Eigen::Matrix3d before = J * unscaled * J.transpose();
    const Eigen::Matrix3d after = J * o.stereoCovariance * J.transpose();
    const Eigen::Vector3d ray = p.normalized();
    // The cross product is perpendicular to the ray, and nonzero because the ray does not run
    // along the x axis.
    const Eigen::Vector3d across = ray.cross(Eigen::Vector3d::UnitX()).normalized();
    // The scale of 3 applies to the standard deviation, so the variance grows by 3 * 3 = 9.
    EXPECT_NEAR(ray.dot(after * ray) / ray.dot(before * ray), 9.0, 1e-4);
    EXPECT_NEAR(across.dot(after * across), across.dot(before * across), 1e-9 * before.norm());
}

TEST_F(IngestionFixture, TrackDepthReplacesTheStereoPair) {
    parameters.odometry.useTrackDepth = true;
    FrameTrail trail = makeTrail();
    std::vector<tracker::Track> tracks = {trackOf(5, {3.0, 0.4, -0.2})};
    // Differs on purpose from the true distance of about 3, so a triangulated point could not pass
    // the check below.
    tracks[0].range = 2.0f;
    trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
    const Observation &o = trail.getFrame(0).observations.at(5);
    EXPECT_EQ(o.cameraIndex[1], -1);
    // Undoes the inverse-depth form: dividing x/z and y/z by 1/z gives back x and y.
    const Eigen::Vector3d p(o.stereoPoint.x() / o.stereoPoint.z(), o.stereoPoint.y() / o.stereoPoint.z(),
        1.0 / o.stereoPoint.z());
    EXPECT_NEAR(p.norm(), 2.0, 1e-9);
}

TEST_F(IngestionFixture, RepeatedIdIsIngestedAndOrderedOnce) {
    FrameTrail trail = makeTrail();
    std::vector<tracker::Track> tracks = {
        trackOf(5, {3.0, 0.4, -0.2}), trackOf(8, {4.0, 0.0, 0.0}), trackOf(5, {2.0, -0.5, 0.1})};
    trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
    // Index 2 repeats id 5 and gets no entry.
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));
    const Observation &o = trail.getFrame(0).observations.at(5);
    // The first occurrence wins. Exact equality works because the stored pixel came from these
    // same floats.
    EXPECT_EQ(o.camera[0].pixel.cast<float>(), Eigen::Vector2f(tracks[0].point[0].x, tracks[0].point[0].y));
}

TEST_F(IngestionFixture, EmptyListStillWritesFocalLengthAndPrunes) {
    FrameTrail trail = makeTrail();
    std::vector<tracker::Track> tracks = {trackOf(5, {3.0, 0.4, -0.2})};
    trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
    trail.addFrame(1, 0.1);
    tracks.clear();
    // Stale values in order and focalLength show that the call overwrites both even without
    // tracks.
    order = {3};
    output.focalLength = -1;
    trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
    EXPECT_TRUE(order.empty());
    EXPECT_GT(output.focalLength, 0);
    // Element 1 is now the older frame; its observation of track 5 goes because the new list no
    // longer has that track.
    EXPECT_TRUE(trail.getFrame(1).observations.empty());
}

TEST_F(IngestionFixture, VelocitiesComeFromThePreviousElement) {
    FrameTrail trail = makeTrail();
    std::vector<tracker::Track> tracks = {trackOf(5, {3.0, 0.4, -0.2})};
    trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
    // Copied by value, since element 0 is a different frame after the next addFrame.
    const Eigen::Vector2d first = trail.getFrame(0).observations.at(5).camera[0].normalized;
    trail.addFrame(1, 0.1);
    // The velocity divides by the time between the two elements, here 0.1.
    trail.getFrame(0).time = 0.1;
    // A shift of 0.03 at a depth of about 3 moves the normalized point by about 0.01. Over 0.1
    // that is a velocity near 0.1, well above the 0.05 bound below.
    tracks = {trackOf(5, {3.0, 0.43, -0.2})};
    trail.addTrackerOutput(tracks, output, order, rig.frames, parameters, nullptr);
    const Observation &o = trail.getFrame(0).observations.at(5);
    EXPECT_TRUE(o.camera[0].normalizedVelocity.isApprox((o.camera[0].normalized - first) / 0.1, 1e-9));
    EXPECT_GT(o.camera[0].normalizedVelocity.norm(), 0.05);
}

} // namespace
