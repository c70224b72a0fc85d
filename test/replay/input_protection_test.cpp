#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay/input_protection.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

// A recording folder with a picture sequence that has a gap, a lidar scan and a
// descriptor file named by its lines, one named outside it, and files of an
// earlier run beside it.
class ReplayInputFilesTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char *name : {"frames1/00000000.png", "frames1/00000001.png", "frames1/00000003.png",
                 "lidar/scan0.bin", "freak1/custom.bin", "out.jsonl", "sub/data.jsonl", "map.bin"}) {
            folder.write(name, "x");
        }
        folder.writeLines("data.jsonl",
            {R"({"time":0.1,"lidar":{"model":"Livox MID-70","dataFile":"lidar/scan0.bin"}})",
                R"({"time":0.2,"lidar":{"model":"Livox MID-70","dataFile":"../outside.bin"}})",
                R"({"time":0.3,"number":0,"frames":[{"cameraInd":0,"descriptorPath":"freak1/custom.bin"}]})"});
        outside.write("outside.bin", "x");
    }

    test_support::TemporaryFolder outside{"vexolan_outside"};
    test_support::TemporaryFolder folder{"vexolan_protection"};
};

TEST_F(ReplayInputFilesTest, KnowsTheFilesTheReplayOpensAndNoOthers) {
    ReplayInputFiles inputs(folder.path());
    inputs.add(folder.at("data.jsonl"));
    inputs.addPictureFolder(folder.at("frames1"));
    inputs.addFilesNamedIn(folder.at("data.jsonl"), true);

    struct Case {
        std::string output;
        std::string input;
    };
    const std::vector<Case> cases = {
        {folder.at("data.jsonl"), folder.at("data.jsonl")},
        {folder.at("frames1/../data.jsonl"), folder.at("data.jsonl")},
        {folder.at("frames1/00000001.png"), folder.at("frames1/00000001.png")},
        // The picture reader stops at the first missing number.
        {folder.at("frames1/00000003.png"), ""},
        {folder.at("lidar/scan0.bin"), folder.at("lidar/scan0.bin")},
        {folder.at("freak1/custom.bin"), folder.at("freak1/custom.bin")},
        // A name that leaves the folder is not read.
        {outside.at("outside.bin"), ""},
        // What an earlier run left beside the recording.
        {folder.at("out.jsonl"), ""},
        {folder.at("sub/data.jsonl"), ""},
        {folder.at("map.bin"), ""},
        {folder.at("missing.jsonl"), ""},
    };
    for (const Case &c : cases) EXPECT_EQ(inputs.overwrittenBy(c.output), c.input) << c.output;
}

TEST_F(ReplayInputFilesTest, DescriptorFilesCountOnlyWhenTheReplayReadsThem) {
    ReplayInputFiles inputs(folder.path());
    inputs.addFilesNamedIn(folder.at("data.jsonl"), false);
    EXPECT_EQ(inputs.overwrittenBy(folder.at("freak1/custom.bin")), "");
    EXPECT_EQ(inputs.overwrittenBy(folder.at("lidar/scan0.bin")), folder.at("lidar/scan0.bin"));
}

TEST_F(ReplayInputFilesTest, ARecordingFolderBesideTheInputIsNoReasonToRefuse) {
    ReplayInputFiles inputs(folder.path());
    inputs.add(folder.at("data.jsonl"));
    odometry::Parameters parameters;
    EXPECT_NO_THROW(inputs.checkRecordingFolder(folder.at("sub"), parameters));
    EXPECT_THROW(inputs.checkRecordingFolder(folder.path(), parameters), std::invalid_argument);
}

} // namespace
