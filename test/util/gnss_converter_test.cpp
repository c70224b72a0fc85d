/*
 * Checks util::GnssConverter, which turns WGS fixes into local east, north and up metres and back,
 * and the lookup of lidar models by name. The first accepted fix becomes the origin, and later
 * results are measured from it, so each converter test builds its own converter and the order of
 * its calls matters. The two numbers after a fix are its accuracy and the largest accuracy that is
 * accepted. The last tests pin the exact spelling of model names and the fatal message for others.
 */
#include "util/gnss_converter.hpp"

#include <gtest/gtest.h>

namespace {

vexolan::WgsCoordinates wgs(double latitude, double longitude, double altitude) {
    vexolan::WgsCoordinates fix;
    fix.latitude = latitude;
    fix.longitude = longitude;
    fix.altitude = altitude;
    return fix;
}

TEST(GnssConverterTest, FirstFixIsTheOriginAndDistancesAtTheEquator) {
    auto converter = util::GnssConverter::build();
    EXPECT_EQ(converter->wgsToEnu(wgs(0, 10, 50), 1, -1), Eigen::Vector3d::Zero());
    // At the equator 0.001 degrees of longitude is 0.001 * 40075017 / 360 = 111.3195 m.
    const Eigen::Vector3d east = converter->wgsToEnu(wgs(0, 10.001, 50), 1, -1);
    EXPECT_NEAR(east.x(), 111.3195, 1e-4);
    EXPECT_NEAR(east.y(), 0, 1e-12);
    const Eigen::Vector3d north = converter->wgsToEnu(wgs(0.001, 10, 52.5), 1, -1);
    EXPECT_NEAR(north.y(), 111.1330, 1e-4);
    EXPECT_NEAR(north.z(), 2.5, 1e-12);
    EXPECT_EQ(converter->metersPerDegreeLatitude(), 111132.95277777778);
}

TEST(GnssConverterTest, LongitudeDegreeHalvesAtSixtyDegrees) {
    // Two converters are needed because the longitude scale follows the origin's latitude: cos(60
    // degrees) = 0.5. The conversions are called only to set those origins.
    auto equator = util::GnssConverter::build();
    auto sixty = util::GnssConverter::build();
    equator->wgsToEnu(wgs(0, 0, 0), 0, 0);
    sixty->wgsToEnu(wgs(60, 0, 0), 0, 0);
    EXPECT_NEAR(sixty->metersPerDegreeLongitude() / equator->metersPerDegreeLongitude(), 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(equator->metersPerDegreeLongitude(), 40075017.0 / 360);
}

TEST(GnssConverterTest, RejectedFixesReturnThePreviousResult) {
    auto converter = util::GnssConverter::build();
    // Before any accepted fix: zero, and the origin stays unset.
    EXPECT_EQ(converter->wgsToEnu(wgs(45, 7, 100), 7, 5), Eigen::Vector3d::Zero());
    // A negative accuracy is refused too, although it is below the limit of 5.
    EXPECT_EQ(converter->wgsToEnu(wgs(45, 7, 100), -1, 5), Eigen::Vector3d::Zero());
    // This is the first accepted fix, so it gives zero by being the origin. The next one lies 0.01
    // degrees north, about 1111 m; had the refused fix at latitude 45 become the origin, y would
    // be negative.
    EXPECT_EQ(converter->wgsToEnu(wgs(10, 20, 30), 3, 5), Eigen::Vector3d::Zero());
    const Eigen::Vector3d accepted = converter->wgsToEnu(wgs(10.01, 20, 31), 0.5, 5);
    EXPECT_GT(accepted.y(), 1000);
    EXPECT_EQ(converter->wgsToEnu(wgs(11, 21, 0), 7, 5), accepted);
    // A limit of 0 or less accepts every value.
    EXPECT_NE(converter->wgsToEnu(wgs(11, 21, 0), 1e9, 0), accepted);
}

TEST(GnssConverterTest, EnuToWgsInvertsWgsToEnu) {
    auto converter = util::GnssConverter::build();
    // Sets the origin, without which the round trip below would start from its own fix and prove
    // nothing.
    converter->wgsToEnu(wgs(60.17, 24.94, 15), 0, -1);
    const vexolan::WgsCoordinates fix = wgs(60.1712, 24.9389, 21.5);
    const vexolan::WgsCoordinates back = converter->enuToWgs(converter->wgsToEnu(fix, 0, -1));
    EXPECT_NEAR(back.latitude, fix.latitude, 1e-12);
    EXPECT_NEAR(back.longitude, fix.longitude, 1e-12);
    EXPECT_NEAR(back.altitude, fix.altitude, 1e-12);
}

TEST(GnssConverterTest, BeforeAnyFixConversionsStayFinite) {
    auto converter = util::GnssConverter::build();
    const vexolan::WgsCoordinates origin = converter->enuToWgs(Eigen::Vector3d(0, 0, 0));
    EXPECT_EQ(origin.latitude, 0);
    EXPECT_EQ(origin.longitude, 0);
    // The scale must be positive even with no origin, since metres cannot be turned back into
    // degrees with a scale of zero.
    EXPECT_GT(converter->metersPerDegreeLongitude(), 0);
}

TEST(LidarModelTest, NamesMapToTheirCodes) {
    EXPECT_EQ(util::lidarModelFromName("Livox MID-70"), util::LidarModel::LIVOX_MID_70);
    EXPECT_EQ(util::lidarModelFromName("Ouster OS0-64"), util::LidarModel::OUSTER_OS0_64);
    EXPECT_EQ(util::lidarModelFromName("Hesai PandarXT-32"), util::LidarModel::HESAI_PANDAR_XT_32);
    // The numeric codes themselves are pinned here, so reordering the enumerators fails the test.
    EXPECT_EQ(static_cast<int>(util::lidarModelFromName("RoboSense M1")), 3);
    EXPECT_EQ(static_cast<int>(util::lidarModelFromName("RoboSense M1 XYZIRT")), 4);
}

TEST(LidarModelDeathTest, UnknownNamesAreFatal) {
    EXPECT_DEATH(util::lidarModelFromName("x"), "^Vexolan ERROR: Unknown lidar model `x`\\.\n");
    // Names are compared exactly: neither another case nor a trailing blank is forgiven.
    EXPECT_DEATH(util::lidarModelFromName("robosense m1"), "Unknown lidar model `robosense m1`");
    EXPECT_DEATH(util::lidarModelFromName("RoboSense M1 "), "Unknown lidar model `RoboSense M1 `");
}

} // namespace
