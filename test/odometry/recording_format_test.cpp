/*
 * Checks the names a recording uses: colour formats written to and read from JSONL, and the video
 * file or image folder that belongs to each camera. The folder test builds a small recording on
 * disk and queries it directly, then through the JSONL input reader.
 */
#include "odometry/recording_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "odometry/input_jsonl.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

using test_support::TemporaryFolder;
using vexolan::ColorFormat;

TEST(RecordingFormatTest, ColorNamesReadBackAsTheReplayUsesThem) {
    for (ColorFormat format : {ColorFormat::NONE, ColorFormat::GRAY, ColorFormat::RGB, ColorFormat::GRAY16}) {
        EXPECT_EQ(colorFormatFromJsonl(colorFormatToJsonl(format)), format);
    }
    // The unnamed value 4 is written "rgba", which is replayed as RGB.
    EXPECT_EQ(colorFormatToJsonl(static_cast<ColorFormat>(4)), "rgba");
    // Reading is not the exact inverse of writing here: the alpha variant comes back as plain RGB.
    EXPECT_EQ(colorFormatFromJsonl("rgba"), ColorFormat::RGB);
    // Names are case-sensitive, and the rejected name is appended to the message.
    for (const char *name : {"RGB", "bgr", ""}) {
        EXPECT_THAT([&] { colorFormatFromJsonl(name); },
            testing::ThrowsMessage<std::runtime_error>(std::string("Unsupported recorder color format ") + name));
    }
}

TEST(RecordingFormatTest, ColorFormatWithoutANameIsFatal) {
    // The message shows the enum's numeric value, 8.
    EXPECT_DEATH(colorFormatToJsonl(ColorFormat::FLOAT32), "Vexolan ERROR: Unsupported recorder color format 8");
}

TEST(RecordingFormatTest, FindsEachCameraVideoInOrderOfPreference) {
    TemporaryFolder folder;
    folder.write("data.mkv", "v");
    folder.write("data.mp4", "v");
    folder.write("frames2/00000000.png", "p");
    folder.write("data1.mov", "not camera 1's name");
    folder.write("frames1/00000000.png", "p");
    folder.write("data3.avi", "v");
    folder.write("frames5/00000001.png", "the first image is missing");
    // Starts as true so that the first check proves the call writes it.
    bool isImageFolder = true;
    EXPECT_EQ(findRecordedVideo(folder.path(), 0, isImageFolder), folder.at("data.mp4"));
    EXPECT_FALSE(isImageFolder);
    // Names count from 1, so camera 1 looks for data2 or frames2 and ignores data1.mov and
    // frames1.
    EXPECT_EQ(findRecordedVideo(folder.path(), 1, isImageFolder), folder.at("frames2"));
    EXPECT_TRUE(isImageFolder);
    EXPECT_EQ(findRecordedVideo(folder.path(), 2, isImageFolder), folder.at("data3.avi"));
    EXPECT_FALSE(isImageFolder);
    EXPECT_EQ(findRecordedVideo(folder.path(), 3, isImageFolder), "");
    EXPECT_EQ(findRecordedVideo(folder.path(), 4, isImageFolder), "");

    // Cameras are counted from 0 up to the first without a video.
    folder.write("data.jsonl", "");
    odometry::Parameters parameters;
    auto input = odometry::buildInputJSONL(folder.path(), parameters);
    // Camera 3 has no video, which ends the count at 3.
    EXPECT_EQ(input->getVideoCount(), 3);
    EXPECT_EQ(input->findVideo(1, isImageFolder), folder.at("frames2"));
    EXPECT_TRUE(isImageFolder);
}

} // namespace
