#include "util/file_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test/support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The names in the folder, so that a partial file left behind shows.
std::vector<std::string> namesIn(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the body in a child process, whose exit status it returns: a file-size
// limit or a signal must not reach the test runner.
template <class Body>
int inChild(Body body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(FileReplacement, ReplacesTheFileWholeAndKeepsItsAccessRights) {
    test_support::TemporaryFolder folder;
    const std::string path = folder.write("map.bin", "old");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    {
        util::FileReplacement file(path);
        file.stream() << "new content";
        // Until the commit the earlier file is what a reader sees.
        EXPECT_EQ(contentOf(path), "old");
        EXPECT_TRUE(file.commit());
    }
    EXPECT_EQ(contentOf(path), "new content");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"map.bin"});

    // A new file, and the same save twice.
    const std::string fresh = folder.at("fresh.txt");
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(util::replaceFileContent(fresh, "round " + std::to_string(round)));
        EXPECT_EQ(contentOf(fresh), "round " + std::to_string(round));
    }
}

TEST(FileReplacement, ASaveCutShortLeavesTheEarlierFileAndNoPartialFile) {
    test_support::TemporaryFolder folder;
    const std::string path = folder.write("map.bin", "the earlier map");
    const std::size_t failuresBefore = util::writeFailureCount();
    // A file-size limit below the new content, as `ulimit -f` gives; with SIGXFSZ
    // ignored the write fails with EFBIG instead of ending the process.
    const int status = inChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        util::FileReplacement file(path);
        file.stream() << std::string(100000, 'm');
        const bool committed = file.commit();
        return !committed && util::writeFailureCount() == failuresBefore + 1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contentOf(path), "the earlier map");
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"map.bin"});
}

TEST(FileReplacement, AFolderThatIsMissingIsAReportedFailure) {
    test_support::TemporaryFolder folder;
    const std::size_t failuresBefore = util::writeFailureCount();
    const std::string path = folder.at("missing/map.bin");
    util::FileReplacement file(path);
    file.stream() << "content";
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(util::writeFailuresSince(failuresBefore), std::vector<std::string>{path});
}

TEST(FileReplacement, ALinkKeepsLeadingToTheReplacedFile) {
    test_support::TemporaryFolder folder;
    const std::string target = folder.write("real/map.bin", "old");
    const std::string link = folder.at("map.bin");
    fs::create_symlink(target, link);
    EXPECT_TRUE(util::replaceFileContent(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contentOf(target), "new");
}

TEST(FileReplacement, ADeviceIsWrittenInPlace) {
    // Replacing /dev/null by a file would break every other program.
    EXPECT_TRUE(util::replaceFileContent("/dev/null", "discarded"));
    struct stat info {};
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// Lines of one length, numbered, so that a cut one shows.
std::string numberedLine(int number) {
    char line[96];
    std::snprintf(line, sizeof(line), "{\"line\": %6d, \"padding\": \"%032d\"}\n", number, 0);
    return line;
}
constexpr std::size_t LINE_BYTES = 64;

// Raises the soft file-size limit to the hard one, as far as the hard one allows.
bool liftFileSizeLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Writes numbered lines until a soft file-size limit of `limitBytes` stops
// them, then, with `after`, lifts the limit and writes "after\n"; 0 when all
// went as expected, else which step failed.
int writeLinesPastALimit(const std::string &path, int flags, rlim_t limitBytes, bool after) {
    std::signal(SIGXFSZ, SIG_IGN);
    const int file = ::open(path.c_str(), flags);
    if (file < 0) return 2;
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limitBytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    int error = 0;
    for (int number = 0; error == 0 && number < 1000; ++number) {
        const std::string line = numberedLine(number);
        if (line.size() != LINE_BYTES) return 8;
        error = util::writeWholeOrCutBack(file, line.data(), line.size());
    }
    if (error != EFBIG) return 4;
    if (!after) return 0;
    if (!liftFileSizeLimit()) return 5;
    // What comes next follows the last whole line, with no gap.
    if (util::writeWholeOrCutBack(file, "after\n", 6) != 0) return 6;
    return ::close(file) == 0 ? 0 : 7;
}

std::string numberedLines(int count) {
    std::string lines;
    for (int number = 0; number < count; ++number) lines += numberedLine(number);
    return lines;
}

// How a file that a write outgrows was opened, and what it held before.
struct CutBackCase {
    const char *name;
    int flags;
    std::string earlier;
};

class WriteWholeOrCutBack : public testing::TestWithParam<CutBackCase> {};

TEST_P(WriteWholeOrCutBack, AFileCutShortByAFileSizeLimitEndsWithItsLastWholeLine) {
    test_support::TemporaryFolder folder;
    const std::string path = folder.write("out.jsonl", GetParam().earlier);
    const rlim_t limitBytes = 1000;
    EXPECT_EQ(inChild([&] { return writeLinesPastALimit(path, GetParam().flags, limitBytes, true); }), 0);
    const int wholeLines = static_cast<int>((limitBytes - GetParam().earlier.size()) / LINE_BYTES);
    EXPECT_EQ(contentOf(path), GetParam().earlier + numberedLines(wholeLines) + "after\n");
}

INSTANTIATE_TEST_SUITE_P(OpenedAs, WriteWholeOrCutBack,
    testing::Values(CutBackCase{"emptied", O_WRONLY | O_TRUNC, ""},
        CutBackCase{"appended", O_WRONLY | O_APPEND, "{\"earlier\": \"run\"}\n"}),
    [](const testing::TestParamInfo<CutBackCase> &info) { return std::string(info.param.name); });

TEST(WriteWholeOrCutBack, WhatFollowsThePartInTheFileIsNeverCutOff) {
    // The file goes on after the place the write reached, as when another writer
    // added to it: the part stays, and nothing of the rest is removed.
    test_support::TemporaryFolder folder;
    const std::string others(3000, 'o');
    const std::string path = folder.write("shared.log", others);
    EXPECT_EQ(inChild([&] { return writeLinesPastALimit(path, O_WRONLY, 1000, false); }), 0);
    const std::string content = contentOf(path);
    ASSERT_EQ(content.size(), others.size());
    EXPECT_EQ(content.substr(0, 960), numberedLines(15));
    EXPECT_EQ(content.substr(1000), others.substr(1000));
}

// Runs the body in a child that a hang guard ends with SIGALRM (status 114).
template <class Body>
int inChildWithin(unsigned seconds, Body body) {
    return inChild([&] {
        alarm(seconds);
        return body();
    });
}

// Generous: a wait ends STOP_REQUEST_PATIENCE_SECONDS after a request to stop.
constexpr unsigned HANG_GUARD_SECONDS = 60;

TEST(StopRequest, EndsTheWaitForAReaderOfAFifoThatNeverComes) {
    test_support::TemporaryFolder folder;
    const std::string fifo = folder.at("map.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::size_t failuresBefore = util::writeFailureCount();
    EXPECT_EQ(inChildWithin(HANG_GUARD_SECONDS, [&] {
        util::markStopRequest();
        if (util::replaceFileContent(fifo, "content")) return 1;
        return util::writeFailuresSince(failuresBefore) == std::vector<std::string>{fifo} ? 0 : 2;
    }), 0);
    // A FIFO is written in place, never replaced.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_NE(util::systemErrorText(util::WAIT_ENDED_BY_STOP_REQUEST).find("asked to stop"), std::string::npos);
}

TEST(StopRequest, EndsTheWaitForAReaderThatTakesNothingMore) {
    test_support::TemporaryFolder folder;
    const std::string fifo = folder.at("map.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that never reads: the FIFO fills, and the save waits for room.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(inChildWithin(HANG_GUARD_SECONDS, [&] {
        util::markStopRequest();
        return util::replaceFileContent(fifo, std::string(1 << 20, 'm')) ? 1 : 0;
    }), 0);
    ::close(reader);
}

TEST(StopRequest, EndsTheWaitForRoomInAGivenPipeAndLeavesItsFlags) {
    // A blocking pipe that nobody empties, as "-o=- | a reader that stalls" gives:
    // its flags are shared with the shell, so the wait goes through a descriptor of its own.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int flagsBefore = fcntl(ends[1], F_GETFL);
    const std::string lines = numberedLines(5000);
    EXPECT_EQ(inChildWithin(HANG_GUARD_SECONDS, [&] {
        util::markStopRequest();
        const int own = util::openOwnPipeWriter(ends[1]);
        if (own < 0) return 1;
        std::size_t written = 0;
        if (util::writeAll(own, lines.data(), lines.size(), &written) != util::WAIT_ENDED_BY_STOP_REQUEST) return 2;
        // What went is in the given pipe.
        int waiting = 0;
        if (ioctl(ends[0], FIONREAD, &waiting) != 0 || written == 0 || static_cast<std::size_t>(waiting) != written) {
            return 3;
        }
        return fcntl(ends[1], F_GETFL) == flagsBefore ? 0 : 4;
    }), 0);
    EXPECT_EQ(fcntl(ends[1], F_GETFL), flagsBefore);
    // A plain file is no pipe: it keeps its one file position.
    test_support::TemporaryFolder folder;
    const int file = ::open(folder.write("out.jsonl", "").c_str(), O_WRONLY);
    EXPECT_EQ(util::openOwnPipeWriter(file), -1);
    ::close(file);
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(StopRequest, WithoutOneAFifoWaitsForItsReader) {
    test_support::TemporaryFolder folder;
    const std::string fifo = folder.at("key_frames.jsonl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string content = numberedLines(2000);
    const pid_t child = fork();
    if (child == 0) {
        alarm(HANG_GUARD_SECONDS);
        _exit(util::replaceFileContent(fifo, content) ? 0 : 1);
    }
    // The reader comes after the save began to wait for one.
    ::poll(nullptr, 0, 500);
    std::ifstream reader(fifo, std::ios::binary);
    std::ostringstream text;
    text << reader.rdbuf();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text.str(), content);
}

TEST(FileReplacement, ThePartialFileOfASaveInProgressCanBeRemovedFromASignalHandler) {
    test_support::TemporaryFolder folder;
    const std::string path = folder.write("map.bin", "old");
    util::FileReplacement file(path);
    file.stream() << std::string(200000, 'x');
    EXPECT_EQ(namesIn(folder.path()).size(), 2u);
    util::removePartialFiles();
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"map.bin"});
    EXPECT_EQ(contentOf(path), "old");
}

TEST(FileReplacement, ASaveWhosePartialFileWasRemovedDoesNotBringItBackAsItCommits) {
    test_support::TemporaryFolder folder;
    const std::string path = folder.write("map.bin", "old");
    util::FileReplacement file(path);
    file.stream() << std::string(200000, 'x');
    util::removePartialFiles();
    // The save's thread goes on to its rename, which finds no partial file.
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"map.bin"});
    EXPECT_EQ(contentOf(path), "old");
}

TEST(FileReplacement, ASaveBegunAfterTheProcessBeganToEndMakesNoFileAndWaitsForTheEnd) {
    test_support::TemporaryFolder folder;
    const std::string path = folder.write("map.bin", "old");
    const std::string held = folder.write("held.bin", "earlier");
    const int status = inChild([&] {
        const int descriptor = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
        if (descriptor < 0) return 2;
        util::holdNewSaves();
        std::atomic<int> begun{0};
        for (const std::string &target : {path, "/dev/fd/" + std::to_string(descriptor)}) {
            std::thread([&begun, target] {
                util::FileReplacement save(target);
                ++begun;
            }).detach();
        }
        // A save that went on would have made its partial file by now, a file's
        // removal would not find it, and its failure would be reported after
        // the line that ends the run.
        ::poll(nullptr, 0, 300);
        return begun.load() == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"held.bin", "map.bin"}));
    EXPECT_EQ(contentOf(path), "old");
    EXPECT_EQ(contentOf(held), "earlier");
}

} // namespace

namespace paths {

namespace fs = std::filesystem;

// A save to `path` must put its content into `file`; `links` must still be links afterwards.
struct SavePlace {
    std::string path;
    std::string file;
    std::vector<std::string> links;
};

// A folder path under `base` so deep that a file name of `nameLength` bytes in it
// makes a path of PATH_MAX - 1 bytes, the longest the system takes.
std::string deepFolder(const std::string &base, std::size_t nameLength) {
    std::string folder = base;
    while (PATH_MAX - 1 - folder.size() - 1 > nameLength) {
        const std::size_t room = PATH_MAX - 1 - folder.size() - 1 - nameLength - 1;
        folder += "/" + std::string(std::min<std::size_t>(200, room), 'd');
    }
    fs::create_directories(folder);
    return folder;
}

// name: how the save's place is made in the test's folder.
const std::pair<const char *, SavePlace (*)(const test_support::TemporaryFolder &)> savePlaces[] = {
    {"dangling link",
        [](const test_support::TemporaryFolder &folder) {
            fs::create_directories(folder.at("real"));
            fs::create_symlink(folder.at("real/map.bin"), folder.at("map.bin"));
            return SavePlace{folder.at("map.bin"), folder.at("real/map.bin"), {folder.at("map.bin")}};
        }},
    {"dangling relative link, read from its own folder",
        [](const test_support::TemporaryFolder &folder) {
            fs::create_directories(folder.at("links"));
            fs::create_directories(folder.at("real"));
            fs::create_symlink("../real/map.bin", folder.at("links/map.bin"));
            return SavePlace{folder.at("links/map.bin"), folder.at("real/map.bin"), {folder.at("links/map.bin")}};
        }},
    {"chain of links whose last one dangles",
        [](const test_support::TemporaryFolder &folder) {
            fs::create_directories(folder.at("real"));
            fs::create_symlink("real/last", folder.at("first"));
            fs::create_symlink("map.bin", folder.at("real/last"));
            return SavePlace{
                folder.at("first"), folder.at("real/map.bin"), {folder.at("first"), folder.at("real/last")}};
        }},
    {"file name of NAME_MAX bytes",
        [](const test_support::TemporaryFolder &folder) {
            const std::string path = folder.at(std::string(NAME_MAX, 'n'));
            return SavePlace{path, path, {}};
        }},
    {"file name of NAME_MAX bytes in two-byte characters",
        [](const test_support::TemporaryFolder &folder) {
            std::string name = "x";
            while (name.size() + 2 <= NAME_MAX) name += "\xc3\xa9";
            const std::string path = folder.at(name);
            return SavePlace{path, path, {}};
        }},
    {"path of PATH_MAX - 1 bytes",
        [](const test_support::TemporaryFolder &folder) {
            const std::string path = deepFolder(folder.path(), 60) + "/" + std::string(60, 'm');
            return SavePlace{path, path, {}};
        }},
    {"dangling link to a file name of NAME_MAX bytes at a path of PATH_MAX - 1 bytes",
        [](const test_support::TemporaryFolder &folder) {
            const std::string file = deepFolder(folder.path(), NAME_MAX) + "/" + std::string(NAME_MAX, 'm');
            fs::create_symlink(file, folder.at("map.bin"));
            return SavePlace{folder.at("map.bin"), file, {folder.at("map.bin")}};
        }},
    {"link whose text, joined to its deep folder, is longer than a path",
        [](const test_support::TemporaryFolder &folder) {
            const std::string deep = deepFolder(folder.path(), 250);
            std::string text;
            for (int step = 0; step < 150; ++step) text += "./";
            fs::create_symlink(text + "map.bin", deep + "/link");
            EXPECT_GE(deep.size() + 1 + text.size(), static_cast<std::size_t>(PATH_MAX));
            return SavePlace{deep + "/link", deep + "/map.bin", {deep + "/link"}};
        }},
    {"link up and down again past the length of a path",
        [](const test_support::TemporaryFolder &folder) {
            const std::string deep = deepFolder(folder.path(), 250);
            const std::string last = deep.substr(deep.rfind('/') + 1);
            std::string text;
            while (deep.size() + 1 + text.size() < PATH_MAX) text += "../" + last + "/";
            fs::create_symlink(text + "map.bin", deep + "/link");
            EXPECT_GE(deep.size() + 1 + text.size(), static_cast<std::size_t>(PATH_MAX));
            return SavePlace{deep + "/link", deep + "/map.bin", {deep + "/link"}};
        }},
};

std::string folderOf(const std::string &path) { return path.substr(0, path.rfind('/')); }

TEST(FileReplacementPaths, ASaveMakesTheFileTheLinkNamesAndTakesAnyNameThatFits) {
    for (const auto &[name, make] : savePlaces) {
        SCOPED_TRACE(name);
        test_support::TemporaryFolder folder;
        const SavePlace place = make(folder);
        ASSERT_LE(place.file.size(), static_cast<std::size_t>(PATH_MAX - 1));
        const std::vector<std::string> before = namesIn(folderOf(place.file));
        {
            // A save ended at once: its partial file, beside the file, goes and nothing else is made.
            util::FileReplacement cut(place.path);
            cut.stream() << "cut";
            EXPECT_EQ(namesIn(folderOf(place.file)).size(), before.size() + 1);
            util::removePartialFiles();
            EXPECT_EQ(namesIn(folderOf(place.file)), before);
        }
        EXPECT_TRUE(util::replaceFileContent(place.path, "saved"));
        EXPECT_EQ(contentOf(place.file), "saved");
        for (const std::string &link : place.links) EXPECT_TRUE(fs::is_symlink(link)) << link;
        // Only the file was added: no partial file is left.
        std::vector<std::string> after = before;
        if (std::find(after.begin(), after.end(), fs::path(place.file).filename().string()) == after.end()) {
            after.push_back(fs::path(place.file).filename().string());
            std::sort(after.begin(), after.end());
        }
        EXPECT_EQ(namesIn(folderOf(place.file)), after);
        // And again, over the file the first save made.
        EXPECT_TRUE(util::replaceFileContent(place.path, "saved again"));
        EXPECT_EQ(contentOf(place.file), "saved again");
        EXPECT_EQ(namesIn(folderOf(place.file)), after);
    }
}

TEST(FileReplacementPaths, LinksThatGoRoundInALoopAreAReportedFailure) {
    test_support::TemporaryFolder folder;
    fs::create_symlink("second", folder.at("first"));
    fs::create_symlink("first", folder.at("second"));
    EXPECT_EQ(util::resolvedTarget(folder.at("first")), std::nullopt);
    const std::size_t failuresBefore = util::writeFailureCount();
    EXPECT_FALSE(util::replaceFileContent(folder.at("first"), "content"));
    EXPECT_EQ(util::writeFailuresSince(failuresBefore), std::vector<std::string>{folder.at("first")});
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"first", "second"}));
}

TEST(FileReplacementPaths, ALinkToADeviceOrAnOpenDescriptorIsLeftForTheSystemToFollow) {
    test_support::TemporaryFolder folder;
    fs::create_symlink("/dev/null", folder.at("null"));
    EXPECT_EQ(util::resolvedTarget(folder.at("null")), folder.at("null"));
    // The text of a pipe's descriptor link names no file.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string pipePath = "/proc/self/fd/" + std::to_string(ends[1]);
    EXPECT_EQ(util::resolvedTarget(pipePath), pipePath);
    EXPECT_TRUE(util::replaceFileContent(pipePath, "through"));
    char text[16] = {};
    EXPECT_EQ(read(ends[0], text, sizeof(text)), 7);
    EXPECT_EQ(std::string(text), "through");
    close(ends[0]);
    close(ends[1]);
}

// Opens a plain file that no name leads to any more: a removed one, or a memory file.
const std::pair<const char *, int (*)(const test_support::TemporaryFolder &)> heldFiles[] = {
    {"removed file",
        [](const test_support::TemporaryFolder &folder) {
            const int descriptor = ::open(folder.at("held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ::unlink(folder.at("held").c_str());
            return descriptor;
        }},
    {"memory file", [](const test_support::TemporaryFolder &) { return memfd_create("held", MFD_CLOEXEC); }},
};

std::string heldContent(int descriptor) {
    std::string content(1 << 12, '\0');
    const ssize_t count = ::pread(descriptor, content.data(), content.size(), 0);
    content.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return content;
}

off_t sizeOf(int descriptor) {
    struct stat info {};
    return ::fstat(descriptor, &info) == 0 ? info.st_size : -1;
}

// This process's descriptors on the file that `descriptor` leads to, other than it.
std::vector<int> otherDescriptorsOn(int descriptor) {
    struct stat held {};
    if (::fstat(descriptor, &held) != 0) return {};
    std::vector<int> found;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        const int number = std::stoi(entry.path().filename().string());
        struct stat info {};
        if (number != descriptor && ::fstat(number, &info) == 0 && info.st_dev == held.st_dev &&
            info.st_ino == held.st_ino) {
            found.push_back(number);
        }
    }
    return found;
}

TEST(FileReplacementPaths, AFileHeldByADescriptorThatASignalEmptiedTakesNoMoreOfItsSave) {
    for (const auto &[name, openHeld] : heldFiles) {
        SCOPED_TRACE(name);
        test_support::TemporaryFolder folder;
        const int descriptor = openHeld(folder);
        ASSERT_GE(descriptor, 0);
        const std::string path = "/dev/fd/" + std::to_string(descriptor);
        {
            util::FileReplacement cut(path);
            cut.stream() << std::string(200000, 'x');
            cut.stream().flush();
            const std::vector<int> saves = otherDescriptorsOn(descriptor);
            ASSERT_EQ(saves.size(), 1u);
            util::removePartialFiles();
            EXPECT_EQ(sizeOf(descriptor), 0);
            // The save's thread goes on while the process ends (its last line
            // can be slow to write): its next write does not reach the file.
            EXPECT_EQ(::write(saves[0], "late", 4), 4);
            EXPECT_EQ(sizeOf(descriptor), 0);
            // What a write that was already under way as the file was emptied
            // leaves is emptied once more right before the process ends.
            ASSERT_EQ(::pwrite(descriptor, "landed", 6, 1 << 16), 6);
            util::finishRemovingPartialFiles();
            EXPECT_EQ(sizeOf(descriptor), 0);
        }
        // The file is still the one held here, and a save that nothing ends fills it.
        ASSERT_TRUE(util::replaceFileContent(path, "whole"));
        util::finishRemovingPartialFiles();
        EXPECT_EQ(heldContent(descriptor), "whole");
        ::close(descriptor);
    }
}

TEST(FileReplacementPaths, ASaveWhoseHeldFileASignalEmptiedWaitsForTheProcessToEnd) {
    test_support::TemporaryFolder folder;
    const int descriptor = ::open(folder.at("held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0);
    const std::string path = "/dev/fd/" + std::to_string(descriptor);
    const int status = inChild([&] {
        util::FileReplacement cut(path);
        cut.stream() << std::string(200000, 'x');
        cut.stream().flush();
        util::removePartialFiles();
        // As the signal's default action, which ends the process once its
        // handler has said why, ends the save.
        alarm(1);
        cut.stream() << std::string(200000, 'y');
        // A save that came to its end would let the run end as though whole.
        return cut.commit() ? 1 : 2;
    });
    EXPECT_EQ(status, 100 + SIGALRM);
    EXPECT_EQ(sizeOf(descriptor), 0);
    // The same save that nothing ends comes to its end and fills the file.
    {
        util::FileReplacement whole(path);
        whole.stream() << std::string(400000, 'x');
        EXPECT_TRUE(whole.commit());
    }
    EXPECT_EQ(sizeOf(descriptor), 400000);
    ::close(descriptor);
}

TEST(FileReplacementPaths, AFileHeldByADescriptorIsFilledWhereItIsAndLeftEmptyWhenItsSaveFails) {
    for (const auto &[name, openHeld] : heldFiles) {
        SCOPED_TRACE(name);
        test_support::TemporaryFolder folder;
        const int descriptor = openHeld(folder);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(::write(descriptor, "an earlier and longer content", 29), 29);
        const std::string number = std::to_string(descriptor);
        for (const std::string &path : {"/dev/fd/" + number, "/proc/self/fd/" + number}) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(util::isProcessLink(path));
            EXPECT_EQ(util::resolvedTarget(path), path);
            EXPECT_TRUE(util::replaceFileContent(path, "saved"));
            EXPECT_EQ(heldContent(descriptor), "saved");
            // Nothing was made from the link's text ("<folder>/held (deleted)", "/memfd:held (deleted)").
            EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{});
        }
        const std::string path = "/dev/fd/" + std::to_string(descriptor);
        const int status = inChild([&] {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{3, 3};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            return util::replaceFileContent(path, std::string(100, 'x')) ? 1 : 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(heldContent(descriptor), "");
        {
            // A save that a signal ends at once leaves the file empty, not cut.
            ASSERT_TRUE(util::replaceFileContent(path, "an earlier save"));
            util::FileReplacement cut(path);
            cut.stream() << std::string(200000, 'x');
            cut.stream().flush();
            EXPECT_GT(heldContent(descriptor).size(), 0u);
            util::removePartialFiles();
            EXPECT_EQ(heldContent(descriptor), "");
        }
        // A save that went through is no partial file any more.
        ASSERT_TRUE(util::replaceFileContent(path, "whole"));
        util::removePartialFiles();
        EXPECT_EQ(heldContent(descriptor), "whole");
        ::close(descriptor);
    }
    EXPECT_FALSE(fs::exists("/memfd:held (deleted)"));
}

} // namespace paths
