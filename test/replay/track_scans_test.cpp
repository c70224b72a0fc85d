/*
 * Writes small JSON Lines recordings into a temporary folder, scans them for poses and for GNSS
 * samples, and checks which numbered track the lines land in. The fixture runs the pose scan first
 * and the GNSS scan second on the same file, and keeps both maps together with what the two
 * printed to stderr, so a test can compare results and warnings of one recording. The tests for
 * broken JSON and for a missing file call the scan functions directly, without that capture.
 */
#include "replay/track_scans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/support/temporary_folder.hpp"

namespace {

class TrackScansTest : public testing::Test {
protected:
    std::string write(const std::vector<std::string> &lines) { return folder.writeLines("data.jsonl", lines); }

    // Scans both maps, keeping what was printed.
    void scan(const std::vector<std::string> &lines) {
        const std::string path = write(lines);
        // One capture spans both scans, so the warnings of the pose scan come before those of the
        // GNSS scan in the kept text.
        testing::internal::CaptureStderr();
        poses = scanPoseTracks(path);
        gnss = scanGnssTracks(path);
        warnings = testing::internal::GetCapturedStderr();
    }

    static std::string pose(const char *key, double time, double x, double y, double z) {
        return "{\"time\":" + std::to_string(time) + ",\"" + key + "\":{\"position\":{\"x\":" + std::to_string(x) +
               ",\"y\":" + std::to_string(y) + ",\"z\":" + std::to_string(z) +
               "},\"orientation\":{\"x\":0,\"y\":0,\"z\":0,\"w\":1}}}";
    }

    test_support::TemporaryFolder folder{"vexolan_scan"};
    std::map<int, std::vector<vexolan::Pose>> poses;
    std::map<int, std::vector<GnssTrackSample>> gnss;
    std::string warnings;
};

TEST_F(TrackScansTest, PosesLandInTheTrackOfTheirFirstKey) {
    scan({
        R"({"time":1,"sensor":{"type":"altitude","values":[50]}})",
        R"({"time":1.5,"gps":{"latitude":60,"longitude":25,"altitude":10,"accuracy":2}})",
        R"({"time":2,"groundTruth":{"position":{"x":1,"y":2,"z":3},"orientation":{"x":0,"y":0,"z":0,"w":1}},)"
        R"("externalPose":{"position":{"x":9,"y":9,"z":9}}})",
        pose("quest", 3, 4, 5, 6),
        pose("unknownPose", 4, 7, 8, 9),
        R"({"time":5,"sensor":{"type":"altitude","values":[42.5]}})",
        R"({"time":5.5,"sensor":{"type":"magnetometer","values":[1,2,3]}})",
        R"({"time":6,"gnssEnu":{"mean":[10,20,30]}})",
        R"({"time":7,"rtkgps":{"latitude":61,"longitude":26,"altitude":11,"accuracy":1,"verticalAccuracy":3}})",
        R"({"time":8,"vps":{"pose":{"position":{"x":-1,"y":-2,"z":-3}}}})",
        R"({"time":9,"sensor":{"type":"altitude","values":[12]}})",
    });
    EXPECT_EQ(warnings, "");
    // The count comes before any indexing, because operator[] on a map would insert an empty track
    // for a missing number.
    ASSERT_EQ(poses.size(), 5u);
    ASSERT_EQ(poses[1].size(), 1u);
    EXPECT_EQ(poses[1][0].time, 2);
    EXPECT_EQ(poses[1][0].position.x, 1);
    EXPECT_EQ(poses[1][0].orientation.w, 1);
    EXPECT_EQ(poses.count(11), 0u) << "a line belongs to its first key only";
    // The quest and unknownPose lines share track 19 in file order, so index 1 is the one with z
    // 9.
    ASSERT_EQ(poses[19].size(), 2u);
    EXPECT_EQ(poses[19][1].position.z, 9);
    // Altitude after the ground truth: that pose with z replaced; the first altitude line adds nothing.
    ASSERT_EQ(poses[9].size(), 2u);
    EXPECT_EQ(poses[9][0].time, 5);
    EXPECT_EQ(poses[9][0].position.x, 1);
    EXPECT_EQ(poses[9][0].position.z, 42.5);
    EXPECT_EQ(poses[9][0].orientation.w, 1);
    ASSERT_EQ(poses[8].size(), 1u);
    EXPECT_EQ(poses[8][0].position.y, 20);
    // A gnssEnu mean has no orientation; the quaternion is left at zero rather than at identity,
    // so w is 0.
    EXPECT_EQ(poses[8][0].orientation.w, 0);
    ASSERT_EQ(poses[10].size(), 1u);
    EXPECT_EQ(poses[10][0].time, 8);
    EXPECT_EQ(poses[10][0].position.z, -3);

    ASSERT_EQ(gnss.size(), 3u);
    ASSERT_EQ(gnss[7].size(), 1u);
    EXPECT_EQ(gnss[7][0].latitude, 60);
    EXPECT_EQ(gnss[7][0].time, 1.5);
    // Without a recorded covariance the accuracies are squared: 2 gives 4 here, and the vertical
    // accuracy 3 of the other fix gives 9 in the last element.
    EXPECT_EQ(gnss[7][0].covariance[0], 4);
    ASSERT_EQ(gnss[8].size(), 1u);
    EXPECT_EQ(gnss[8][0].covariance[8], 9);
    // Each altitude line after a fix repeats the last fix at its time and altitude.
    ASSERT_EQ(gnss[9].size(), 2u);
    EXPECT_EQ(gnss[9][0].latitude, 60);
    EXPECT_EQ(gnss[9][0].altitude, 42.5);
    EXPECT_EQ(gnss[9][0].time, 5);
    EXPECT_EQ(gnss[9][1].latitude, 61);
    EXPECT_EQ(gnss[9][1].altitude, 12);
    EXPECT_EQ(gnss[9][1].time, 9);
}

TEST_F(TrackScansTest, AnotherSensorAfterGroundTruthOpensAnEmptyAltitudeTrack) {
    scan({pose("groundTruth", 1, 0, 0, 0), R"({"time":2,"sensor":{"type":"magnetometer","values":[1,2,3]}})"});
    // count() is asked first, since poses[9] would create the very track being checked. The
    // magnetometer line adds no pose, so code walking the tracks must cope with an empty one.
    ASSERT_EQ(poses.count(9), 1u);
    EXPECT_TRUE(poses[9].empty());
    EXPECT_TRUE(gnss.empty());
}

TEST_F(TrackScansTest, GnssSamplesKeepARecordedCovariance) {
    scan({R"({"time":1,"gps":{"latitude":60,"longitude":25,"altitude":10,"accuracy":2,)"
          R"("enuPositionCovariance":[[4.0,0.5,0.0],[0.5,1.0,0.25],[0.0,0.25,9.0]]}})"});
    ASSERT_EQ(gnss[7].size(), 1u);
    const std::array<double, 9> expected = {4.0, 0.5, 0.0, 0.5, 1.0, 0.25, 0.0, 0.25, 9.0};
    // An accuracy of 2 alone would also give 4 in the first element, so it is the other elements
    // that show the recorded matrix was taken.
    EXPECT_EQ(gnss[7][0].covariance, expected);
}

TEST_F(TrackScansTest, PosesWithoutAPositionAndMalformedLinesAreSkipped) {
    scan({
        R"({"time":1,"groundTruth":{"orientation":{"x":0,"y":0,"z":0,"w":1}}})",
        // Skipped unparsed, whatever it holds.
        R"({"time":2,"groundTruth":{"position":{"x":1,"y":2,"z":3}},"note":"frames"})",
        R"({"time":"3","groundTruth":{"position":{"x":1,"y":2,"z":3}}})",
        R"({"time":4,"gps":{"latitude":"north","longitude":25,"altitude":10,"accuracy":2}})",
        R"({"time":5,"gnssEnu":{"mean":[1,2]}})",
        pose("groundTruth", 6, 7, 8, 9),
    });
    ASSERT_EQ(poses.count(1), 1u);
    ASSERT_EQ(poses[1].size(), 1u);
    EXPECT_EQ(poses[1][0].time, 6);
    EXPECT_EQ(poses.count(8), 0u);
    EXPECT_TRUE(gnss[7].empty());
    const std::string path = folder.at("data.jsonl");
    // The pose scan counts the time given as text and the mean with two numbers; the GNSS scan
    // counts the latitude given as text. The line without a position gets its own warning and is
    // not in the count.
    EXPECT_EQ(warnings, "Vexolan WARN: Missing position in `groundTruth` pose.\n"
                        "Vexolan WARN: Skipped 2 malformed lines while scanning " + path + " for reference tracks.\n"
                        "Vexolan WARN: Skipped 1 malformed lines while scanning " + path + " for reference tracks.\n");
}

TEST_F(TrackScansTest, ALineThatIsNotJsonEndsTheScan) {
    const std::string path = write({pose("groundTruth", 1, 0, 0, 0), "{not json"});
    // Text that does not parse is not counted as a malformed line: it throws, even though a good
    // line came before it.
    EXPECT_THROW(scanPoseTracks(path), nlohmann::json::parse_error);
    EXPECT_THROW(scanGnssTracks(path), nlohmann::json::parse_error);
}

TEST_F(TrackScansTest, NoFileGivesEmptyMaps) {
    EXPECT_TRUE(scanPoseTracks(folder.at("missing.jsonl")).empty());
    EXPECT_TRUE(scanGnssTracks(folder.at("missing.jsonl")).empty());
}

} // namespace
