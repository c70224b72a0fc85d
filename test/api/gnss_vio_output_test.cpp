/*
 * Checks the global pose that an output record gets when the odometry output has an east-north-up
 * part. The fixture prepares a converter, a transform and two cameras, calls build(), and fills
 * one odometry output; each test sends it through assembly->onOutput() and reads the resulting
 * record with last() or from the processor's list. The tests cover the move to the output point,
 * camera poses around a caller's origin, the lifetime of the global pose after its record is
 * reused, copies, and the cases without a global pose. The output shares the enu object, so a test
 * that edits enu changes the next output sent.
 */
#include "api/gnss_vio_output.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/output_copy.hpp"
#include "odometry/gnss_state.hpp"
#include "test/api/output_fixtures.hpp"
#include "util/gnss_converter.hpp"
#include "util/quaternion_math.hpp"

namespace {

using Eigen::Matrix4d;
using Eigen::Vector3d;

Vector3d toEigen(const vexolan::Vector3d &v) { return {v.x, v.y, v.z}; }

// Outputs of an aligned GNSS input, assembled by an engine with its local
// origin at 60 degrees north, an output point away from the IMU and two cameras.
class GnssVioOutputTest : public testing::Test, protected AssemblyRig {
protected:
    void SetUp() override {
        // The result is dropped because the call is made for its effect on the converter, which
        // takes its local origin from it.
        converter->wgsToEnu(origin, 1.0, -1.0);
        gnssConverter = converter.get();
        // Both a rotation and a shift are used, so leaving out the inverse or the lever would
        // change the expected pose.
        imuToOutput.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Vector3d(1, 0, 1).normalized()).matrix();
        imuToOutput.topRightCorner<3, 1>() = Vector3d(0.2, -0.1, 0.3);
        setImuToOutput(imuToOutput);
        Matrix4d secondCamera = Matrix4d::Identity();
        // Camera 0 sits exactly at the output point, while camera 1 is shifted and turned, so
        // mixing up the two would show.
        secondCamera.topRightCorner<3, 1>() = Vector3d(0.12, 0.01, -0.02);
        secondCamera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.1, Vector3d::UnitY()).matrix();
        cameraToOutput = {api::toArray4x4(Matrix4d::Identity()), api::toArray4x4(secondCamera)};
        const api::Array3x3 k = {{{450, 0, 320}, {0, 450, 240}, {0, 0, 1}}};
        cameras = {vexolan::Camera::buildPinhole(k, 640, 480), vexolan::Camera::buildPinhole(k, 640, 480)};
        build();

        output.time = 12.5;
        output.status = 2;
        output.pose = {12.5, 125, Vector3d(1, 2, 3), Eigen::Vector4d(0.9, 0.2, -0.1, 0.3).normalized()};
        output.velocity = Vector3d(1, 0, 0);
        // A turning body with a lever gives the output point another velocity than the IMU; the
        // test of the two velocities relies on this.
        output.angularVelocity = Eigen::Vector3f(0.1f, -0.3f, 0.5f);
        enu = std::make_shared<odometry::EnuVioOutput>();
        enu->position = Vector3d(120, -45, 4);
        enu->orientation = Eigen::Vector4d(0.7, -0.2, 0.3, 0.1).normalized();
        enu->velocity = Vector3d(0.5, -0.4, 0.1);
        // The matrices are deliberately not symmetric, so that a transposed copy fails: (0, 1) is
        // 2 but (1, 0) is 4.
        enu->positionCovariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;
        enu->velocityCovariance << 9, 8, 7, 6, 5, 4, 3, 2, 1;
        // The pointer is shared, not copied, so later changes to enu need no new assignment.
        output.globalPose = enu;
    }

    const vexolan::WgsCoordinates origin{60.0, 24.0, 50.0};
    std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::build();
    Matrix4d imuToOutput = Matrix4d::Identity();
    std::shared_ptr<odometry::EnuVioOutput> enu;
    odometry::Output output;
};

TEST_F(GnssVioOutputTest, CarriesTheOutputPointInWgs84AndTheImuVelocity) {
    assembly->onOutput(output);
    const api::InternalAPI::Output &record = last();
    ASSERT_NE(record.globalPose, nullptr);
    const vexolan::GnssVioOutput &global = *record.globalPose;

    // The output point's pose in east-north-up, as the odometry pose is moved to it.
    const Matrix4d outputPoint = util::poseToMatrix(enu->position, enu->orientation) * imuToOutput.inverse();
    // The translation column is the output point in metres east, north and up, which the converter
    // turns into latitude, longitude and altitude.
    const vexolan::WgsCoordinates expected = converter->enuToWgs(outputPoint.topRightCorner<3, 1>());
    EXPECT_DOUBLE_EQ(global.coordinates.latitude, expected.latitude);
    EXPECT_DOUBLE_EQ(global.coordinates.longitude, expected.longitude);
    EXPECT_DOUBLE_EQ(global.coordinates.altitude, expected.altitude);
    // Eigen's constructor takes w first, unlike the order in which it stores the components.
    const Eigen::Quaterniond orientation(global.orientation.w, global.orientation.x, global.orientation.y,
        global.orientation.z);
    EXPECT_TRUE(orientation.toRotationMatrix().isApprox(outputPoint.topLeftCorner<3, 3>(), 1e-12));

    // Unlike the record's own velocity, the IMU's, without the lever of the output point.
    EXPECT_EQ(toEigen(global.velocity), enu->velocity);
    EXPECT_NE(toEigen(record.velocity), output.velocity);
    EXPECT_EQ(global.enuPositionCovariance[0][1], 2);
    EXPECT_EQ(global.enuPositionCovariance[1][0], 4);
    EXPECT_EQ(global.velocityCovariance[2][1], 2);

    // The JSON line carries it, right after "angularVelocity".
    const std::string json = record.asJson();
    EXPECT_NE(json.find("\"angularVelocity\":{\"x\":"), std::string::npos);
    // Order is checked on the text itself, since a parsed nlohmann::json object sorts its keys by
    // default and would hide it.
    EXPECT_LT(json.find("\"angularVelocity\""), json.find("\"globalPose\""));
    EXPECT_LT(json.find("\"globalPose\""), json.find("\"orientation\":{\"w\""));
    const nlohmann::json parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["globalPose"]["coordinates"]["latitude"].get<double>(), global.coordinates.latitude);
    EXPECT_EQ(parsed["globalPose"]["velocity"]["y"].get<double>(), -0.4);
}

TEST_F(GnssVioOutputTest, CameraPosesInAnEnuFrameAroundAChosenOrigin) {
    assembly->onOutput(output);
    const api::InternalAPI::Output &record = last();
    ASSERT_NE(record.globalPose, nullptr);
    const vexolan::GnssVioOutput &global = *record.globalPose;

    // Origin at the output point itself: only the camera's offset from the output point remains.
    for (int camera : {0, 1}) {
        const vexolan::CameraPose here = global.getEnuCameraPose(camera, global.coordinates);
        vexolan::Pose atOrigin;
        // Only the orientation is set; the position keeps its default, because the chosen origin
        // is the output point.
        atOrigin.orientation = global.orientation;
        const Matrix4d expected = api::fromArray4x4(atOrigin.asMatrix()) *
                                  api::fromArray4x4(cameraToOutput[static_cast<std::size_t>(camera)]);
        EXPECT_LT((toEigen(here.pose.position) - expected.topRightCorner<3, 1>()).norm(), 1e-9) << camera;
        EXPECT_EQ(here.pose.time, 12.5);
        EXPECT_EQ(here.camera, cameras[static_cast<std::size_t>(camera)]);
    }

    // 0.001 degrees farther north or east, the camera lies that far south or west,
    // with the scales of the engine's origin whatever the chosen origin's latitude.
    const Vector3d base = toEigen(global.getEnuCameraPose(1, global.coordinates).pose.position);
    vexolan::WgsCoordinates north = global.coordinates;
    north.latitude += 0.001;
    const Vector3d south = toEigen(global.getEnuCameraPose(1, north).pose.position);
    EXPECT_NEAR(south.y() - base.y(), -0.001 * 111132.95277777778, 1e-6);
    EXPECT_NEAR(south.x() - base.x(), 0, 1e-9);
    EXPECT_NEAR(0.001 * 111132.95277777778, 111.13, 0.01);
    vexolan::WgsCoordinates east = global.coordinates;
    east.longitude += 0.001;
    // At 10 degrees the longitude scale would be about 0.98 of the equator's instead of 0.5, so
    // using the chosen origin's latitude would fail. Only x is compared, because this change also
    // moves y by a large amount.
    east.latitude = 10;
    const Vector3d west = toEigen(global.getEnuCameraPose(1, east).pose.position);
    EXPECT_NEAR(west.x() - base.x(), -0.001 * converter->metersPerDegreeLongitude(), 1e-6);
    // The cosine of 60 degrees is 0.5, so a degree of longitude is about 55660 m here and 0.001
    // degrees about 55.66 m.
    EXPECT_NEAR(converter->metersPerDegreeLongitude(), 0.5 * 40075017 / 360, 1e-6);

    // With two cameras, 2 is the first index past the end, and -1 must be refused as well instead
    // of wrapping round.
    for (int bad : {2, -1}) {
        try {
            global.getEnuCameraPose(bad, origin);
            ADD_FAILURE() << bad;
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
}

TEST_F(GnssVioOutputTest, OutlivesItsRecordAndItsReuse) {
    // The processor must not hold on to every record here, since 150 held records would exceed the
    // pool's limit of 100.
    processor.keepAll = false;
    assembly->onOutput(output);
    const std::shared_ptr<const vexolan::GnssVioOutput> kept = last().globalPose;
    ASSERT_NE(kept, nullptr);
    const vexolan::CameraPose before = kept->getEnuCameraPose(1, origin);

    // The record goes back to the pool and is refilled with other cameras and another time.
    cameraToOutput.clear();
    cameras.clear();
    output.globalPose.reset();
    // With at most 100 records in the pool, 150 outputs are certain to reuse some of them.
    for (int i = 0; i < 150; ++i) {
        output.time += 0.1;
        assembly->onOutput(output);
    }
    EXPECT_EQ(last().globalPose, nullptr);
    // The comparison is exact because the kept object must still use the time, camera and
    // transform it had at first.
    const vexolan::CameraPose after = kept->getEnuCameraPose(1, origin);
    EXPECT_EQ(after.pose.time, 12.5);
    EXPECT_EQ(toEigen(after.pose.position), toEigen(before.pose.position));
    EXPECT_EQ(after.camera, before.camera);
}

TEST_F(GnssVioOutputTest, UnpooledCopiesGetTheirOwnGlobalPoseWithoutHoldingTheRecord) {
    assembly->onOutput(output);
    const std::shared_ptr<const vexolan::VioOutput> pooled = processor.outputs.back();
    const std::shared_ptr<const vexolan::VioOutput> copy = api::unpooledCopy(pooled);
    ASSERT_NE(copy->globalPose, nullptr);
    // Its own object, not the pooled one shared through the record.
    EXPECT_NE(copy->globalPose, pooled->globalPose);
    EXPECT_EQ(copy->globalPose->coordinates.latitude, pooled->globalPose->coordinates.latitude);
    // The camera pose needs the output's cameras and time besides the coordinates, so this shows
    // that the copy took those along too.
    const vexolan::CameraPose a = copy->globalPose->getEnuCameraPose(1, origin);
    const vexolan::CameraPose b = pooled->globalPose->getEnuCameraPose(1, origin);
    EXPECT_EQ(toEigen(a.pose.position), toEigen(b.pose.position));
    EXPECT_EQ(a.pose.time, b.pose.time);
}

TEST_F(GnssVioOutputTest, NoGlobalPoseWithoutAFiniteEnuPartOrAConverter) {
    // One bad component is enough to leave out the global pose, but the record itself is still
    // delivered and its JSON lacks the key.
    enu->position.x() = std::numeric_limits<double>::quiet_NaN();
    assembly->onOutput(output);
    ASSERT_EQ(processor.outputs.size(), 1u);
    EXPECT_EQ(last().globalPose, nullptr);
    EXPECT_EQ(nlohmann::json::parse(last().asJson()).count("globalPose"), 0u);

    // The position is made finite again, so that the missing converter is the only reason left for
    // a null global pose.
    enu->position.x() = 1;
    gnssConverter = nullptr;
    build();
    assembly->onOutput(output);
    EXPECT_EQ(last().globalPose, nullptr);
}

} // namespace
