/*
 * Checks how the adapter turns odometry outputs into camera poses, trail entries and track
 * positions. An output enters through setOutput, or a bare pose through setOutputPose, and all
 * queries answer from what was set last. Expected matrices are built here from the output's poses
 * and a camera matrix, independently of the adapter. Trail index -1 stands for the current pose
 * and 0 for the newest pose of the trail, with older poses after it. Until an output with status 2
 * arrives the adapter reports identity poses and an empty trail.
 */
#include "odometry/next_gen_vio_adapter.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <memory>
#include <stdexcept>
#include <vector>

#include "odometry/output.hpp"
#include "odometry/point_feature.hpp"
#include "util/quaternion_math.hpp"

namespace {

using odometry::Output;

// The outputs keep quaternions scalar first, while Eigen stores its coefficients scalar last, so
// the parts are picked by name rather than copied as a block.
Eigen::Vector4d wxyz(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

Eigen::Vector4d turn(double angle, const Eigen::Vector3d &axis) {
    // AngleAxisd needs a unit axis; normalising here lets the tests pass axes such as (0.1, 0.2,
    // 1.0).
    return wxyz(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// The IMU-to-world transform of a pose, T = [R(q)^T p], built apart from the adapter.
Eigen::Matrix4d imuToWorld(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    // R(q) turns world vectors into the IMU frame; its transpose brings them back.
    T.topLeftCorner<3, 3>() = util::quaternionToRotationMatrix(q).transpose();
    // The position is already in world coordinates, so unlike the rotation it goes in unchanged.
    T.topRightCorner<3, 1>() = p;
    return T;
}

// A camera 5 cm to the side of the IMU, turned a little.
Eigen::Matrix4d imuToCamera() {
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    // The matrix takes IMU coordinates to camera coordinates, which is why the tests build camera
    // to world as T * M.inverse(): camera to IMU first, then IMU to world.
    M.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 2, 0.5).normalized()).toRotationMatrix();
    M.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.01, 0.02);
    return M;
}

Output::PoseTrailPose trailPose(double time, int frameNumber, const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    Output::PoseTrailPose pose;
    pose.time = time;
    pose.frameNumber = frameNumber;
    pose.position = p;
    pose.orientation = q;
    return pose;
}

// A tracking output at time 2.0 (tag 40) with a trail of three poses 0.1 s apart.
Output trackingOutput() {
    Output output;
    // Status 2 is the value the adapter counts as tracking; the test below sets 1 to get an output
    // it must disregard.
    output.status = 2;
    output.time = 2.0;
    output.tag = 40;
    output.setPosition(Eigen::Vector3d(1.0, 2.0, 0.5));
    output.setOrientation(turn(0.7, Eigen::Vector3d(0.1, 0.2, 1.0)));
    auto trail = std::make_shared<Output::PoseTrail>();
    for (int i = 0; i < 3; ++i) {
        // Newest first, one step older each time: times 1.9, 1.8, 1.7 with frame numbers 39, 38,
        // 37. Every pose differs, so mixing up two trail entries shows in the results.
        trail->push_back(trailPose(1.9 - 0.1 * i, 39 - i, Eigen::Vector3d(0.9 - 0.1 * i, 2.0, 0.5 + 0.01 * i),
            turn(0.6 - 0.1 * i, Eigen::Vector3d(0.1, 0.2, 1.0))));
    }
    output.setPoseTrail(trail);
    return output;
}

odometry::PointFeature feature(int trackId, const Eigen::Vector3d &position) {
    odometry::PointFeature point;
    point.trackId = trackId;
    point.position = position;
    return point;
}

TEST(NextGenVioAdapterTest, BeforeATrackingOutputPosesAreIdentityAndTheTrailEmpty) {
    const std::unique_ptr<odometry::NextGenVioAdapter> adapter = odometry::NextGenVioAdapter::build();
    const Eigen::Matrix4d M = imuToCamera();
    // A marker value: a lookup that fails has to leave the caller's position untouched.
    Eigen::Vector3d position(7, 7, 7);
    // The first round sees a fresh adapter, the second one that was given a non-tracking output at
    // the end of the first.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(adapter->isTracking());
        EXPECT_EQ(adapter->getCameraToWorld(M), Eigen::Matrix4d::Identity());
        EXPECT_EQ(adapter->getWorldToCamera(M), Eigen::Matrix4d::Identity());
        EXPECT_EQ(adapter->getPreviousCameraToWorld(M), Eigen::Matrix4d::Identity());
        EXPECT_EQ(adapter->getPreviousWorldToCamera(M), Eigen::Matrix4d::Identity());
        EXPECT_EQ(adapter->getTrailSize(), 0);
        EXPECT_FALSE(adapter->getTrackPosition(1, true, 0, 0, 0, position));
        EXPECT_EQ(position, Eigen::Vector3d(7, 7, 7));
        // An output that does not track changes none of that, whatever its poses.
        Output initialising = trackingOutput();
        initialising.status = 1;
        adapter->setOutput(initialising);
    }
}

TEST(NextGenVioAdapterTest, SlotsAreTheOutputPosesThroughTheCameraMatrix) {
    const std::unique_ptr<odometry::NextGenVioAdapter> adapter = odometry::NextGenVioAdapter::build();
    const Output output = trackingOutput();
    adapter->setOutput(output);
    const Eigen::Matrix4d M = imuToCamera();
    // T belongs to the current pose and T0 to trail entry 0, which stands in for the previous
    // frame.
    const Eigen::Matrix4d T = imuToWorld(output.getPosition(), output.getOrientation());
    const Eigen::Matrix4d T0 = imuToWorld(output.getPoseTrailPosition(0), output.getPoseTrailOrientation(0));
    ASSERT_TRUE(adapter->isTracking());
    EXPECT_LT((adapter->getCameraToWorld(M) - T * M.inverse()).norm(), 1e-12);
    EXPECT_LT((adapter->getWorldToCamera(M) - M * T.inverse()).norm(), 1e-12);
    // The previous frame is the newest trail pose, not an older one.
    EXPECT_LT((adapter->getPreviousCameraToWorld(M) - T0 * M.inverse()).norm(), 1e-12);
    EXPECT_LT((adapter->getPreviousWorldToCamera(M) - M * T0.inverse()).norm(), 1e-12);

    EXPECT_EQ(adapter->getTrailSize(), 3);
    EXPECT_EQ(adapter->getTrailPosition(-1), output.getPosition());
    EXPECT_EQ(adapter->getTrailOrientation(-1), output.getOrientation());
    EXPECT_EQ(adapter->getTrailTime(-1), 2.0);
    // The current pose takes its frame number from the output's tag.
    EXPECT_EQ(adapter->getTrailFrameNumber(-1), 40);
    EXPECT_EQ(adapter->getTrailPosition(2), output.getPoseTrailPosition(2));
    EXPECT_EQ(adapter->getTrailOrientation(1), output.getPoseTrailOrientation(1));
    EXPECT_EQ(adapter->getTrailTime(1), output.getPoseTrailTime(1));
    EXPECT_EQ(adapter->getTrailFrameNumber(2), 37);
    // EXPECT_THROW checks only the type, so the inner handler compares the message and throws
    // again; without that second throw no exception would reach the macro. Index 3 is one past the
    // last of the three trail poses.
    EXPECT_THROW(
        {
            try {
                adapter->getTrailPosition(3);
            } catch (const std::out_of_range &error) {
                EXPECT_STREQ(error.what(), "invalid vector subscript");
                throw;
            }
        },
        std::out_of_range);

    // Trail times 1.9, 1.8, 1.7: nearest, the first of a tie, beyond both ends.
    const struct {
        double time;
        // 1.79 is closest to 1.8, index 1. 1.75 lies halfway between 1.8 and 1.7, up to rounding,
        // and goes to the lower index, as does 1.85 between 1.9 and 1.8.
        int index;
    } nearest[] = {{1.79, 1}, {1.75, 1}, {1.85, 0}, {5.0, 0}, {0.0, 2}};
    for (const auto &c : nearest) EXPECT_EQ(adapter->findTrailIndex(c.time), c.index) << c.time;
    adapter->setOutput(Output());
    // The answer is 0 even for an output on which no trail was set, so a caller cannot take the
    // index as proof that a trail pose exists and has to look at getTrailSize() as well.
    EXPECT_EQ(adapter->findTrailIndex(1.0), 0);
}

TEST(NextGenVioAdapterTest, TracksArePlacedByTheLatestOutputsPointFeatures) {
    const std::unique_ptr<odometry::NextGenVioAdapter> adapter = odometry::NextGenVioAdapter::build();
    Output output = trackingOutput();
    // Track 4 appears twice, and ids 0 and -3 mark the border: 0 is an ordinary track, a negative
    // id is not.
    output.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(std::vector<odometry::PointFeature>{
        feature(4, Eigen::Vector3d(1, 0, 0)), feature(-3, Eigen::Vector3d(0, 1, 0)),
        feature(4, Eigen::Vector3d(0, 0, 1)), feature(0, Eigen::Vector3d(2, 2, 2))});
    adapter->setOutput(output);
    Eigen::Vector3d position;
    // Of two features of one track the later one holds.
    ASSERT_TRUE(adapter->getTrackPosition(4, false, 0, 0, 0, position));
    EXPECT_EQ(position, Eigen::Vector3d(0, 0, 1));
    // Distance limits do not apply.
    ASSERT_TRUE(adapter->getTrackPosition(0, true, 10, 10, 0.1, position));
    EXPECT_EQ(position, Eigen::Vector3d(2, 2, 2));
    // A SLAM point without a track places no track.
    EXPECT_FALSE(adapter->getTrackPosition(-3, false, 0, 0, 0, position));

    // Each output replaces the known track positions as a whole. One without a point cloud
    // therefore makes track 4 unknown again instead of keeping its last place.
    output.pointCloud.reset();
    adapter->setOutput(output);
    EXPECT_FALSE(adapter->getTrackPosition(4, false, 0, 0, 0, position));
}

TEST(NextGenVioAdapterTest, FollowingTheImuPoseKeepsTheHeldPoseAsTheOnlyTrailPose) {
    const std::unique_ptr<odometry::NextGenVioAdapter> adapter = odometry::NextGenVioAdapter::build();
    const Output output = trackingOutput();
    adapter->setOutput(output);
    const Eigen::Vector3d position(1.1, 2.2, 0.4);
    const Eigen::Vector4d orientation = turn(0.8, Eigen::Vector3d(0.1, 0.2, 1.0));
    // The pose held until now, at 2.0 with tag 40, moves to trail index 0 and the three earlier
    // trail poses are dropped. The output holds its trail through a shared_ptr, so shortening it
    // in place could also alter the caller's copy, which is why its size is checked further down.
    adapter->setOutputPose(2.05, position, orientation);

    ASSERT_EQ(adapter->getTrailSize(), 1);
    EXPECT_EQ(adapter->getTrailPosition(0), output.getPosition());
    EXPECT_EQ(adapter->getTrailOrientation(0), output.getOrientation());
    EXPECT_EQ(adapter->getTrailTime(0), 2.0);
    EXPECT_EQ(adapter->getTrailFrameNumber(0), 40);
    EXPECT_EQ(adapter->getTrailPosition(-1), position);
    EXPECT_EQ(adapter->getTrailTime(-1), 2.05);
    const Eigen::Matrix4d M = imuToCamera();
    EXPECT_LT((adapter->getCameraToWorld(M) - imuToWorld(position, orientation) * M.inverse()).norm(), 1e-12);
    // The previous camera pose follows the shortened trail: it now comes from the output's own
    // pose, not from the trail entry at 1.9 that served before.
    EXPECT_LT((adapter->getPreviousCameraToWorld(M) -
                  imuToWorld(output.getPosition(), output.getOrientation()) * M.inverse())
                  .norm(),
        1e-12);
    // The estimator's own trail is left as it was.
    EXPECT_EQ(output.poseTrailSize(), 3);

    // A second step does not lengthen the trail: the pose of 2.05 takes index 0 and the one of 2.0
    // is gone.
    adapter->setOutputPose(2.1, position, orientation);
    EXPECT_EQ(adapter->getTrailSize(), 1);
    EXPECT_EQ(adapter->getTrailTime(0), 2.05);
}

} // namespace
