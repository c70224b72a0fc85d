/*
 * Tests when an output path is refused and with which message: paths that lead through links,
 * names and paths at their length limits, folders that take no new file, devices, and a map saved
 * under two names. Each test builds its files in a temporary folder, runs a check inside
 * refusal(), which gives the message or nullopt when the check passes, and compares the result.
 * The checks follow a link to the place where the file would be made, and they must leave the
 * folder as they found it.
 */
#include "api/vio_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test/api/check_fixtures.hpp"
#include "test/support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::filledIn;
using test_support::refusal;

// A folder under `base` whose path, with a file name of `nameLength` bytes, is
// `pathLength` bytes long.
std::string folderForPathOf(const std::string &base, std::size_t pathLength, std::size_t nameLength) {
    // Adds folders until exactly nameLength bytes are left after the next slash. With a base of 20
    // bytes, a path of 4095 and a name of 7, 4067 bytes are to be added: 20 parts of a slash and
    // 200 letters, then a slash and 46 letters. Parts stay at 200 letters to keep below NAME_MAX.
    // The sizes are unsigned, so the base must be shorter than pathLength.
    std::string folder = base;
    while (pathLength - folder.size() - 1 > nameLength) {
        const std::size_t room = pathLength - folder.size() - 1 - nameLength - 1;
        folder += "/" + std::string(std::min<std::size_t>(200, room), 'd');
    }
    // The folder can be made even when the full path is one byte too long: for 4096 bytes and a
    // name of 7 it is 4088 bytes long itself.
    fs::create_directories(folder);
    return folder;
}

// The paths in the folder and below it, links not followed.
std::vector<std::string> namesUnder(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
    // Directory iteration has no fixed order, so two listings can be compared only once they are
    // sorted.
    std::sort(names.begin(), names.end());
    return names;
}

// One row of the table below. A plain function pointer is enough for make because the lambdas
// capture nothing and get the folder as their argument.
struct CheckCase {
    const char *name;
    // Makes the place in the test's folder and returns the path given to the checks.
    std::string (*make)(const test_support::TemporaryFolder &);
    // The reason both checks give after "<key>: cannot write <path>: ", with
    // {folder} for the test's folder; empty when both pass.
    const char *reason;
};

const CheckCase checkCases[] = {
    {"dangling link into a folder that exists",
        [](const test_support::TemporaryFolder &folder) {
            fs::create_directories(folder.at("real"));
            // A relative target is looked up from the folder that holds the link, so this one
            // leads to real/map.bin, which does not exist yet but could be made.
            fs::create_symlink("real/map.bin", folder.at("map.bin"));
            return folder.at("map.bin");
        },
        ""},
    {"dangling link into a missing folder",
        [](const test_support::TemporaryFolder &folder) {
            fs::create_symlink(folder.at("missing/map.bin"), folder.at("map.bin"));
            return folder.at("map.bin");
        },
        "it leads to {folder}/missing/map.bin, and the folder {folder}/missing does not exist"},
    {"links that go round in a loop",
        [](const test_support::TemporaryFolder &folder) {
            fs::create_symlink("second", folder.at("first"));
            fs::create_symlink("first", folder.at("second"));
            return folder.at("first");
        },
        "the links from it go round in a loop or on for more than 40 steps (Too many levels of symbolic links)"},
    {"file name of NAME_MAX bytes",
        [](const test_support::TemporaryFolder &folder) { return folder.at(std::string(NAME_MAX, 'n')); }, ""},
    {"file name one byte longer than NAME_MAX",
        [](const test_support::TemporaryFolder &folder) { return folder.at(std::string(NAME_MAX + 1, 'n')); },
        "its file name is 256 bytes long, and the folder takes at most 255"},
    {"dangling link to a file name one byte longer than NAME_MAX",
        [](const test_support::TemporaryFolder &folder) {
            // The limit on names applies when the target is looked up, not to the text a link
            // stores, so the link itself can be made.
            fs::create_symlink(std::string(NAME_MAX + 1, 'n'), folder.at("map.bin"));
            return folder.at("map.bin");
        },
        "it leads to {folder}/{long}, and its file name is 256 bytes long, and the folder takes at most 255"},
    {"path of PATH_MAX - 1 bytes with a short name",
        [](const test_support::TemporaryFolder &folder) {
            // PATH_MAX counts the terminating null byte, so 4095 bytes are the longest path the
            // system takes. The 7 is the length of "map.bin".
            return folderForPathOf(folder.path(), PATH_MAX - 1, 7) + "/map.bin";
        },
        ""},
    {"path of PATH_MAX - 1 bytes with a name of NAME_MAX bytes",
        [](const test_support::TemporaryFolder &folder) {
            return folderForPathOf(folder.path(), PATH_MAX - 1, NAME_MAX) + "/" + std::string(NAME_MAX, 'm');
        },
        ""},
    {"path of PATH_MAX bytes",
        [](const test_support::TemporaryFolder &folder) {
            return folderForPathOf(folder.path(), PATH_MAX, 7) + "/map.bin";
        },
        "the path is 4096 bytes long, and the system takes at most 4095"},
};

TEST(OutputFileChecks, LinksAndLongNamesAreCheckedWhereTheFileWillBeMade) {
    for (const CheckCase &check : checkCases) {
        SCOPED_TRACE(check.name);
        test_support::TemporaryFolder folder;
        const std::string path = check.make(folder);
        // A temporary folder with a very long path of its own would leave no room to reach the
        // wanted length, and the case would then test some other one.
        ASSERT_LE(path.size(), static_cast<std::size_t>(PATH_MAX));
        const std::vector<std::string> before = namesUnder(folder.path());
        const std::string reason = filledIn(check.reason, folder.path());
        // Both checks must give the same reason and differ only in the key in front, as in "-o:
        // cannot write <path>: <reason>". An empty reason stands for a check that passes.
        const auto expectedFor = [&](const std::string &key) -> std::optional<std::string> {
            if (reason.empty()) return std::nullopt;
            return key + ": cannot write " + path + ": " + reason;
        };
        EXPECT_EQ(refusal([&] { api::checkOutputFile("mapSavePath", path, false); }), expectedFor("mapSavePath"));
        EXPECT_EQ(refusal([&] { api::checkWritableFile("-o", path); }), expectedFor("-o"));
        // The checks made nothing, and left no probe file behind.
        EXPECT_EQ(namesUnder(folder.path()), before);
    }
}

// A folder that takes no new file, for root too: immutable, or without write
// permission for anyone else. Left as it was when the object goes.
class LockedFolder {
public:
    explicit LockedFolder(const std::string &path) : path(path) {
        fs::create_directories(path);
        // Permission bits stop an ordinary user but not root, for whom the folder has to be made
        // immutable instead. Mode 0555 still lets the folder be listed and entered.
        if (geteuid() != 0) {
            locked = chmod(path.c_str(), 0555) == 0;
            return;
        }
        descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        // Not every file system keeps these flags. Here and when setting them fails, locked stays
        // false and the test can skip; an open descriptor is left to the destructor.
        if (descriptor < 0 || ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) return;
        // The flags are read first and written back with one bit added, so that the others the
        // folder has are kept.
        flags |= FS_IMMUTABLE_FL;
        locked = ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~LockedFolder() {
        // The lock has to go before the temporary folder is removed, since nothing can be deleted
        // from a folder that is immutable or has no write permission.
        if (geteuid() != 0) {
            chmod(path.c_str(), 0755);
        } else if (descriptor >= 0) {
            int flags = 0;
            if (ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
            }
            close(descriptor);
        }
    }
    // A copy would close the same descriptor a second time.
    LockedFolder(const LockedFolder &) = delete;
    LockedFolder &operator=(const LockedFolder &) = delete;

    bool isLocked() const { return locked; }

private:
    const std::string path;
    int descriptor = -1;
    bool locked = false;
};

TEST(OutputFileChecks, ALinkIntoAFolderThatTakesNoNewFileIsRefused) {
    test_support::TemporaryFolder folder;
    const std::string existing = folder.write("locked/map.bin", "an earlier map");
    fs::create_symlink(existing, folder.at("map.bin"));
    fs::create_symlink(folder.at("locked/new.jsonl"), folder.at("new.jsonl"));
    // Locked only after the file and the links are made. Being declared after the temporary
    // folder, it is also destroyed first, which unlocks the folder in time for its removal.
    LockedFolder locked(folder.at("locked"));
    if (!locked.isLocked()) GTEST_SKIP() << "no folder here can be made to refuse new files";

    // Immutable for root, without write permission for a user: the system's access check tells either.
    const std::string why = "the folder " + folder.at("locked") + " is not writable (";
    // A map is replaced through a new file beside it: the link's target folder must take one.
    const std::optional<std::string> map =
        refusal([&] { api::checkOutputFile("mapSavePath", folder.at("map.bin"), false); });
    // Only the start of the message is compared, because the system's own words in the parentheses
    // depend on the kind of lock. rfind with position 0 can match nowhere but at the start, where
    // it returns 0.
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->rfind("mapSavePath: cannot write " + folder.at("map.bin") + ": it leads to " + existing +
                             ", and " + why,
                  0),
        0u)
        << *map;
    // -o writes an existing file in place, and makes a new one where a dangling link leads.
    EXPECT_EQ(refusal([&] { api::checkWritableFile("-o", folder.at("map.bin")); }), std::nullopt);
    const std::optional<std::string> output = refusal([&] { api::checkWritableFile("-o", folder.at("new.jsonl")); });
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->rfind("-o: cannot write " + folder.at("new.jsonl") + ": it leads to " +
                                folder.at("locked/new.jsonl") + ", and " + why,
                  0),
        0u)
        << *output;
}

TEST(OutputFileChecks, TheMeshFoldersAreMadeOnlyAlongItsOwnPath) {
    test_support::TemporaryFolder folder;
    // With true as the last argument a missing folder on the path itself is accepted. The check
    // does not make it, as the last line of the test confirms.
    EXPECT_EQ(refusal([&] { api::checkOutputFile("meshOutputPath", folder.at("new/room.obj"), true); }), std::nullopt);
    // Nothing makes the folder where a link leads.
    fs::create_symlink(folder.at("absent/room.obj"), folder.at("room.obj"));
    EXPECT_EQ(refusal([&] { api::checkOutputFile("meshOutputPath", folder.at("room.obj"), true); }),
        "meshOutputPath: cannot write " + folder.at("room.obj") + ": it leads to " + folder.at("absent/room.obj") +
            ", and the folder " + folder.at("absent") + " does not exist");
    EXPECT_FALSE(fs::exists(folder.at("new")));
}

TEST(OutputFileChecks, ALinkToADeviceIsWrittenInPlaceWhateverItsFolder) {
    test_support::TemporaryFolder folder;
    fs::create_symlink("/dev/null", folder.at("null"));
    // A map is otherwise replaced through a new file beside the target, which would be in /dev,
    // where an ordinary user can make none. The device must pass all the same.
    EXPECT_EQ(refusal([&] { api::checkOutputFile("mapSavePath", folder.at("null"), false); }), std::nullopt);
    EXPECT_EQ(refusal([&] { api::checkWritableFile("-o", folder.at("null")); }), std::nullopt);
}

TEST(OutputFileChecks, AMapSavedAsACloudAndAMapIsCheckedUnderTheNamesItIsSavedAs) {
    test_support::TemporaryFolder folder;
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    // "<base>._" saves <base>.pcd and <base>.bin: a given name of 255 bytes makes names of 257.
    const std::string base = folder.at(std::string(NAME_MAX - 2, 'n'));
    // The given name has 253 + 2 = 255 bytes and would fit. Replacing "._" by ".pcd" gives 253 + 4
    // = 257, and the message has to show that name, not the given one.
    parameters.slam.mapSavePath = base + "._";
    EXPECT_EQ(refusal([&] { api::checkSettings(parameters, std::nullopt); }),
        "mapSavePath: cannot write " + base +
            ".pcd: its file name is 257 bytes long, and the folder takes at most 255");
    parameters.slam.mapSavePath = folder.at("room._");
    EXPECT_EQ(refusal([&] { api::checkSettings(parameters, std::nullopt); }), std::nullopt);
}

} // namespace
