/*
 * Runs the ICP chain on simulated scans taken from known poses and checks that it recovers their
 * relative pose or refuses to answer. Each scan becomes a cloud in map coordinates through
 * keyFrameCloud, align estimates a correction for the second cloud, and the corrected pose is
 * compared with the truth. The refusal tests pass the clouds to the chain directly and repeat a
 * failed alignment with a minimum lowered to 0, which shows which check refused it.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/icp_chain.hpp"
#include "test/slam/room_scans.hpp"

namespace slam {
namespace {

using test::angleDegrees;
using test::poseFrom;
using test::scanRoom;
using test::ScanSettings;

// Two scans of a 6 × 5 × 3 m room from sensors 0.3 m apart; the second
// sensor's map pose is perturbed and the alignment must undo the perturbation.
class RoomAlignment : public ::testing::Test {
protected:
    const synthetic::Room room{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(6, 5, 3), 7};
    // The angles are yaw, pitch and roll in degrees, so A and B differ by 4 degrees of yaw and 1
    // degree each of pitch and roll besides the 0.3 m along x.
    const util::Pose poseA = poseFrom({2.5, 2.4, 1.4}, 10, 2, -1);
    const util::Pose poseB = poseFrom({2.8, 2.4, 1.4}, 14, 1, 0);

    struct Outcome {
        bool success = false;
        util::Pose relative;
    };

    // Aligns B, placed at `perturbedB`, to A the way key frames are aligned:
    // both clouds in map coordinates, the correction applied to B's pose.
    Outcome align(IcpChain &chain, const util::PointCloud &a, const util::PointCloud &b, const util::Pose &perturbedB,
        float minOverlap = 0.3f, float minRatio = 0.1f, bool fourDof = false) {
        const pm::DataPoints cloudA = chain.keyFrameCloud(1, std::make_shared<util::PointCloud>(a), poseA);
        const pm::DataPoints cloudB = chain.keyFrameCloud(2, std::make_shared<util::PointCloud>(b), perturbedB);
        util::Pose correction;
        Outcome outcome;
        outcome.success = chain.align(cloudA, cloudB, correction, minOverlap, minRatio, fourDof, "compute");
        // The correction acts in map coordinates and so multiplies B's pose from the left. If it
        // is exact, correction times perturbedB is poseB again and the result equals truth().
        outcome.relative = util::composePoses(util::invertPose(poseA), util::composePoses(correction, perturbedB))
                               .normalized();
        return outcome;
    }

    util::Pose truth() const { return util::composePoses(util::invertPose(poseA), poseB); }
};

TEST_F(RoomAlignment, UndoesPerturbationsOfTheSecondPose) {
    struct Perturbation {
        const char *what;
        Eigen::Vector3d translation;
        double yaw, pitch, roll;
    };
    // Each translation is at most 0.1 m long and no angle exceeds 2 degrees; "largest", for
    // example, moves by 0.07 m on two axes, about 0.099 m in all.
    const std::vector<Perturbation> perturbations = {
        {"translation only", {0.1, 0, 0}, 0, 0, 0},
        {"yaw only", {0, 0, 0}, 2, 0, 0},
        {"all axes", {0.06, -0.05, 0.06}, -1.5, 1, 1},
        {"tilted", {0.0, 0.07, -0.07}, 1.2, -1.2, 1},
        {"largest", {0.07, 0.07, 0}, 2, 0, 0},
    };
    // Point to point converges slowly on sampled planes: it gets denser scans
    // and more iterations than the default 20.
    struct Mode {
        bool pointToPlane;
        int rays, iterations;
        double metres, degrees;
    };
    for (const Mode &mode : {Mode{true, 6000, 20, 0.005, 0.1}, Mode{false, 20000, 40, 0.02, 0.3}}) {
        ScanSettings settings;
        settings.rays = mode.rays;
        const auto a = scanRoom(room, poseA, settings);
        settings.seed = 2;
        // Only the seed changes between the scans; B keeps A's ray count and other settings.
        const auto b = scanRoom(room, poseB, settings);
        odometry::SlamParameters parameters;
        parameters.icpPointToPlane = mode.pointToPlane;
        parameters.icpMaxIterations = mode.iterations;
        for (const Perturbation &p : perturbations) {
            SCOPED_TRACE(std::string(p.what) + (mode.pointToPlane ? ", point to plane" : ", point to point"));
            IcpChain chain(parameters);
            const util::Pose error = poseFrom(p.translation, p.yaw, p.pitch, p.roll);
            // The position error is added and the rotation error applied to the orientation alone,
            // so B turns about its own sensor. Composing the two poses would turn it about the map
            // origin instead, where 2 degrees at a distance of 3.7 m would add about 0.13 m of
            // shift.
            const util::Pose perturbed(poseB.position + error.position, error.orientation * poseB.orientation);
            const Outcome outcome = align(chain, *a, *b, perturbed);
            ASSERT_TRUE(outcome.success);
            EXPECT_LT((outcome.relative.position - truth().position).norm(), mode.metres);
            EXPECT_LT(angleDegrees(outcome.relative.orientation, truth().orientation), mode.degrees);
        }
    }
}

TEST_F(RoomAlignment, FourDegreesOfFreedomFixYawAndLeaveATilt) {
    const auto a = scanRoom(room, poseA);
    const auto b = scanRoom(room, poseB);
    odometry::SlamParameters parameters;
    IcpChain chain(parameters);
    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(M_PI / 180, Eigen::Vector3d::UnitX()));
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(2 * M_PI / 180, Eigen::Vector3d::UnitZ()));
    // The tilt acts first and the yaw after it, both about map axes. A correction limited to
    // translation and yaw can cancel the outer yaw but has to leave the tilt behind.
    const util::Pose perturbed(poseB.position + Eigen::Vector3d(0.03, 0.02, 0), yaw * tilt * poseB.orientation);
    const Outcome outcome = align(chain, *a, *b, perturbed, 0.3f, 0.1f, true);
    ASSERT_TRUE(outcome.success);
    // The map-frame error left: the tilt of 1 degree about a horizontal axis.
    const Eigen::Quaterniond before = poseA.orientation * truth().orientation;
    // Multiplying by A's orientation turns a relative orientation back into B's orientation in the
    // map. The quotient below is then the remaining error in map axes, where its z component is
    // the yaw part.
    const Eigen::Quaterniond after = poseA.orientation * outcome.relative.orientation;
    const Eigen::AngleAxisd left(after * before.inverse());
    EXPECT_NEAR(left.angle() * 180 / M_PI, 1.0, 0.15);
    // A z component under 0.1 keeps the axis within about 6 degrees of horizontal, so hardly any
    // yaw is left.
    EXPECT_LT(std::abs(left.axis().z()), 0.1);
}

TEST_F(RoomAlignment, RefusesWhatGeometryDoesNotConstrain) {
    odometry::SlamParameters parameters;
    {
        SCOPED_TRACE("a corridor seen within 5 m");
        const synthetic::Room corridor(Eigen::Vector3d(-50, 0, 0), Eigen::Vector3d(50, 3, 2.5), 3);
        ScanSettings near;
        // The end walls are 50 m away and never seen within this range. The visible walls, floor
        // and ceiling all run along x, so nothing fixes a shift in that direction.
        near.maxRange = 5;
        const util::Pose sensorA = poseFrom({0, 1.5, 1.2}), sensorB = poseFrom({0.3, 1.5, 1.2});
        const auto a = scanRoom(corridor, sensorA, near);
        const auto b = scanRoom(corridor, sensorB, near);
        IcpChain chain(parameters);
        const pm::DataPoints cloudA = chain.keyFrameCloud(1, a, sensorA);
        // B is placed 0.05 m too far along the corridor, which is the direction the scans cannot
        // correct.
        const pm::DataPoints cloudB = chain.keyFrameCloud(2, b, poseFrom({0.35, 1.5, 1.2}));
        util::Pose correction;
        EXPECT_FALSE(chain.align(cloudA, cloudB, correction, 0.3f, 0.1f, false, "compute"));
        // Only the conditioning refuses it.
        EXPECT_TRUE(chain.align(cloudA, cloudB, correction, 0.3f, 0.0f, false, "compute"));
    }
    {
        SCOPED_TRACE("bare floor");
        ScanSettings floorOnly;
        // With points from one plane only, sliding within the plane or turning about its normal
        // leaves the point to plane distances unchanged.
        floorOnly.keep = [](const Eigen::Vector3d &, int plane) { return plane == 4; };
        const auto a = scanRoom(room, poseA, floorOnly);
        const auto b = scanRoom(room, poseB, floorOnly);
        IcpChain chain(parameters);
        const pm::DataPoints cloudA = chain.keyFrameCloud(1, a, poseA);
        const pm::DataPoints cloudB = chain.keyFrameCloud(2, b, poseB);
        util::Pose correction;
        EXPECT_FALSE(chain.align(cloudA, cloudB, correction, 0.3f, 0.1f, false, "compute"));
        // The same clouds pass once the minimum ratio is 0, so neither the overlap nor the
        // matching caused the refusal.
        EXPECT_TRUE(chain.align(cloudA, cloudB, correction, 0.3f, 0.0f, false, "compute"));
    }
}

TEST_F(RoomAlignment, AMotionBeyondTheBoundFailsSilently) {
    const auto a = scanRoom(room, poseA);
    const auto b = scanRoom(room, poseB);
    odometry::SlamParameters parameters;
    parameters.icpMaxCorrespondenceDistance = 1;
    struct Case {
        double offset;
        bool success;
    };
    // With a correspondence distance of 1 m the limit on the motion lies between these two
    // offsets: 0.30 m is still corrected and 0.36 m is refused.
    for (const Case &c : {Case{0.30, true}, Case{0.36, false}}) {
        SCOPED_TRACE(c.offset);
        IcpChain chain(parameters);
        const util::Pose perturbed(poseB.position + Eigen::Vector3d(0, c.offset, 0), poseB.orientation);
        testing::internal::CaptureStderr();
        const Outcome outcome = align(chain, *a, *b, perturbed);
        // Nothing may be printed in either case; the caller learns of the failure from the return
        // value alone.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(outcome.success, c.success);
    }
}

TEST_F(RoomAlignment, CloudsSharingUnderAFifthFailTheOverlap) {
    ScanSettings west, east;
    west.keep = [](const Eigen::Vector3d &p, int) { return p.x() < 3; };
    // East sees the other half of the room plus a strip 0.6 m wide and high along one lower edge.
    // That strip and the seam at x = 3 are all it shares with west.
    east.keep = [](const Eigen::Vector3d &p, int) { return p.x() >= 3 || (p.y() < 0.6 && p.z() < 0.6); };
    const auto a = scanRoom(room, poseA, west);
    const auto b = scanRoom(room, poseB, east);
    odometry::SlamParameters parameters;
    IcpChain chain(parameters);
    const pm::DataPoints cloudA = chain.keyFrameCloud(1, a, poseA);
    const pm::DataPoints cloudB = chain.keyFrameCloud(2, b, poseB);
    // Both clouds are placed at their true poses, so the identity is already the right correction
    // and the ratio measures the shared surface itself.
    EXPECT_LT(chain.overlapRatio(cloudA, cloudB, util::Pose::identity()), 0.2f);
    util::Pose correction;
    // The minimum ratio is 0 here, which leaves the overlap of 0.3 as the check that refuses.
    // Lowering it to 0 as well lets the same pair through.
    EXPECT_FALSE(chain.align(cloudA, cloudB, correction, 0.3f, 0.0f, false, "compute"));
    EXPECT_TRUE(chain.align(cloudA, cloudB, correction, 0.0f, 0.0f, false, "compute"));
}

TEST_F(RoomAlignment, CloudsWithoutNormalsAlignWithTheirOwnNormals) {
    ScanSettings bare;
    // The scans carry no normals although the default point to plane alignment needs them, so the
    // chain has to derive them in one of the two ways below.
    bare.normals = false;
    const auto a = scanRoom(room, poseA, bare);
    const auto b = scanRoom(room, poseB, bare);
    const util::Pose perturbed(poseB.position + Eigen::Vector3d(0.05, -0.04, 0.02),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitZ())) * poseB.orientation);
    struct Mode {
        const char *what;
        bool spectral, estimate;
    };
    for (const Mode &mode : {Mode{"spectral decomposition", true, false}, Mode{"normal estimation", false, true}}) {
        SCOPED_TRACE(mode.what);
        odometry::SlamParameters parameters;
        parameters.pointCloudSpectralDecomposition = mode.spectral;
        parameters.pointCloudNormalsEnabled = mode.estimate;
        // The neighbour distance is raised from its default of 0.1 m, so that points of these
        // scans find enough neighbours for a normal.
        parameters.pointCloudNormalsMaxDistance = 0.3f;
        IcpChain chain(parameters);
        const Outcome outcome = align(chain, *a, *b, perturbed);
        ASSERT_TRUE(outcome.success);
        EXPECT_LT((outcome.relative.position - truth().position).norm(), 0.01);
        EXPECT_LT(angleDegrees(outcome.relative.orientation, truth().orientation), 0.2);
    }
}

} // namespace
} // namespace slam
