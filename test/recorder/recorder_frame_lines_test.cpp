/*
 * Checks the JSON lines and side files that a recorder writes for frames. Each test makes its
 * record calls on the fixture's recorder, then finish() destroys it and returns the parsed lines,
 * after which the folder's binary files can be read as well. The expectations cover how lines and
 * streams are numbered, how a picture that was not given or was refused is marked, and the byte
 * layout of descriptor files. Nothing can be recorded after finish().
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recorder/recorder.hpp"
#include "test/recorder/recorder_fixtures.hpp"

namespace {

using json = nlohmann::json;
using test_support::readBytes;
using test_support::readLines;
using test_support::TemporaryFolder;
using vexolan::ColorFormat;

// A recorder over a fresh folder with raw video streams, so no encoder is needed.
class FrameLinesTest : public testing::Test {
protected:
    FrameLinesTest() : folder("vexolan_frame_lines") {
        recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(true));
    }

    // The lines after the version line, once the recorder is gone.
    std::vector<json> finish() {
        // Destroying the recorder ends its worker and completes the files; reading earlier could
        // miss lines that are still queued.
        recorder.reset();
        std::vector<json> result;
        const std::vector<std::string> lines = readLines(folder.at("data.jsonl"));
        for (std::size_t i = 1; i < lines.size(); ++i) result.push_back(json::parse(lines[i]));
        return result;
    }

    // Declared before the recorder, so that it exists when the recorder is built and outlives it
    // at the end, also in a test that never calls finish().
    TemporaryFolder folder;
    std::unique_ptr<recorder::Recorder> recorder;
    // Room for 4 x 6 pixels of up to 4 bytes, 96 in all: a grey picture uses the first 24 bytes
    // and an RGB one 72.
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(4 * 6 * 4, 7);
};

// The default nlohmann::json keeps object keys sorted, so expected lists are alphabetical whatever
// order the recorder wrote the keys in.
std::vector<std::string> keys(const json &object) {
    std::vector<std::string> result;
    for (auto it = object.begin(); it != object.end(); ++it) result.push_back(it.key());
    return result;
}

TEST_F(FrameLinesTest, StereoFramesCountPerStreamAndMarkTheMissingPicture) {
    const recorder::Intrinsics left{400, 401, 3, 2};
    const recorder::Intrinsics unset{0, 0, -1, -1};
    // Takes line number 0 without adding to the stereo streams' counts, so that the two numberings
    // differ by one in the lines that follow.
    recorder->recordMonoFeatures(0.5, 4, 6, nullptr, 0);
    recorder->recordStereoFrame(1, 4, 6, pixels.data(), pixels.data(), &left, nullptr, ColorFormat::GRAY, 30);
    recorder->recordStereoFrame(2, 4, 6, pixels.data(), nullptr, &left, &unset, ColorFormat::GRAY, 30);
    recorder->recordStereoFrame(3, 4, 6, pixels.data(), pixels.data(), nullptr, nullptr, ColorFormat::GRAY, 30);
    const std::vector<json> lines = finish();
    ASSERT_EQ(lines.size(), 4u);
    for (int call = 0; call < 3; ++call) {
        const json &line = lines[call + 1];
        EXPECT_EQ(line["number"], call + 1);
        // The right stream's count goes on in the second call too, although that call has no right
        // picture.
        for (int camera = 0; camera < 2; ++camera) EXPECT_EQ(line["frames"][camera]["number"], call);
    }
    const json &both = lines[1]["frames"];
    EXPECT_EQ(both[0]["cameraParameters"],
        json::parse(R"({"focalLengthX":400.0,"focalLengthY":401.0,"principalPointX":3.0,"principalPointY":2.0})"));
    // No intrinsics were passed for the right camera here. The second call passes the unset ones,
    // with focal lengths 0 and principal point -1, and its line must leave the parameters out just
    // the same.
    EXPECT_FALSE(both[1].contains("cameraParameters"));
    EXPECT_FALSE(both[0].contains("missingBitmap"));
    const json &leftOnly = lines[2]["frames"];
    EXPECT_EQ(leftOnly[0]["colorFormat"], "gray");
    EXPECT_FALSE(leftOnly[0].contains("missingBitmap"));
    EXPECT_FALSE(leftOnly[1].contains("colorFormat"));
    EXPECT_FALSE(leftOnly[1].contains("cameraParameters"));
    EXPECT_EQ(leftOnly[1]["missingBitmap"], true);
    // Two right pictures of 24 bytes. The one numbered 2 is therefore the second in the file: the
    // number counts calls, not stored pictures.
    EXPECT_EQ(readBytes(folder.at("data2.bin")).size(), 2u * 4 * 6);
}

TEST_F(FrameLinesTest, ColourNamesFollowTheFrameWriters) {
    struct Case {
        ColorFormat format;
        const char *name;
    };
    // The raw streams take grey, RGB and RGBA only: the others are described without pictures.
    const Case cases[] = {{ColorFormat::GRAY, "gray"}, {ColorFormat::RGB, "rgb"}, {ColorFormat::RGBA, "rgb"},
        {ColorFormat::BGR, "rgb"}, {ColorFormat::BGRA, "rgb"}, {static_cast<ColorFormat>(4), "rgba"}};
    for (const Case &c : cases) {
        // With neither picture given, no stream has to accept the format, so names can be checked
        // even for formats the raw streams do not take. Each call writes a droppedFrame line and
        // then the frame's line, 12 lines for 6 cases.
        recorder->recordRGBDFrame(1, 4, 6, 4, 6, nullptr, nullptr, c.format, ColorFormat::GRAY16, 0.001, 30, true);
    }
    const std::vector<json> lines = finish();
    ASSERT_EQ(lines.size(), 12u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(lines[2 * i]["droppedFrame"], true);
        EXPECT_EQ(lines[2 * i + 1]["frames"][0]["colorFormat"], cases[i].name);
    }
}

TEST_F(FrameLinesTest, FloatPicturesAreFatal) {
    // The recorder's worker thread runs beside the death test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test again from its start in a child process, which builds its
    // own recorder and dies there. The 8 in the message is the numeric value of FLOAT32.
    EXPECT_DEATH(recorder->recordMonoFrame(1, 4, 6, pixels.data(), nullptr, ColorFormat::FLOAT32, 30),
        "Vexolan ERROR: Unsupported recorder color format 8");
}

TEST_F(FrameLinesTest, FrameSetWritesDescriptorFilesNamedByTheLineNumber) {
    // These take line numbers 0 to 11, so the frame set gets 12. Two digits also show that the
    // file name is decimal: in hexadecimal it would end in 0c.
    for (int i = 0; i < 12; ++i) recorder->recordMonoFeatures(i, 4, 6, nullptr, 0);
    std::vector<vexolan::InputFreakDescriptor> descriptors(3);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        // Each record is filled with its own byte, 1, 2 or 3, so a shifted or swapped record
        // shows. The level has a high byte as well, to show which part of it is stored.
        std::memset(descriptors[i].descriptor, static_cast<int>(i + 1), 64);
        descriptors[i].x = 1.5f;
        descriptors[i].y = -2.0f;
        std::memcpy(descriptors[i].value, "\x01\x02\x03\x04", 4);
        descriptors[i].flag = 0xee;
        descriptors[i].level = 0x1203;
    }
    const vexolan::InputFreakDescriptorList list{descriptors.data(), descriptors.size()};
    const vexolan::InputFreakDescriptorList none{nullptr, 0};
    const std::vector<std::uint16_t> depth(4 * 6, 500);
    const vexolan::MonocularFeature feature{9, 1.25f, 2.5f};
    vexolan::InputFrame frames[3] = {};
    // Three cases side by side: a picture with a feature and descriptors, a depth picture that
    // also carries descriptors, and a frame with neither picture nor descriptors.
    frames[0] = {pixels.data(), 4, 6, 0, ColorFormat::GRAY, false, 1.0f, &feature, 1, &list,
        vexolan::InputFrame::FREAK_DESCRIPTORS};
    frames[1] = {reinterpret_cast<const std::uint8_t *>(depth.data()), 4, 6, 0, ColorFormat::GRAY16, true, 0.001f,
        nullptr, 0, &list, vexolan::InputFrame::FREAK_DESCRIPTORS};
    frames[2] = {nullptr, 4, 6, 0, ColorFormat::GRAY, false, 1.0f, nullptr, 0, &none,
        vexolan::InputFrame::FREAK_DESCRIPTORS};
    recorder->recordFrameSet({frames, 3, 20.0, 0}, 30);
    const std::vector<json> lines = finish();
    ASSERT_EQ(lines.size(), 13u);
    const json &line = lines[12];
    EXPECT_EQ(line["number"], 12);
    const json &colour = line["frames"][0];
    EXPECT_EQ(keys(colour), (std::vector<std::string>{"cameraInd", "colorFormat", "descriptorPath", "features",
                                "height", "width"}));
    EXPECT_EQ(colour["descriptorPath"], "freak1/00000012.bin");
    EXPECT_EQ(colour["features"], json::parse(R"([{"id":9,"point":[1.25,2.5]}])"));
    const json &depthObject = line["frames"][1];
    EXPECT_EQ(depthObject["cameraInd"], 1);
    EXPECT_EQ(depthObject["colorFormat"], "gray16");
    // The scale was given as a float, and widened to double it is not equal to the literal 0.001,
    // so the expectation widens it in the same way.
    EXPECT_EQ(depthObject["depthScale"], static_cast<double>(0.001f));
    // Descriptors given with a depth frame are not stored, and the line names no file for them.
    EXPECT_FALSE(depthObject.contains("descriptorPath"));
    // The frame says GRAY but has no pixels, and the line then reads "none".
    EXPECT_EQ(line["frames"][2]["colorFormat"], "none");
    EXPECT_FALSE(line["frames"][2].contains("descriptorPath"));

    const std::string bytes = readBytes(folder.at("freak1/00000012.bin"));
    // A record takes 78 bytes: 64 of descriptor, 4 each for x and y, 4 of value, 1 of flag and 1
    // of level. Three records make 234.
    ASSERT_EQ(bytes.size(), 234u);
    const std::string second = bytes.substr(78, 78);
    EXPECT_EQ(second.substr(0, 64), std::string(64, '\x02'));
    // Little-endian floats: 1.5 is 0x3fc00000 and -2 is 0xc0000000. The length is passed because
    // the text would otherwise end at its first zero byte.
    EXPECT_EQ(second.substr(64, 8), std::string("\x00\x00\xc0\x3f\x00\x00\x00\xc0", 8));
    // Only the low byte of level 0x1203 is stored, 0x03.
    EXPECT_EQ(second.substr(72, 6), std::string("\x01\x02\x03\x04\xee\x03", 6));
    // readBytes gives an empty string for an absent file as well as for an empty one, so this
    // shows only that no descriptor bytes were written.
    EXPECT_TRUE(readBytes(folder.at("freak2/00000012.bin")).empty());
    EXPECT_TRUE(readBytes(folder.at("freak3/00000012.bin")).empty());
}

TEST_F(FrameLinesTest, DepthLinesDescribeTheirStreams) {
    const std::vector<std::uint16_t> depth(4 * 6, 500);
    const auto *depthBytes = reinterpret_cast<const std::uint8_t *>(depth.data());
    const vexolan::MonocularFeature features[] = {{1, 0.5f, 1.5f}, {2, 3.0f, 4.0f}};
    // The monocular-feature path: no depth and no colour, so no picture at all.
    recorder->recordStereoDepthFeatures(1, 4, 6, features, 2, nullptr, ColorFormat::NONE, nullptr, nullptr,
        ColorFormat::NONE, 1.0, 30);
    recorder->recordStereoDepthFeatures(2, 4, 6, features, 1, depthBytes, ColorFormat::GRAY16, pixels.data(),
        nullptr, ColorFormat::GRAY, 0.001, 30);
    recorder->recordRGBDFrame(3, 4, 6, 4, 6, pixels.data(), depthBytes, ColorFormat::RGB, ColorFormat::GRAY16, 0.001,
        30, false);
    // The dual call writes two lines, one for each camera pair, with streams 0 to 2 and 3 to 5.
    // Five calls thus give six frame lines, and the droppedFrame line of the first call makes
    // seven.
    recorder->recordDualStereoDepthFeatures(4, 4, 6, features, features, 1, 2, depthBytes, depthBytes,
        ColorFormat::GRAY16, pixels.data(), pixels.data(), pixels.data(), pixels.data(), ColorFormat::GRAY, 0.5, 30);
    recorder->recordUnalignedStereoDepth(5, 4, 6, features, 0, 2, 3, depthBytes, ColorFormat::GRAY16, 0.25, nullptr,
        ColorFormat::NONE, 30);
    const std::vector<json> lines = finish();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], json::parse(R"({"droppedFrame":true,"time":1.0})"));
    EXPECT_EQ(lines[1]["frames"], json::parse(R"([{"aligned":true,"cameraInd":0,"colorFormat":"none","depthScale":1.0,
        "features":[{"id":1,"point":[0.5,1.5]},{"id":2,"point":[3.0,4.0]}],"hasDepth":false,"height":6,
        "missingBitmap":true,"number":0,"type":"depth","width":4}])"));
    EXPECT_EQ(lines[2]["frames"], json::parse(R"([{"aligned":true,"cameraInd":0,"colorFormat":"gray16",
        "depthScale":0.001,"features":[{"id":1,"point":[0.5,1.5]}],"hasDepth":true,"height":6,"number":1,
        "type":"depth","width":4},{"cameraInd":1,"colorFormat":"gray","height":6,"number":0,"width":4},
        {"cameraInd":2,"colorFormat":"gray","height":6,"missingBitmap":true,"number":0,"width":4}])"));
    // Stream 1 held grey pictures; RGB-D's depth there is refused and the line says so.
    EXPECT_EQ(lines[3]["frames"][0], json::parse(R"({"cameraInd":0,"colorFormat":"rgb","height":6,"width":4,
        "missingBitmap":true})"));
    EXPECT_EQ(lines[3]["frames"][1], json::parse(R"({"aligned":false,"cameraInd":1,"colorFormat":"gray16",
        "depthScale":0.001,"features":[],"hasDepth":true,"height":6,"missingBitmap":true,"number":2,"type":"depth",
        "width":4})"));
    EXPECT_EQ(lines[4]["number"], 3);
    EXPECT_EQ(lines[5]["number"], 4);
    std::vector<int> streams;
    for (const json &object : lines[5]["frames"]) streams.push_back(object["cameraInd"]);
    EXPECT_EQ(streams, (std::vector<int>{3, 4, 5}));
    // The second pair's feature count, 2, is used here, not the first pair's 1.
    EXPECT_EQ(lines[5]["frames"][0]["features"].size(), 2u);
    // The 2 x 3 depth picture does not match the 4 x 6 ones that stream 0 already holds, so it is
    // marked missing while hasDepth stays true. Width and height remain those of the frame, with
    // the depth's own size beside them.
    EXPECT_EQ(lines[6]["frames"], json::parse(R"([{"aligned":false,"cameraInd":0,"colorFormat":"gray16",
        "depthHeight":3,"depthScale":0.25,"depthWidth":2,"features":[],"hasDepth":true,"height":6,
        "missingBitmap":true,"number":5,"type":"depth","width":4}])"));
}

TEST_F(FrameLinesTest, PicturesUnlikeTheirStreamsFirstAreRefusedOnce) {
    const std::vector<std::uint8_t> larger(8 * 6, 9);
    testing::internal::CaptureStderr();
    // The first picture fixes the stream as 4 x 6 grey. The second call differs in width and the
    // third in format, so both are refused; the fourth fits again, and the fifth brings no
    // picture.
    recorder->recordMonoFrame(1, 4, 6, pixels.data(), nullptr, ColorFormat::GRAY, 30);
    recorder->recordMonoFrame(2, 8, 6, larger.data(), nullptr, ColorFormat::GRAY, 30);
    recorder->recordMonoFrame(3, 4, 6, pixels.data(), nullptr, ColorFormat::RGB, 30);
    recorder->recordMonoFrame(4, 4, 6, pixels.data(), nullptr, ColorFormat::GRAY, 30);
    recorder->recordMonoFrame(5, 4, 6, nullptr, nullptr, ColorFormat::GRAY, 30);
    const std::vector<json> lines = finish();
    // Taken after finish(), when the recorder is gone and can print nothing more.
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(lines.size(), 7u);
    const std::vector<bool> missing = {false, true, true, false, true};
    // A refused picture adds a droppedFrame line, but a picture that was never given does not:
    // five calls and two refusals make 7 lines.
    const std::vector<bool> dropped = {false, true, true, false, false};
    std::size_t at = 0;
    for (std::size_t call = 0; call < missing.size(); ++call) {
        // The droppedFrame line comes before its frame's line, so the index moves by two for such
        // a call and by one otherwise.
        if (dropped[call]) {
            EXPECT_EQ(lines[at++]["droppedFrame"], true) << "call " << call;
        }
        const json &object = lines[at++]["frames"][0];
        EXPECT_EQ(object.contains("missingBitmap"), missing[call]) << "call " << call;
    }
    EXPECT_EQ(readBytes(folder.at("data.bin")).size(), 2u * 4 * 6);
    // The description is still that of the first picture; the refused ones did not change it.
    EXPECT_EQ(readBytes(folder.at("data.bin.json")), "{\"fps\":30,\"height\":6,\"pixelFormat\":\"gray\",\"width\":4}\n");
    std::size_t count = 0;
    for (std::size_t found = warnings.find("is not recorded"); found != std::string::npos;
         found = warnings.find("is not recorded", found + 1))
        count++;
    // Two pictures were refused, but the warning is printed once.
    EXPECT_EQ(count, 1u);
}

} // namespace
