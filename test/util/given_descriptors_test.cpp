#include "util/given_descriptors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "test/support/temporary_folder.hpp"

namespace {

namespace fs = std::filesystem;

TEST(GivenDescriptorsTest, NamesOfDescriptorsAreReadAsTheSystemReadsThem) {
    const struct {
        const char *path;
        std::optional<int> descriptor;
    } cases[] = {
        {"/dev/stdin", 0},
        {"/dev/stdout", 1},
        {"/dev/stderr", 2},
        {"/dev/fd/3", 3},
        {"/proc/self/fd/12", 12},
        {"/dev/fd/2147483647", 2147483647},
        // Other spellings that the system follows to the same entry.
        {"//dev/fd/3", 3},
        {"/dev/fd//3", 3},
        {"/dev/./fd/3", 3},
        {"/proc/thread-self/fd/3", 3},
        {"/proc/self/fd/./3", 3},
        {"/proc/self/task/../fd/3", 3},
        {"//dev/stdout", 1},
        {"/dev/./stderr", 2},
        // Names of no descriptor, which the checks refuse.
        {"/dev/fd/2147483648", -1},
        {"/dev/fd/-1", -1},
        {"/proc/self/fd/x", -1},
        {"//proc/self/fd/x", -1},
        // The system takes no leading zero: this is not descriptor 3.
        {"/dev/fd/03", -1},
        // Paths that are opened as they are.
        {"/dev/fd/", std::nullopt},
        {"/dev/fd", std::nullopt},
        {"/dev/fd/.", std::nullopt},
        {"/dev/fd/..", std::nullopt},
        {"/dev/fd/1/x", std::nullopt},
        {"/proc/self/fdinfo/1", std::nullopt},
        {"/dev/null", std::nullopt},
        {"out.jsonl", std::nullopt},
    };
    for (const auto &entry : cases) EXPECT_EQ(util::namedDescriptor(entry.path), entry.descriptor) << entry.path;
}

TEST(GivenDescriptorsTest, LinksAndFoldersLeadToADescriptorByWhereTheyLead) {
    test_support::TemporaryFolder folder;
    fs::create_symlink("/dev/fd/1", folder.at("to-fd-1"));
    // A relative link is read from its own folder, through a link of its own.
    fs::create_directories(folder.at("links"));
    fs::create_symlink("../to-fd-1", folder.at("links/again"));
    fs::create_symlink("/proc/self/fd", folder.at("fds"));
    fs::create_symlink("/dev/fd/nothing", folder.at("to-no-descriptor"));
    // Names that only look like descriptor names: a folder "fd" of one's own, and another process's descriptors.
    folder.write("dev/fd/3", "");
    fs::create_symlink("/dev/null", folder.at("dev/fd/4"));
    const std::string parents = "/proc/" + std::to_string(getppid()) + "/fd/1";
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/1";
    const struct {
        std::string path;
        std::optional<int> descriptor;
    } cases[] = {
        {folder.at("to-fd-1"), 1},
        {folder.at("links/again"), 1},
        {folder.at("fds/5"), 5},
        {folder.at("to-no-descriptor"), -1},
        {own, 1},
        {folder.at("dev/fd/3"), std::nullopt},
        {folder.at("dev/fd/4"), std::nullopt},
        {folder.at("dev/fd/5"), std::nullopt},
        {parents, std::nullopt},
    };
    for (const auto &entry : cases) EXPECT_EQ(util::namedDescriptor(entry.path), entry.descriptor) << entry.path;
    EXPECT_EQ(util::descriptorEntry(folder.at("to-no-descriptor")), "nothing");
    EXPECT_EQ(util::descriptorEntry("/dev/fd/x"), "x");
    EXPECT_EQ(util::descriptorEntry("/dev/null"), std::nullopt);
}

TEST(GivenDescriptorsTest, AnotherThreadsDescriptorFolderIsTheProcesssOwn) {
    std::promise<pid_t> started;
    std::promise<void> done;
    std::thread thread([&] {
        started.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        done.get_future().wait();
    });
    const pid_t threadId = started.get_future().get();
    EXPECT_EQ(util::namedDescriptor("/proc/" + std::to_string(threadId) + "/fd/2"), 2);
    EXPECT_EQ(util::namedDescriptor("/proc/self/task/" + std::to_string(threadId) + "/fd/2"), 2);
    done.set_value();
    thread.join();
}

TEST(GivenDescriptorsTest, OnlyADescriptorOpenForWritingTakesAFile) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const std::string notWritable = "it is not open for writing";
    EXPECT_EQ(util::givenDescriptorProblem(ends[1], true), "");
    EXPECT_EQ(util::givenDescriptorProblem(ends[0], true), notWritable);
    EXPECT_EQ(util::givenDescriptorProblem(ends[0], false), notWritable);
    EXPECT_EQ(util::givenDescriptorProblem(-1, false), notWritable);
    // A socket takes what is written to it, but has no file to open by its name.
    EXPECT_EQ(util::givenDescriptorProblem(sockets[0], false), "");
    EXPECT_EQ(util::givenDescriptorProblem(sockets[0], true), "it is a socket, which cannot be opened by its name");
    for (int descriptor : {ends[0], ends[1], sockets[0], sockets[1]}) close(descriptor);
    EXPECT_EQ(util::givenDescriptorProblem(ends[1], true), notWritable);
}

TEST(GivenDescriptorsTest, ADescriptorOfNoFileTakesNoFile) {
    const int counter = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(counter, 0);
    const std::string noFile = "it holds anon_inode:[eventfd], which is not a file, a pipe or a device";
    EXPECT_EQ(util::givenDescriptorProblem(counter, true), noFile);
    EXPECT_EQ(util::givenDescriptorProblem(counter, false), noFile);
    close(counter);
    // A memory file is a file, opened through its link as any other.
    const int memory = memfd_create("saved", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    EXPECT_EQ(util::givenDescriptorProblem(memory, true), "");
    EXPECT_EQ(util::givenDescriptorProblem(memory, false), "");
    close(memory);
}

TEST(GivenDescriptorsTest, ADescriptorNotGivenAtTheStartStaysNotGiven) {
    // In a child process, whose notes stay its own.
    EXPECT_EXIT(
        {
            int ends[2];
            if (pipe(ends) != 0) std::exit(2);
            const int given = ends[1];
            close(ends[0]);
            util::noteGivenDescriptors();
            // The number the process opens next is the one that was free at the start.
            const int own = open("/dev/null", O_WRONLY);
            const bool ownRefused = own == ends[0] && !util::givenDescriptorProblem(own, true).empty();
            std::exit(ownRefused && util::givenDescriptorProblem(given, true).empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
