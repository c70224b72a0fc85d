#include "api/output_sharing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "api/vio_builder.hpp"
#include "test/api/check_fixtures.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;

using Outputs = std::vector<std::pair<std::string, std::string>>;

using test_support::filledIn;
using test_support::refusal;

struct SharingCase {
    const char *name;
    // Makes the places in the test's folder.
    void (*make)(const test_support::TemporaryFolder &);
    // (key, path), with {folder} for the test's folder.
    Outputs outputs;
    // The recording folder, or empty.
    const char *recording;
    // The refusal, with {folder}; empty when the outputs are fine.
    const char *refusal;
};

void nothing(const test_support::TemporaryFolder &) {}

void earlierOutput(const test_support::TemporaryFolder &folder) { folder.write("out", "earlier\n"); }

// c is a link to the folder a/b.
void linkedFolder(const test_support::TemporaryFolder &folder) {
    fs::create_directories(folder.at("a/b"));
    fs::create_symlink("a/b", folder.at("c"));
}

const SharingCase sharingCases[] = {
    {"an existing file by one name", earlierOutput, {{"mapSavePath", "{folder}/out"}, {"-o", "{folder}/out"}}, "",
        "mapSavePath: cannot write {folder}/out: -o writes that file too"},
    {"a new file by one name", nothing, {{"mapSavePath", "{folder}/out"}, {"keyFrameOutputPath", "{folder}/out"}}, "",
        "mapSavePath: cannot write {folder}/out: keyFrameOutputPath writes that file too"},
    {"a symbolic link",
        [](const test_support::TemporaryFolder &folder) {
            earlierOutput(folder);
            fs::create_symlink("out", folder.at("link"));
        },
        {{"keyFrameOutputPath", "{folder}/link"}, {"-o", "{folder}/out"}}, "",
        "keyFrameOutputPath: cannot write {folder}/link: -o writes that file too, as {folder}/out"},
    {"a dangling link to the file another output makes",
        [](const test_support::TemporaryFolder &folder) {
            fs::create_directories(folder.at("real"));
            fs::create_symlink("real/out", folder.at("link"));
        },
        {{"mapSavePath", "{folder}/real/out"}, {"-o", "{folder}/link"}}, "",
        "mapSavePath: cannot write {folder}/real/out: -o writes that file too, as {folder}/link"},
    {"a hard link",
        [](const test_support::TemporaryFolder &folder) {
            earlierOutput(folder);
            fs::create_hard_link(folder.at("out"), folder.at("hard"));
        },
        {{"mapSavePath", "{folder}/hard"}, {"-o", "{folder}/out"}}, "",
        "mapSavePath: cannot write {folder}/hard: -o writes that file too, as {folder}/out"},
    // The system takes ".." from where a linked folder really is.
    {"\"..\" after a linked folder",
        linkedFolder,
        {{"mapSavePath", "{folder}/c/../out"}, {"keyFrameOutputPath", "{folder}/a/out"}}, "",
        "mapSavePath: cannot write {folder}/c/../out: keyFrameOutputPath writes that file too, as {folder}/a/out"},
    {"\"..\" taken by name is another file",
        linkedFolder,
        {{"mapSavePath", "{folder}/c/../out"}, {"keyFrameOutputPath", "{folder}/out"}}, "", ""},
    {"one FIFO",
        [](const test_support::TemporaryFolder &folder) { ASSERT_EQ(mkfifo(folder.at("fifo").c_str(), 0600), 0); },
        {{"mapSavePath", "{folder}/fifo"}, {"-o", "{folder}/fifo"}}, "",
        "mapSavePath: cannot write {folder}/fifo: -o writes that file too"},
    {"/dev/null, by its name and through a link",
        [](const test_support::TemporaryFolder &folder) { fs::create_symlink("/dev/null", folder.at("null")); },
        {{"mapSavePath", "/dev/null"}, {"keyFrameOutputPath", "{folder}/null"}, {"-o", "/dev/null"}}, "", ""},
    {"distinct files in one folder", earlierOutput,
        {{"mapSavePath", "{folder}/map.bin"}, {"keyFrameOutputPath", "{folder}/frames.json"}, {"-o", "{folder}/out"}},
        "", ""},
    {"data.jsonl of a recording folder still to be made", nothing, {{"-o", "{folder}/rec/data.jsonl"}},
        "{folder}/rec",
        "-o: cannot write {folder}/rec/data.jsonl: the recording into {folder}/rec writes that file too"},
    {"a video stream of the recording through a link",
        [](const test_support::TemporaryFolder &folder) {
            fs::create_directories(folder.at("rec"));
            fs::create_symlink("rec/data2.mkv", folder.at("video"));
        },
        {{"mapSavePath", "{folder}/video"}}, "{folder}/rec",
        "mapSavePath: cannot write {folder}/video: the recording into {folder}/rec writes that file too, as "
        "{folder}/rec/data2.mkv"},
    // data.jsonl is written in place, through every name it has.
    {"a hard link to the recording's data.jsonl",
        [](const test_support::TemporaryFolder &folder) {
            folder.write("rec/data.jsonl", "earlier\n");
            fs::create_hard_link(folder.at("rec/data.jsonl"), folder.at("lines"));
        },
        {{"-o", "{folder}/lines"}}, "{folder}/rec",
        "-o: cannot write {folder}/lines: the recording into {folder}/rec writes that file too, as "
        "{folder}/rec/data.jsonl"},
    {"files the recorder does not write in its folder", nothing,
        {{"mapSavePath", "{folder}/rec/map.bin"}, {"-o", "{folder}/rec/out.jsonl"}}, "{folder}/rec", ""},
};

TEST(OutputSharing, OutputsThatLeadToOneFileAreRefused) {
    const odometry::Parameters parameters;
    for (const SharingCase &check : sharingCases) {
        SCOPED_TRACE(check.name);
        test_support::TemporaryFolder folder;
        check.make(folder);
        Outputs outputs;
        for (const auto &[key, path] : check.outputs) outputs.emplace_back(key, filledIn(path, folder.path()));
        const std::string expected = filledIn(check.refusal, folder.path());
        EXPECT_EQ(refusal([&] {
            api::checkDistinctOutputs(outputs, filledIn(check.recording, folder.path()), parameters);
        }),
            expected.empty() ? std::nullopt : std::optional<std::string>(expected));
    }
}

TEST(OutputSharing, TheSettingsRefuseTheMapAndKeyFramesInOneFile) {
    test_support::TemporaryFolder folder;
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    // "<base>._" writes <base>.pcd and <base>.bin.
    parameters.slam.mapSavePath = folder.at("room._");
    parameters.slam.keyFrameOutputPath = folder.at("room.bin");
    EXPECT_EQ(refusal([&] { api::checkSettings(parameters, std::nullopt); }),
        "mapSavePath: cannot write " + folder.at("room.bin") + ": keyFrameOutputPath writes that file too");
    parameters.slam.keyFrameOutputPath = folder.at("room.json");
    EXPECT_EQ(refusal([&] { api::checkSettings(parameters, std::nullopt); }), std::nullopt);
    // Without the mesh, its path writes nothing.
    parameters.slam.meshOutputPath = folder.at("room.json");
    EXPECT_EQ(api::slamOutputFiles(parameters.slam),
        (Outputs{{"mapSavePath", folder.at("room.pcd")}, {"mapSavePath", folder.at("room.bin")},
            {"keyFrameOutputPath", folder.at("room.json")}}));
    parameters.slam.useSlam = false;
    EXPECT_EQ(api::slamOutputFiles(parameters.slam), Outputs{});
}

} // namespace
