/*
 * Checks the visualization side of a replay that runs on a FakeVio. The fixture writes a
 * three-frame recording, buildFakeReplay builds a replay from that folder, and the tests look at
 * the trails and view mode of the pose view it creates and at the requests that reach the FakeVio.
 * The recording has to be written before the replay is built, and views and display settings have
 * to be asked for before runReplay has finished.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/visualizations.hpp"
#include "test/replay/replay_fixtures.hpp"

namespace {

using test_support::accLine;
using test_support::buildFakeReplay;
using test_support::FakeReplay;
using test_support::FakeVio;
using test_support::frameLine;
using test_support::gyroLine;

// The key names the pose object, so one format serves both groundTruth and externalPose. Only x
// varies: y and z are 0 and the orientation is the identity.
std::string poseLine(const char *key, double t, double x) {
    return util::format(R"({"time":%.3f,"%s":{"position":{"x":%.3f,"y":0,"z":0},)"
                        R"("orientation":{"x":0,"y":0,"z":0,"w":1}}})",
        t, key, x);
}

class ReplayVisualizationTest : public testing::Test {
protected:
    // Three frames with ground truth and GPS fixes, and external poses when asked.
    void writeRecording(bool externalPoses) {
        std::vector<std::string> lines = {R"({"version":"1.0.0"})"};
        for (int k = 0; k < 3; ++k) {
            const double t = 10.0 + 0.05 * k;
            lines.push_back(gyroLine(t));
            lines.push_back(accLine(t));
            lines.push_back(frameLine(k, t, 2));
            lines.push_back(poseLine("groundTruth", t, k));
            // Twice the ground truth's x (0, 2, 4 against 0, 1, 2), so the two tracks differ.
            if (externalPoses) lines.push_back(poseLine("externalPose", t, 2 * k));
            // At latitude 60 a step of 1e-5 degrees of longitude is about 0.56 m, so the third fix
            // lies about 1.1 m east of the first, just above the 1.0 the trail test asks for. Six
            // decimals are enough to keep that step.
            lines.push_back(util::format(
                R"({"time":%.3f,"gps":{"latitude":60,"longitude":%.6f,"altitude":10,"accuracy":2}})", t,
                25 + 1e-5 * k));
        }
        recording.writeLines("data.jsonl", lines);
        recording.write("calibration.json", test_support::calibrationJson(2));
        test_support::writeImageFolders(recording, 2, 3);
    }

    // The cast is unchecked and holds only while the replay's VIO is a FakeVio. The reference must
    // not outlive the replay.
    FakeVio &vio(FakeReplay &replay) { return static_cast<FakeVio &>(*replay.replay->getVio()); }

    test_support::TemporaryFolder recording{"replay_visualization"};
};

TEST_F(ReplayVisualizationTest, ThePoseViewHoldsTheRecordingsReferenceTrails) {
    writeRecording(false);
    FakeReplay replay = buildFakeReplay(recording.path());
    const auto pose =
        std::dynamic_pointer_cast<api::VisualizationPose>(replay.replay->createVisualization("POSE"));
    ASSERT_NE(pose, nullptr);
    api::PoseHistoryHandler &history = pose->getPoseHistory();
    // Trails are looked up by number: 1 holds the ground truth, 7 the GPS fixes and 11 the
    // external poses.
    const std::vector<vexolan::Pose> truth = history.getTrail(1);
    ASSERT_EQ(truth.size(), 3u);
    EXPECT_EQ(truth[2].position.x, 2.0);
    const std::vector<vexolan::Pose> gps = history.getTrail(7);
    ASSERT_EQ(gps.size(), 3u);
    EXPECT_GT(gps[2].position.x, 1.0) << "fixes are in metres east of the first";
    EXPECT_EQ(history.getDisplaySettings().viewMode, 0);
}

TEST_F(ReplayVisualizationTest, ExternalPosesInTheOutputsFrameTurnAlignmentOff) {
    writeRecording(true);
    FakeReplay replay = buildFakeReplay(recording.path());
    const auto pose =
        std::dynamic_pointer_cast<api::VisualizationPose>(replay.replay->createVisualization("POSE"));
    ASSERT_NE(pose, nullptr);
    EXPECT_EQ(pose->getPoseHistory().getTrail(11).size(), 3u);
    // The same recording without external poses gives view mode 0.
    EXPECT_EQ(pose->getPoseHistory().getDisplaySettings().viewMode, 1);
}

TEST_F(ReplayVisualizationTest, OnlyThePoseViewReadsTheRecordingAndNothingOutlivesTheReplay) {
    writeRecording(false);
    FakeReplay replay = buildFakeReplay(recording.path());
    // The file goes after the replay is built but before a view is asked for. An empty ground
    // truth trail then shows that the pose view reads it at creation, and that a missing file
    // leaves the trail empty instead of throwing.
    ASSERT_EQ(std::remove(recording.at("data.jsonl").c_str()), 0);
    replay.replay->createVisualization("VIDEO");
    const auto pose =
        std::dynamic_pointer_cast<api::VisualizationPose>(replay.replay->createVisualization("POSE"));
    ASSERT_NE(pose, nullptr);
    EXPECT_TRUE(pose->getPoseHistory().getTrail(1).empty()) << "each pose view reads the recording again";
    // Both requests also reach the VIO, in the order they were made.
    EXPECT_EQ(vio(replay).visualizationKinds, (std::vector<std::string>{"VIDEO", "POSE"}));

    api::DisplaySettings settings;
    settings.renderMode = 6;
    settings.showTrackDots = true;
    replay.replay->setDebugData(settings);
    EXPECT_EQ(vio(replay).displaySettings.renderMode, 6);
    EXPECT_TRUE(vio(replay).displaySettings.showTrackDots);
}

TEST_F(ReplayVisualizationTest, AskingAfterTheEndThrows) {
    writeRecording(false);
    FakeReplay replay = buildFakeReplay(recording.path());
    // Runs the replay to its end; from then on both calls below throw std::logic_error.
    replay.replay->runReplay();
    EXPECT_THROW(replay.replay->createVisualization("POSE"), std::logic_error);
    EXPECT_THROW(replay.replay->setDebugData(api::DisplaySettings()), std::logic_error);
}

} // namespace
