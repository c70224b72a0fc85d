/*
 * Feeds a recording-only engine frames and features of the camera mode its configuration does not
 * select, then reads the recording folder back. Each case of the table gives two inputs to a fresh
 * engine and says how many cameras and raw bytes each input should leave behind. The engine is
 * destroyed before its files are read, and the JSON lines and the raw streams are then checked
 * separately.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/recorder/recorder_fixtures.hpp"
#include "vexolan/vio.hpp"

namespace {

using test_support::readBytes;
using test_support::readLines;
using test_support::TemporaryFolder;
using vexolan::ColorFormat;

constexpr int width = 16;
constexpr int height = 12;

// Builds a calibration of identical pinhole cameras. The image size stands in the text as 16 and
// 12, so it has to be changed together with width and height; the principal point of 8, 6 is the
// middle of that image. Zero cameras give an empty array.
std::string calibration(int cameras) {
    std::string list;
    for (int i = 0; i < cameras; ++i) {
        if (!list.empty()) list += ",";
        list += R"({"model":"pinhole","focalLengthX":30,"focalLengthY":30,"principalPointX":8,"principalPointY":6,)"
                R"("imageWidth":16,"imageHeight":12,"imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    }
    return R"({"cameras":[)" + list + "]}";
}

// The frames lines of a recording, parsed.
std::vector<nlohmann::json> frameLines(const std::string &folder) {
    std::vector<nlohmann::json> lines;
    for (const std::string &text : readLines(folder + "/data.jsonl")) {
        // A line that is not valid JSON makes parse throw, which fails the test instead of being
        // skipped.
        nlohmann::json line = nlohmann::json::parse(text);
        if (line.contains("frames")) lines.push_back(line);
    }
    return lines;
}

// A recording-only engine processes nothing, so an input that its configuration
// could not process (mono under stereo, stereo under mono) is recorded as given
// instead of stopping the process and losing the line.
TEST(RecordingOnlyVioTest, InputsOfTheOtherCameraModeAreRecorded) {
    const std::vector<std::uint8_t> left(width * height, 40);
    const std::vector<std::uint8_t> right(width * height, 90);
    const std::vector<vexolan::MonocularFeature> mono = {{1, 2.5f, 3.5f}};
    const std::vector<vexolan::StereoFeature> stereo = {{1, 2.5f, 3.5f, 1.5f, 3.5f}};
    struct Case {
        const char *name;
        bool stereoConfiguration;
        std::function<void(vexolan::Vio &, double)> input;
        std::size_t cameras;
        // Bytes of the raw streams data.bin and data2.bin.
        std::size_t firstStream;
        // Zero where an input has no picture for that stream: a mono frame fills the first stream
        // alone, and features fill neither.
        std::size_t secondStream;
    };
    const std::vector<Case> cases = {
        {"mono frame under stereo", true,
            [&](vexolan::Vio &vio, double t) {
                vio.addMonoFrame(t, width, height, left.data(), ColorFormat::GRAY, 1);
            },
            1, left.size(), 0},
        {"mono features under stereo", true,
            [&](vexolan::Vio &vio, double t) { vio.addMonoFeatures(t, width, height, mono.data(), mono.size(), 1); },
            1, 0, 0},
        {"stereo frames under mono", false,
            [&](vexolan::Vio &vio, double t) {
                vio.addStereoFrames(t, width, height, left.data(), right.data(), ColorFormat::GRAY, 1);
            },
            2, left.size(), right.size()},
        {"stereo features under mono", false,
            [&](vexolan::Vio &vio, double t) {
                vio.addStereoFeatures(t, width, height, stereo.data(), stereo.size(), 1);
            },
            2, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder("vexolan_recording_only");
        const std::string recording = folder.at("recording");
        {
            // The calibration has two cameras in every case, so the configuration's useStereo is
            // what sets the camera mode. The engine lives in this block alone, so its destructor
            // has run before the files are read.
            std::unique_ptr<vexolan::Vio> vio =
                vexolan::Vio::builder()
                    .setCalibrationJSON(calibration(2))
                    .setConfigurationYAML(std::string("useStereo: ") + (c.stereoConfiguration ? "true" : "false") +
                                          "\nrawVideoRecording: true\n")
                    .setRecordingFolder(recording)
                    .setRecordingOnly(true)
                    .build();
            // Earlier than both inputs and without any frames, so it must not add to the lines
            // that frameLines returns.
            vio->addGyro(0.9, {0, 0, 0});
            c.input(*vio, 1.0);
            c.input(*vio, 1.1);
        }
        const std::vector<nlohmann::json> lines = frameLines(recording);
        ASSERT_EQ(lines.size(), 2u);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            EXPECT_EQ(lines[k]["number"], k);
            EXPECT_DOUBLE_EQ(lines[k]["time"].get<double>(), 1.0 + 0.1 * k);
            // Fatal, because the next line reads element 0. Leaving here also ends the cases that
            // follow.
            ASSERT_EQ(lines[k]["frames"].size(), c.cameras);
            EXPECT_EQ(lines[k]["frames"][0]["width"], width);
        }
        // Gray takes one byte per pixel, so a frame is 16 * 12 = 192 bytes and the two inputs
        // leave 384 in each stream they fill.
        EXPECT_EQ(readBytes(recording + "/data.bin").size(), 2 * c.firstStream);
        EXPECT_EQ(readBytes(recording + "/data2.bin").size(), 2 * c.secondStream);
    }
}

} // namespace
