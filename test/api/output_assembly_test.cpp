/*
 * Checks how an odometry output becomes a public output record. Each test sets the rig's cameras,
 * transforms and switches, calls build(), and passes outputs to assembly->onOutput(), which takes
 * a record from a pool, fills it, shows it to the recorder and then delivers it to the processor.
 * The results are read back through delivered(), last() and the two recorder lists. Expected poses
 * are computed separately with util::poseToMatrix, and expected motion by differentiating a path.
 * The last tests cover the pool: outputs without one, reuse of records and its upper limit.
 */
#include "api/output_assembly.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "odometry/point_feature.hpp"
#include "tracker/frame_visualization.hpp"
#include "test/api/output_fixtures.hpp"
#include "util/quaternion_math.hpp"

namespace {

using api::InternalAPI;

// Takes w first, the order of the odometry's quaternions, and scales to unit length so that tests
// can pass rounded components.
Eigen::Vector4d unitQuaternion(double w, double x, double y, double z) { return Eigen::Vector4d(w, x, y, z).normalized(); }

// The principal point is the centre of the 640 by 480 image. The focal length is the only
// difference between these cameras, so tests use it to tell them apart.
std::shared_ptr<const vexolan::Camera> pinhole(double focalLength) {
    return vexolan::Camera::buildPinhole({{{focalLength, 0, 320}, {0, focalLength, 240}, {0, 0, 1}}}, 640, 480);
}

// Status 2 is the label that maps to TRACKING. Fields not set here keep their defaults, and
// several tests rely on those being zero, false or null.
odometry::Output odometryOutput(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    odometry::Output output;
    output.time = time;
    output.status = 2;
    output.pose.time = time;
    output.pose.position = position;
    output.pose.orientation = orientation;
    return output;
}

class OutputAssemblyTest : public testing::Test, protected AssemblyRig {
protected:
    // Hides the rig's own build() to add a recorder. The callback notes how many outputs the
    // processor has at that moment, which later proves the order of recording and delivery. It
    // captures this, so it may run only while the fixture exists.
    void build() {
        AssemblyRig::build([this](const std::shared_ptr<const vexolan::VioOutput> &output) {
            recordedBeforeDelivery.push_back(processor.outputs.size());
            recorded.push_back(output);
        });
    }

    // Parsing an empty string throws, so this can be used only for outputs made with
    // extendedOutput on.
    nlohmann::json extendedJson(std::size_t i) const { return nlohmann::json::parse(delivered(i).extendedJson); }

    std::vector<std::size_t> recordedBeforeDelivery;
    std::vector<std::shared_ptr<const vexolan::VioOutput>> recorded;
};

TEST_F(OutputAssemblyTest, IdentityTransformCarriesTheOdometryStateInPublicConventions) {
    cameraToOutput = {api::toArray4x4(Eigen::Matrix4d::Identity()), api::toArray4x4(Eigen::Matrix4d::Identity())};
    // Row 0, column 3 is the x translation, so the second camera is 0.12 to the side of the first.
    cameraToOutput[1][0][3] = 0.12;
    cameras = {pinhole(400), pinhole(410)};
    // This switch is set without extendedOutput on purpose; the test later checks that alone it
    // produces no extended fields.
    parameters.odometry.extendedOutputPoseTrail = true;
    build();

    const Eigen::Vector4d q = unitQuaternion(0.9, 0.1, -0.2, 0.3);
    odometry::Output out = odometryOutput(2.5, Eigen::Vector3d(1, 2, 3), q);
    out.tag = 7;
    out.focalLength = 400.5f;
    out.stationaryVisual = true;
    out.angularVelocity = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
    out.acceleration = Eigen::Vector3f(1, 2, 3);
    out.velocity = Eigen::Vector3d(4, 5, 6);
    // Values that are not symmetric reveal a transposed copy: (0, 1) must stay 2 and (1, 0) must
    // stay 4.
    out.positionCovariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    out.velocityCovariance << 9, 8, 7, 6, 5, 4, 3, 2, 1;
    out.gyroscopeBias = Eigen::Vector3d(0.01, 0.02, 0.03);
    out.accelerometerTransformVariance = Eigen::Vector3d(7, 8, 9);
    // Only the second of the two entries is filled in, so reading it back at index 1 also checks
    // that the order is kept.
    out.poseTrail = std::make_shared<odometry::Output::PoseTrail>(2);
    (*out.poseTrail)[1] = {2.0, 11, Eigen::Vector3d(-1, 0, 1), unitQuaternion(0, 1, 0, 0)};
    out.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(1);
    (*out.pointCloud)[0].trackId = 42;
    (*out.pointCloud)[0].kind = 3;
    (*out.pointCloud)[0].position = Eigen::Vector3d(0.5, 0.25, 8);
    out.frameVisualization = std::make_shared<odometry::FrameVisualization>();
    assembly->onOutput(out);

    ASSERT_EQ(processor.outputs.size(), 1u);
    const InternalAPI::Output &r = delivered(0);
    EXPECT_EQ(r.status, vexolan::TrackingStatus::TRACKING);
    EXPECT_EQ(r.tag, 7);
    EXPECT_EQ(r.pose.time, 2.5);
    EXPECT_EQ(r.pose.position.z, 3);
    // The public orientation is the conjugate of the odometry's: x, y and z change sign and w
    // stays. Negation does not round, so the comparison can be exact.
    EXPECT_EQ(r.pose.orientation.x, -q(1));
    EXPECT_EQ(r.pose.orientation.y, -q(2));
    EXPECT_EQ(r.pose.orientation.z, -q(3));
    EXPECT_EQ(r.pose.orientation.w, q(0));
    EXPECT_EQ(r.velocity.y, 5);
    EXPECT_EQ(r.acceleration.z, 3);
    // The float is widened to double, and the widened 0.1f differs from the double 0.1, hence the
    // cast.
    EXPECT_EQ(r.angularVelocity.x, static_cast<double>(0.1f));
    EXPECT_EQ(r.positionCovariance[0][1], 2);
    EXPECT_EQ(r.positionCovariance[1][0], 4);
    EXPECT_EQ(r.velocityCovariance[2][1], 2);
    EXPECT_EQ(r.gyroscopeBias.z, 0.03);
    EXPECT_EQ(r.accelerometerTransformVariance.y, 8);
    EXPECT_EQ(r.focalLength, 400.5f);
    EXPECT_TRUE(r.stationaryVisual);
    // Only the visual flag was set, so this catches the two stationary flags being mixed up.
    EXPECT_FALSE(r.stationaryImu);
    EXPECT_EQ(r.frameVisualization, out.frameVisualization);
    EXPECT_EQ(r.globalPose, nullptr);
    // Without the extended switch there are no extended fields, whatever the trail switch says.
    EXPECT_TRUE(r.extendedJson.empty());

    ASSERT_EQ(r.poseTrail.size(), 2u);
    EXPECT_EQ(r.poseTrail[1].time, 2.0);
    EXPECT_EQ(r.poseTrail[1].position.x, -1);
    // The trail follows the same convention as the main pose: (0, 1, 0, 0) has x = 1, which the
    // conjugate turns into -1.
    EXPECT_EQ(r.poseTrail[1].orientation.x, -1);
    ASSERT_EQ(r.pointCloud.size(), 1u);
    EXPECT_EQ(r.pointCloud[0].trackId, 42);
    EXPECT_EQ(r.pointCloud[0].kind, 3);
    EXPECT_EQ(r.pointCloud[0].position.z, 8);

    // Camera poses come from the copied camera data.
    EXPECT_EQ(r.outputCameras, cameras);
    const vexolan::CameraPose second = r.getCameraPose(1);
    EXPECT_EQ(second.camera, cameras[1]);
    // With an identity imuToOutput, the camera-to-world matrix is simply the odometry pose times
    // the camera's own transform.
    const Eigen::Matrix4d expected = util::poseToMatrix(out.pose.position, q) * api::fromArray4x4(cameraToOutput[1]);
    EXPECT_TRUE(api::fromArray4x4(second.getCameraToWorldMatrix()).isApprox(expected, 1e-12));
    try {
        // Two cameras allow the indices 0 and 1, so 2 is the first one that must throw.
        r.getCameraPose(2);
        ADD_FAILURE() << "camera 2 of two was accepted";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

TEST_F(OutputAssemblyTest, StatusAndTagFollowThePublicConventions) {
    build();
    // Labels 0 and 1 both become INIT, so the public status cannot tell them apart.
    const std::pair<int, vexolan::TrackingStatus> statuses[] = {{0, vexolan::TrackingStatus::INIT},
        {1, vexolan::TrackingStatus::INIT}, {2, vexolan::TrackingStatus::TRACKING},
        {3, vexolan::TrackingStatus::LOST_TRACKING}};
    for (const auto &[label, status] : statuses) {
        odometry::Output out = odometryOutput(1, Eigen::Vector3d::Zero(), unitQuaternion(1, 0, 0, 0));
        out.status = label;
        assembly->onOutput(out);
        EXPECT_EQ(last().status, status) << label;
        // An output made for no frame set or trigger has no tag of the caller's.
        EXPECT_EQ(processor.outputs.back()->tag, 0);
    }
}

TEST_F(OutputAssemblyTest, UndistortedCamerasReplaceTheInputCameras) {
    cameras = {pinhole(400)};
    // The focal lengths 300 and 400 show which of the two camera lists ended up in the record.
    undistortedCameras = {pinhole(300)};
    cameraToOutput = {api::toArray4x4(Eigen::Matrix4d::Identity())};
    build();
    assembly->onOutput(odometryOutput(1, Eigen::Vector3d::Zero(), unitQuaternion(1, 0, 0, 0)));
    EXPECT_EQ(delivered(0).outputCameras, undistortedCameras);
    EXPECT_EQ(delivered(0).getCameraPose(0).camera->getIntrinsicMatrix()[0][0], 300);
}

TEST_F(OutputAssemblyTest, ImuToOutputMovesPoseTrailAndMotionToTheOutputPoint) {
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // The rotation matters as much as the shift: the inverse's translation is the shift turned
    // back and negated, so merely negating the shift would give a wrong lever.
    imuToOutput.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, -1).normalized()).matrix();
    imuToOutput.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, -0.2, 0.05);
    setImuToOutput(imuToOutput);
    build();

    const Eigen::Vector3d p(3, -1, 2), v(0.5, -0.25, 0.1), a(0.2, 0.3, -0.4);
    const Eigen::Vector4d q = unitQuaternion(0.8, -0.2, 0.4, 0.1);
    const Eigen::Matrix3d imuToWorld = util::poseToMatrix(p, q).topLeftCorner<3, 3>();
    // The lever from the IMU to the output point in world coordinates, and an
    // angular velocity perpendicular to it, for which the centripetal term is exact.
    const Eigen::Vector3d lever = imuToWorld * imuToOutput.inverse().topRightCorner<3, 1>();
    // The cross product is perpendicular to the lever, and 0.7 is the length of w. For such a w
    // the centripetal acceleration w x (w x lever) is exactly -0.49 * lever.
    const Eigen::Vector3d w = 0.7 * lever.cross(Eigen::Vector3d(0.3, -1, 0.2)).normalized();

    odometry::Output out = odometryOutput(5, p, q);
    out.velocity = v;
    out.acceleration = a.cast<float>();
    out.angularVelocity = w.cast<float>();
    out.poseTrail = std::make_shared<odometry::Output::PoseTrail>(1);
    (*out.poseTrail)[0] = {4.9, 3, p - Eigen::Vector3d(0.1, 0, 0), q};
    assembly->onOutput(out);
    const InternalAPI::Output &r = delivered(0);

    // The output point's pose matrix is the IMU's pose matrix times imuToOutput^-1.
    const Eigen::Matrix4d expectedPose = util::poseToMatrix(p, q) * imuToOutput.inverse();
    EXPECT_TRUE(api::fromArray4x4(r.pose.asMatrix()).isApprox(expectedPose, 1e-12));
    // A trail pose must be moved just like the main pose; its position differs by 0.1 in x, so a
    // copy of the main pose would fail.
    const Eigen::Matrix4d expectedTrailPose = util::poseToMatrix((*out.poseTrail)[0].position, q) * imuToOutput.inverse();
    EXPECT_TRUE(api::fromArray4x4(r.poseTrail.at(0).asMatrix()).isApprox(expectedTrailPose, 1e-12));

    // Velocity and acceleration are the derivatives of the output point's path when
    // the IMU moves with (v, a) and turns at w: central differences of that path.
    // The odometry output's single-precision fields, widened as the record widens them.
    const Eigen::Vector3d aRounded = out.acceleration.cast<double>();
    const Eigen::Vector3d wRounded = out.angularVelocity.cast<double>();
    const Eigen::Vector3d leverInImu = imuToOutput.inverse().topRightCorner<3, 1>();
    // The output point at time s: the IMU moves along its parabola while the lever turns about w.
    // The turn is multiplied from the left, so w is in world axes.
    auto outputPoint = [&](double s) -> Eigen::Vector3d {
        const Eigen::Matrix3d rotation =
            (wRounded.norm() > 0 ? Eigen::AngleAxisd(wRounded.norm() * s, wRounded.normalized()).matrix()
                                 : Eigen::Matrix3d::Identity());
        return p + v * s + 0.5 * aRounded * s * s + rotation * imuToWorld * leverInImu;
    };
    // The step balances two errors. The second difference divides by h * h = 1e-8, which enlarges
    // rounding errors of about 1e-15 to about 1e-7, so the acceleration gets a looser tolerance
    // than the velocity.
    const double h = 1e-4;
    const Eigen::Vector3d velocity = (outputPoint(h) - outputPoint(-h)) / (2 * h);
    const Eigen::Vector3d acceleration = (outputPoint(h) - 2 * outputPoint(0) + outputPoint(-h)) / (h * h);
    EXPECT_NEAR(r.velocity.x, velocity.x(), 1e-7);
    EXPECT_NEAR(r.velocity.y, velocity.y(), 1e-7);
    EXPECT_NEAR(r.velocity.z, velocity.z(), 1e-7);
    EXPECT_NEAR(r.acceleration.x, acceleration.x(), 1e-5);
    EXPECT_NEAR(r.acceleration.y, acceleration.y(), 1e-5);
    EXPECT_NEAR(r.acceleration.z, acceleration.z(), 1e-5);
    // The angular velocity is that of the rigid body, wherever the output point is.
    EXPECT_EQ(r.angularVelocity.y, static_cast<double>(out.angularVelocity.y()));
}

TEST_F(OutputAssemblyTest, ATinyLeverMovesThePoseButNotTheMotion) {
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // At 5 rad/s a lever of 1e-7 would change the velocity by up to 5e-7 and the acceleration by
    // up to 2.5e-6. The exact comparisons below would notice either, so they show that the motion
    // is passed on untouched.
    imuToOutput(0, 3) = 1e-7;
    setImuToOutput(imuToOutput);
    build();
    const Eigen::Vector4d q = unitQuaternion(0.9, 0.3, 0.1, -0.2);
    odometry::Output out = odometryOutput(1, Eigen::Vector3d(1, 2, 3), q);
    out.velocity = Eigen::Vector3d(1, 0, 0);
    out.acceleration = Eigen::Vector3f(0, 0, 9.8f);
    out.angularVelocity = Eigen::Vector3f(0, 5, 0);
    assembly->onOutput(out);
    const InternalAPI::Output &r = delivered(0);
    EXPECT_EQ(r.velocity.x, 1);
    EXPECT_EQ(r.velocity.z, 0);
    EXPECT_EQ(r.acceleration.z, static_cast<double>(9.8f));
    // The inverse of a pure shift is the negated shift, so the output point is the IMU position
    // minus the rotated shift.
    const Eigen::Vector3d moved =
        Eigen::Vector3d(1, 2, 3) - util::poseToMatrix(Eigen::Vector3d::Zero(), q).topLeftCorner<3, 3>() *
                                       Eigen::Vector3d(1e-7, 0, 0);
    // Without this check, a pose left where it was in x could only be caught by the tight
    // tolerance of the next line.
    EXPECT_NE(r.pose.position.x, 1);
    EXPECT_NEAR(r.pose.position.x, moved.x(), 1e-15);
    EXPECT_NEAR(r.pose.position.y, moved.y(), 1e-15);
}

TEST_F(OutputAssemblyTest, AnOrientationNotYetEstimatedGivesFiniteMotion) {
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // The lever is long enough for the motion to be converted, unlike the tiny one in the previous
    // test.
    imuToOutput(1, 3) = 0.3;
    setImuToOutput(imuToOutput);
    build();
    // A zero quaternion has no direction, so dividing by its norm would give NaN. The output must
    // still be delivered, with the values checked below as they were given.
    odometry::Output out = odometryOutput(1, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero());
    out.acceleration = Eigen::Vector3f(0, 0, 1);
    out.angularVelocity = Eigen::Vector3f(0, 0, 1);
    assembly->onOutput(out);
    ASSERT_EQ(processor.outputs.size(), 1u);
    EXPECT_EQ(delivered(0).acceleration.z, 1);
    EXPECT_EQ(delivered(0).velocity.x, 0);
}

TEST_F(OutputAssemblyTest, AnOutputWhoseConvertedPoseIsNotFiniteIsDroppedWithOneWarning) {
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    imuToOutput(2, 3) = 1;
    setImuToOutput(imuToOutput);
    build();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    odometry::Output bad = odometryOutput(1, Eigen::Vector3d(nan, 0, 0), unitQuaternion(1, 0, 0, 0));
    odometry::Output badTrail = odometryOutput(2, Eigen::Vector3d::Zero(), unitQuaternion(1, 0, 0, 0));
    // The output's own pose is finite and only its trail holds a NaN; that alone must drop the
    // whole output.
    badTrail.poseTrail = std::make_shared<odometry::Output::PoseTrail>(1);
    (*badTrail.poseTrail)[0] = {1.5, 1, Eigen::Vector3d(0, 0, nan), unitQuaternion(1, 0, 0, 0)};

    // The capture spans both bad outputs, and the text is compared as a whole, so a second warning
    // would fail the test.
    testing::internal::CaptureStderr();
    assembly->onOutput(bad);
    assembly->onOutput(badTrail);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: Dropping outputs whose pose at the output point is not finite.\n");
    EXPECT_TRUE(processor.outputs.empty());
    // A dropped output must not reach the recorder either, or the recording would hold outputs
    // that the processor never received.
    EXPECT_TRUE(recorded.empty());

    // The shift (0, 0, 1) of imuToOutput puts the output point 1 m below the IMU.
    assembly->onOutput(odometryOutput(3, Eigen::Vector3d::Zero(), unitQuaternion(1, 0, 0, 0)));
    // The same assembly goes on working after the drops: the next finite output is delivered
    // normally.
    ASSERT_EQ(processor.outputs.size(), 1u);
    EXPECT_EQ(delivered(0).pose.position.z, -1);
}

TEST_F(OutputAssemblyTest, TravelledDistanceIsSampledEveryHalfSecondAndLagsTheJsonByOneUpdate) {
    // The JSON totals exist only with the extended output, and this test compares them with the
    // record's field.
    parameters.odometry.extendedOutput = true;
    build();
    struct Step {
        double time;
        Eigen::Vector3d position;
        double recordTotal;
        double jsonTotal;
        double jsonHorizontal;
    };
    // The first accepted sample counts from the origin; 0.5 s apart is not enough.
    const Step steps[] = {
        {0.3, Eigen::Vector3d(1, 0, 0), 0, 0, 0},
        {1.0, Eigen::Vector3d(3, 4, 12), 0, 13, 5},
        {1.5, Eigen::Vector3d(100, 0, 0), 13, 13, 5},
        {1.6, Eigen::Vector3d(3, 4, 13), 13, 14, 5},
    };
    // At 0.3 s no sample is taken yet. At 1.0 s the distance from the origin is sqrt(9 + 16 + 144)
    // = 13, or 5 horizontally. At 1.5 s only 0.5 s have passed, so the jump to x = 100 is ignored.
    // At 1.6 s the path from (3, 4, 12) to (3, 4, 13) adds 1, purely vertical, so the JSON shows
    // 14 and 5.
    for (const Step &step : steps) {
        assembly->onOutput(odometryOutput(step.time, step.position, unitQuaternion(1, 0, 0, 0)));
        const InternalAPI::Output &r = last();
        const nlohmann::json json = nlohmann::json::parse(r.extendedJson);
        // The record is given the total from before this update, so at 1.6 s it still shows 13
        // while the JSON already shows 14.
        EXPECT_EQ(r.travelledDistance, step.recordTotal) << step.time;
        EXPECT_EQ(json["travelledDistance"].get<double>(), step.jsonTotal) << step.time;
        EXPECT_EQ(json["travelledDistanceXY"].get<double>(), step.jsonHorizontal) << step.time;
    }
}

TEST_F(OutputAssemblyTest, ExtendedFieldsCarryCovariancesBiasesStationarityAndTheConvertedTrail) {
    parameters.odometry.extendedOutput = true;
    parameters.odometry.extendedOutputPoseTrail = true;
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // With identity orientation this shift moves every pose by -0.5 in x, which makes a trail that
    // was not converted easy to spot.
    imuToOutput(0, 3) = 0.5;
    setImuToOutput(imuToOutput);
    build();

    odometry::Output out = odometryOutput(3, Eigen::Vector3d(1, 1, 1), unitQuaternion(1, 0, 0, 0));
    out.positionCovariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    out.focalLength = 0.1f;
    out.stationaryImu = true;
    out.accelerometerBias = Eigen::Vector3d(0.5, 0, -0.5);
    out.gyroscopeBiasVariance = Eigen::Vector3d(1e-6, 2e-6, 3e-6);
    out.poseTrail = std::make_shared<odometry::Output::PoseTrail>(2);
    (*out.poseTrail)[0] = {2.75, 1, Eigen::Vector3d(1, 2, 3), unitQuaternion(1, 0, 0, 0)};
    (*out.poseTrail)[1] = {2.5, 0, Eigen::Vector3d(0, 2, 3), unitQuaternion(1, 0, 0, 0)};
    assembly->onOutput(out);
    nlohmann::json json = extendedJson(0);
    EXPECT_EQ(json["positionCovariance"], nlohmann::json::parse("[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]]"));
    // The velocity covariance was never set, so its key is present with zeros instead of being
    // left out.
    EXPECT_EQ(json["velocityCovariance"][2][2], 0.0);
    // The JSON number is the widened float, not the double 0.1.
    EXPECT_EQ(json["focalLength"].get<double>(), static_cast<double>(0.1f));
    EXPECT_EQ(json["biasMean"]["accelerometerAdditive"], nlohmann::json::parse(R"({"x":0.5,"y":0.0,"z":-0.5})"));
    EXPECT_EQ(json["biasMean"]["accelerometerTransform"]["x"], 0.0);
    EXPECT_EQ(json["biasCovarianceDiagonal"]["gyroscopeAdditive"]["z"], 3e-6);
    EXPECT_EQ(json["stationaryImu"], true);
    EXPECT_EQ(json["stationaryVisual"], false);
    ASSERT_EQ(json["poseTrail"].size(), 2u);
    EXPECT_EQ(json["poseTrail"][1]["time"], 2.5);
    // The second trail position has x = 0, and 0 - 0.5 = -0.5 at the output point.
    EXPECT_EQ(json["poseTrail"][1]["position"]["x"], -0.5) << "trail poses are those of the output point";
    EXPECT_EQ(json["poseTrail"][1]["orientation"]["w"], 1.0);

    // A shorter trail replaces the longer one entirely; an output without a trail empties it.
    out.poseTrail->resize(1);
    assembly->onOutput(out);
    EXPECT_EQ(extendedJson(1)["poseTrail"].size(), 1u);
    // The first three outputs differ only in their trail of two, one and no poses, so poses left
    // over from an earlier output would show up in the array.
    out.poseTrail.reset();
    assembly->onOutput(out);
    // An empty array is not equal to null, so readers can rely on the key always holding a list
    // here.
    EXPECT_EQ(extendedJson(2)["poseTrail"], nlohmann::json::array());
}

TEST_F(OutputAssemblyTest, WithoutThePoseTrailSwitchTheTrailKeyStaysEmpty) {
    parameters.odometry.extendedOutput = true;
    build();
    odometry::Output out = odometryOutput(3, Eigen::Vector3d(1, 1, 1), unitQuaternion(1, 0, 0, 0));
    // The output does carry three poses, so an empty list can only be the effect of the switch.
    out.poseTrail = std::make_shared<odometry::Output::PoseTrail>(3);
    assembly->onOutput(out);
    EXPECT_EQ(extendedJson(0)["poseTrail"], nlohmann::json::array());
}

TEST_F(OutputAssemblyTest, TheRecorderSeesEachRecordBeforeDelivery) {
    build();
    assembly->onOutput(odometryOutput(1, Eigen::Vector3d::Zero(), unitQuaternion(1, 0, 0, 0)));
    assembly->onOutput(odometryOutput(2, Eigen::Vector3d::Zero(), unitQuaternion(1, 0, 0, 0)));
    ASSERT_EQ(recorded.size(), 2u);
    // Equal pointers mean that the recorder and the processor were given the same record, not two
    // copies of it.
    EXPECT_EQ(recorded[1], processor.outputs[1]);
    // The processor had no output when the first was recorded and one when the second was, so
    // recording comes first. The extra parentheses keep the macro from splitting the braces at the
    // comma.
    EXPECT_EQ(recordedBeforeDelivery, (std::vector<std::size_t>{0, 1}));
}

TEST_F(OutputAssemblyTest, WithoutPoolOutputsAreDropped) {
    build();
    // The pool is released after build(), so the assembly meets its absence only when the output
    // arrives. It must then drop the output without calling the recorder or the processor.
    store.reset();
    assembly->onOutput(odometryOutput(1, Eigen::Vector3d::Zero(), unitQuaternion(1, 0, 0, 0)));
    EXPECT_TRUE(processor.outputs.empty());
    EXPECT_TRUE(recorded.empty());
}

TEST_F(OutputAssemblyTest, AReusedRecordKeepsNothingOfItsPreviousOutput) {
    build();
    odometry::Output full = odometryOutput(1, Eigen::Vector3d::Zero(), unitQuaternion(1, 0, 0, 0));
    full.poseTrail = std::make_shared<odometry::Output::PoseTrail>(4);
    full.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(3);
    full.frameVisualization = std::make_shared<odometry::FrameVisualization>();
    full.tag = 5;
    // Fill the pool's first growth step, giving every record a global pose as GNSS would.
    for (int i = 0; i < 5; ++i) assembly->onOutput(full);
    // The input has no global pose to pass on, so one is planted directly in each record;
    // delivered records are const, hence the cast.
    for (const auto &output : processor.outputs)
        const_cast<vexolan::VioOutput &>(*output).globalPose = std::make_shared<FixedGnssOutput>();
    // Both lists hold shared pointers, so both must be cleared before the records can return to
    // the pool. Otherwise the next output would get an unused record and the test would prove
    // nothing.
    processor.outputs.clear();
    recorded.clear();

    // This output has no trail, point cloud, visualization or tag, so whatever the checks below
    // still find would come from the earlier use.
    assembly->onOutput(odometryOutput(2, Eigen::Vector3d::Zero(), unitQuaternion(1, 0, 0, 0)));
    const InternalAPI::Output &r = delivered(0);
    EXPECT_EQ(r.globalPose, nullptr);
    EXPECT_TRUE(r.poseTrail.empty());
    EXPECT_TRUE(r.pointCloud.empty());
    EXPECT_EQ(r.frameVisualization, nullptr);
    // The earlier outputs had tag 5, so the tag must be written even when the new output has none.
    EXPECT_EQ(r.tag, 0);
}

TEST_F(OutputAssemblyTest, HoldingMoreThanAHundredOutputsIsFatal) {
    build();
    const odometry::Output out = odometryOutput(1, Eigen::Vector3d::Zero(), unitQuaternion(1, 0, 0, 0));
    // Every record stays in use, since both the processor and the recorder keep it, so the pool
    // has nothing to hand out again and reaches its limit of 100.
    for (int i = 0; i < 100; ++i) assembly->onOutput(out);
    EXPECT_EQ(processor.outputs.size(), 100u);
    // The fatal call runs in a child process, so the test program survives it. The text is matched
    // as a regular expression against what the child writes to stderr.
    EXPECT_DEATH(assembly->onOutput(out), "Vexolan ERROR: Allocator `API output store` reached max capacity: 100.");
}

} // namespace
