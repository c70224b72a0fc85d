/*
 * Checks which files in a folder count as a recording's own, and what a new recording does with
 * them. The tests fill a temporary folder, build a recorder there or ask about names, and compare
 * the paths that remain or are reported. Two lists of names tie the tests together: those in
 * EARLIER_RECORDING must be removed by a new recording and accepted by writesFile, those in
 * NOT_THE_RECORDERS must survive and be refused. The last tests cover unreplaceableFiles, which
 * reports obstacles in advance and must leave the folder as it was.
 */
#include "recorder/recorder.hpp"
#include "recorder/recording_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test/recorder/recorder_fixtures.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;

// Every file below the folder, as paths relative to it; links are listed, not followed.
std::set<std::string> filesBelow(const std::string &folder) {
    // A set, so the order in which the file system lists entries does not matter. Empty folders do
    // not show up in it, and a test that cares about one must ask for it separately.
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // is_directory looks through a link, so without the second condition a link to a folder
        // would be passed over as a folder.
        if (!it->is_directory() || it->is_symlink()) files.insert(fs::relative(it->path(), folder).string());
    }
    return files;
}

// What an mp4 recording of two cameras with descriptors, a raw recording, a
// picture sequence and the user's own files leave in one folder.
const std::vector<std::string> EARLIER_RECORDING = {"data.mp4", "data2.mp4", "data3.avi", "data.mov", "data.bin",
    "data.bin.json", "data2.mkv", "freak1/00000003.bin", "freak2/00000004.bin", "frames1/00000000.png",
    "frames1/00000001.png", "frames2/00000000.png"};
// Many of these are near misses: a camera number of 1 or with a leading zero, a picture number of
// four digits instead of eight, a folder numbered 0, or a fitting file name one folder too deep. A
// looser name pattern would delete such files of the user's.
const std::vector<std::string> NOT_THE_RECORDERS = {"notes.txt", "data.txt", "data1.mp4", "data02.mp4", "datax.mp4",
    "video.mp4", "data", "rgb_video.mp4", "frames1/notes.txt", "frames1/0001.png", "freak1/readme.bin",
    "frames0/00000000.png", "other/data.mp4", "frames2/sub/00000000.png"};

TEST(RecordingFolderTest, ARecordingRemovesTheVideosAndPicturesAnEarlierOneLeftAndNothingElse) {
    TemporaryFolder folder;
    for (const std::string &name : EARLIER_RECORDING) folder.write(name, "earlier");
    for (const std::string &name : NOT_THE_RECORDERS) folder.write(name, "user's");
    folder.write("calibration.json", "{}");
    testing::internal::CaptureStderr();
    // Built and destroyed without a call in between, so the removal cannot depend on anything
    // being recorded.
    recorder::Recorder::build(folder.path(), test_support::recorderParameters(false)).reset();
    // The text is compared whole below: files at the top are named one by one in sorted order,
    // while picture and descriptor folders get a count each, such as 2 files for frames1.
    const std::string warnings = testing::internal::GetCapturedStderr();

    std::set<std::string> left(NOT_THE_RECORDERS.begin(), NOT_THE_RECORDERS.end());
    // The side files stay for the engine to rewrite; data.jsonl starts afresh.
    left.insert({"calibration.json", "data.jsonl"});
    EXPECT_EQ(filesBelow(folder.path()), left);
    // A descriptor folder emptied goes too; the others hold what is not the recorder's.
    EXPECT_FALSE(fs::exists(folder.at("freak2")));
    // Every file removed is named, those of the recorder's own container and descriptor files too.
    EXPECT_EQ(warnings, "Vexolan WARN: Recording into " + folder.path() +
                            " removed data.bin, data.bin.json, data.mov, data.mp4, data2.mkv, data2.mp4, data3.avi, "
                            "frames1/ (2 files), frames2/ (1 file), freak1/ (1 file), freak2/ (1 file) of an earlier "
                            "recording, so that a replay of the folder reads this recording alone.\n");

    // A second recording into the folder finds nothing of the first to remove.
    testing::internal::CaptureStderr();
    // The data.jsonl left by the first recording is simply started again, so it must not be
    // announced as removed.
    recorder::Recorder::build(folder.path(), test_support::recorderParameters(false)).reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(filesBelow(folder.path()), left);
}

TEST(RecordingFolderTest, LinksAreRemovedAsLinksAndNeverFollowed) {
    TemporaryFolder outside;
    const std::string video = outside.write("data.mp4", "someone else's");
    // The name fits the pattern of a recorded picture, so a removal that went through the frames1
    // link below would delete this file.
    const std::string picture = outside.write("pictures/00000000.png", "someone else's");
    TemporaryFolder folder;
    fs::create_symlink(video, folder.at("data.mp4"));
    fs::create_directory_symlink(outside.at("pictures"), folder.at("frames1"));
    fs::create_directory_symlink(outside.at("pictures"), folder.at("freak1"));
    testing::internal::CaptureStderr();
    recorder::Recorder::build(folder.path(), test_support::recorderParameters(true)).reset();
    // Ends the capture and drops the text, as this test looks at the files alone.
    testing::internal::GetCapturedStderr();
    // symlink_status looks at the link itself. A plain exists would follow it, and would also give
    // false for a link that remained but had lost its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.at("data.mp4"))));
    EXPECT_EQ(test_support::readBytes(video), "someone else's");
    EXPECT_EQ(test_support::readBytes(picture), "someone else's");
    // A linked folder is left in place as a link, unlike the linked video, which is removed.
    EXPECT_TRUE(fs::is_symlink(folder.at("frames1")));
    EXPECT_TRUE(fs::is_symlink(folder.at("freak1")));
}

TEST(RecordingFolderTest, WritesFileNamesWhatARecordingWritesOrRemoves) {
    // The answers must be the same for both settings, and they depend on names and parameters
    // only: no file is made here.
    for (bool raw : {false, true}) {
        const odometry::Parameters parameters = test_support::recorderParameters(raw);
        for (const std::string &name : EARLIER_RECORDING) EXPECT_TRUE(recorder::writesFile(name, parameters)) << name;
        // Numbers may grow beyond the usual width: a two-digit camera number and a nine-digit
        // frame number are still the recorder's.
        for (const char *name : {"data.jsonl", "vio_config.yaml", "data12.mkv", "freak3/123456789.bin"}) {
            EXPECT_TRUE(recorder::writesFile(name, parameters)) << name;
        }
        for (const std::string &name : NOT_THE_RECORDERS) EXPECT_FALSE(recorder::writesFile(name, parameters)) << name;
    }
    // The configured container, whatever it is.
    odometry::Parameters webm = test_support::recorderParameters(false);
    // This extension is recognised only while it is configured; the same name is refused below
    // with the parameters unchanged.
    webm.odometry.videoExtension = "webm";
    EXPECT_TRUE(recorder::writesFile("data2.webm", webm));
    EXPECT_FALSE(recorder::writesFile("data2.webm", test_support::recorderParameters(false)));
}

TEST(RecordingFolderTest, FilesThatCannotBeReplacedAreNamedAndNothingIsChanged) {
    const odometry::Parameters parameters = test_support::recorderParameters(false);
    // Only side files listed here are examined, so the read-only configuration.json in the first
    // case must not be named.
    const std::vector<std::string> sideFiles = {"calibration.json", "vio_config.yaml"};
    struct Case {
        const char *name;
        // Makes the folder's earlier recording; returns the files that must be named.
        std::function<std::vector<std::string>(const TemporaryFolder &)> make;
    };
    const std::vector<Case> cases = {
        {"a replaceable recording",
            [](const TemporaryFolder &folder) {
                for (const char *name : {"data.jsonl", "calibration.json", "vio_config.yaml", "data.mkv",
                         "data2.mp4", "data.bin.json", "freak1/00000003.bin", "frames1/00000000.png"}) {
                    folder.write(name, "earlier");
                }
                // A side file this recording does not write, and a link removed as a link.
                folder.write("configuration.json", "{}");
                ::chmod(folder.at("configuration.json").c_str(), 0444);
                // The link's target is no file to write to, but a new recording removes the link
                // and never opens the target, so this is no obstacle.
                fs::create_symlink("/proc/version", folder.at("data3.mkv"));
                return std::vector<std::string>{};
            }},
        {"folders where files would go",
            [](const TemporaryFolder &folder) {
                // Writing a file below data.jsonl makes a folder of that name, which can be
                // neither opened for writing nor removed as a file.
                folder.write("data.jsonl/notes.txt", "user's");
                folder.write("data2.mkv/notes.txt", "user's");
                folder.write("freak2/00000004.bin/notes.txt", "user's");
                // Not at the top of the folder, so it is not the recorder's and must not be named.
                folder.write("notes/data.mkv", "user's");
                return std::vector<std::string>{"data.jsonl (Is a directory)", "data2.mkv (Is a directory)",
                    "freak2/00000004.bin (Is a directory)"};
            }},
        {"a file where the descriptor folder would go",
            [](const TemporaryFolder &folder) {
                folder.write("freak1", "user's");
                folder.write("frames1", "user's");
                // A plain file named freak1 blocks the descriptor folder and is named, while one
                // named frames1 is not.
                return std::vector<std::string>{"freak1 (not a folder)"};
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        std::vector<std::string> expected;
        // The cases give names relative to the folder, with the reason attached; the function
        // reports full paths, so "data.jsonl (Is a directory)" gets the folder put in front.
        for (const std::string &file : c.make(folder)) expected.push_back(folder.at(file));
        const std::set<std::string> before = filesBelow(folder.path());
        EXPECT_EQ(recorder::unreplaceableFiles(folder.path(), parameters, sideFiles), expected);
        EXPECT_EQ(filesBelow(folder.path()), before) << "the check changes nothing";
    }
    // A folder that does not exist yet holds nothing to replace, so the answer is empty and not an
    // error.
    EXPECT_EQ(recorder::unreplaceableFiles("/nonexistent/vexolan", parameters, sideFiles), std::vector<std::string>{});
}

TEST(RecordingFolderTest, ReadOnlyFilesCannotBeReplacedWithoutPrivileges) {
    // Privileges write any file whatever its mode: there, only an immutable file is refused.
    if (::geteuid() == 0) GTEST_SKIP() << "the file modes bind no privileged user";
    TemporaryFolder folder;
    for (const char *name : {"data.jsonl", "vio_config.yaml", "data.mp4", "freak1/00000003.bin"}) {
        ::chmod(folder.write(name, "earlier").c_str(), 0444);
    }
    // A read-only picture folder takes no removal.
    folder.write("frames1/00000000.png", "earlier");
    ::chmod(folder.at("frames1").c_str(), 0555);
    // Taken while frames1 is still read-only. Its mode is restored before the comparison, so that
    // the temporary folder can be emptied again even if the expectation fails.
    const std::vector<std::string> named =
        recorder::unreplaceableFiles(folder.path(), test_support::recorderParameters(false), {"vio_config.yaml"});
    ::chmod(folder.at("frames1").c_str(), 0755);
    const std::string denied = " (Permission denied)";
    // Removing a file needs write permission on its folder, so frames1 is named itself and not the
    // picture in it. The order is part of the check: files at the top, picture folders, descriptor
    // files, then the side files asked for.
    EXPECT_EQ(named, (std::vector<std::string>{folder.at("data.jsonl") + denied, folder.at("data.mp4") + denied,
                         folder.at("frames1") + denied, folder.at("freak1/00000003.bin") + denied,
                         folder.at("vio_config.yaml") + denied}));
}

} // namespace
