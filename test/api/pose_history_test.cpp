/*
 * Exercises the store of pose trails, which are addressed by numeric type: trimming, switching
 * trails on and off, turning GNSS fixes into local positions, and exchanging display settings. The
 * fixture gives every test a fresh history and GNSS converter and feeds outputs through one
 * helper. Trail 0 collects the poses of the outputs, trail 2 those outputs that also carry a
 * global pose, and other trails are set directly or filled from fixes.
 */
#include "api/pose_history.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "util/gnss_converter.hpp"
#include "vexolan/output.hpp"

namespace {

vexolan::Pose poseAt(double t, double x = 0) {
    vexolan::Pose pose;
    pose.time = t;
    pose.position = {x, 0, 0};
    pose.orientation = {0, 0, 0, 1};
    return pose;
}

// The smallest concrete output: the base class needs getCameraPose defined, and throwing makes a
// test fail if the history ever asks for a camera.
class PlainOutput : public vexolan::VioOutput {
public:
    vexolan::CameraPose getCameraPose(int) const override { throw std::out_of_range("no camera"); }
};

class PoseHistoryTest : public ::testing::Test {
protected:
    // Time doubles as the x coordinate. The global pose moves east by 1e-5 degrees of longitude
    // per second, which gives the aligned trail a known spacing.
    void addOutput(double t, bool withGlobalPose = false) {
        PlainOutput output;
        output.pose = poseAt(t, t);
        if (withGlobalPose) {
            auto global = std::make_shared<GlobalPose>();
            global->coordinates = {60.0, 24.0 + t * 1e-5, 10.0};
            output.globalPose = global;
        }
        history->addOutput(output, *converter);
    }

    struct GlobalPose : vexolan::GnssVioOutput {
        vexolan::CameraPose getEnuCameraPose(int, vexolan::WgsCoordinates) const override {
            throw std::out_of_range("no camera");
        }
    };

    std::unique_ptr<api::PoseHistoryHandler> history = api::PoseHistoryHandler::build();
    std::unique_ptr<util::GnssConverter> converter = util::GnssConverter::build();
};

TEST_F(PoseHistoryTest, TheOwnTrailIsTrimmedAndOtherTrailsFollowItsSpan) {
    // Ground truth that ends before the cut stays whole; one that straddles it loses its older part.
    history->setTrail(1, {poseAt(10), poseAt(20)});
    history->setTrail(5, {poseAt(100), poseAt(199.5), poseAt(200), poseAt(300)});
    // Outputs at times 0 to 7500. The last one triggers the trim, which drops the oldest 200 and
    // leaves times 200 to 7500, that is 7301 poses. Trail 5 is cut at the same time, so 100 and
    // 199.5 go and the pose at exactly 200 stays.
    for (int i = 0; i < 7501; ++i) addOutput(i);
    const std::vector<vexolan::Pose> own = history->getTrail(0);
    ASSERT_EQ(own.size(), 7301u);
    EXPECT_EQ(own.front().time, 200.0) << "the first pose is the 201st output's";
    EXPECT_EQ(own.back().time, 7500.0);
    EXPECT_EQ(history->getTrail(1).size(), 2u);
    const std::vector<vexolan::Pose> external = history->getTrail(5);
    ASSERT_EQ(external.size(), 2u);
    EXPECT_EQ(external.front().time, 200.0);
    addOutput(7501);
    EXPECT_EQ(history->getTrail(0).size(), 7302u) << "trimming waits for the next 7501";
}

TEST_F(PoseHistoryTest, TheExternalSwitchTurnsItsWholeGroup) {
    history->setEnabled(11, false);
    for (int type : {11, 5, 13, 12}) EXPECT_FALSE(history->isEnabled(type)) << type;
    for (int type : {14, 18, 0, 1}) EXPECT_TRUE(history->isEnabled(type)) << type;
    // Switching a member of the group affects that member alone: 5 comes back on while 13 stays
    // off.
    history->setEnabled(5, true);
    EXPECT_TRUE(history->isEnabled(5));
    EXPECT_FALSE(history->isEnabled(13));
    // Type 3 has no display style. Asking about it answers false, while setting it throws.
    EXPECT_FALSE(history->isEnabled(3));
    EXPECT_FALSE(history->isSecondaryEnabled(3));
    try {
        history->setEnabled(3, true);
        FAIL() << "no exception";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "invalid map<K, T> key");
    }
}

TEST_F(PoseHistoryTest, GnssFixesBecomeLocalPositionsOnlyForGpsTrails) {
    api::GnssFix origin;
    origin.coordinates = {60.0, 24.0, 5.0};
    origin.time = 1.0;
    api::GnssFix north = origin;
    north.coordinates.latitude += 1e-4;
    north.time = 2.0;
    // The same fixes are offered to both types: type 10 discards them, type 7 stores them as
    // metres from the first fix.
    history->addPoses(10, {origin, north}, *converter);
    EXPECT_TRUE(history->getTrail(10).empty());
    history->addPoses(7, {origin, north}, *converter);
    const std::vector<vexolan::Pose> trail = history->getTrail(7);
    ASSERT_EQ(trail.size(), 2u);
    EXPECT_NEAR(trail[1].position.y, 1e-4 * converter->metersPerDegreeLatitude(), 1e-9);
    EXPECT_EQ(trail[1].time, 2.0);
    EXPECT_EQ(trail[1].orientation.w, 0.0) << "fixes have no orientation";
}

TEST_F(PoseHistoryTest, OnlyOutputsWithAGlobalPoseExtendTheAlignedTrail) {
    addOutput(1.0);
    EXPECT_TRUE(history->getTrail(2).empty());
    addOutput(2.0, true);
    addOutput(3.0, true);
    const std::vector<vexolan::Pose> aligned = history->getTrail(2);
    ASSERT_EQ(aligned.size(), 2u);
    EXPECT_EQ(aligned[1].time, 3.0);
    // The positions are relative to the first global pose, the one at time 2, so the pose at time
    // 3 lies 1e-5 degrees of longitude to the east.
    EXPECT_NEAR(aligned[1].position.x, 1e-5 * converter->metersPerDegreeLongitude(), 1e-6);
    EXPECT_EQ(history->getTrail(0).size(), 3u);
}

TEST_F(PoseHistoryTest, SettingsAreCopiedAndReplacedWhole) {
    api::PoseTrailDisplaySettings settings = history->getDisplaySettings();
    EXPECT_EQ(settings.styles.at(0).name, "Our");
    EXPECT_EQ(settings.styles.at(1).colour, (std::array<double, 4>{255, 165, 0, 0}));
    EXPECT_EQ(settings.styles.count(3), 0u);
    // A style erased from the local copy must also be gone after the settings are handed back,
    // which would fail if they were merged by key.
    settings.styles.erase(19);
    settings.viewFlag = true;
    settings.viewMode = 1;
    history->setDisplaySettings(settings);
    const api::PoseTrailDisplaySettings replaced = history->getDisplaySettings();
    EXPECT_EQ(replaced.styles.count(19), 0u);
    EXPECT_TRUE(replaced.viewFlag);
    EXPECT_EQ(replaced.viewMode, 1);
    // 0x102 is 258; the higher bit is dropped and mode 2 remains.
    history->setMode(0x102);
    EXPECT_EQ(history->getDisplaySettings().viewMode, 2);
}

} // namespace
