#include "util/file_output.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

} // namespace
