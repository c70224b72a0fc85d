#include "util/given_descriptors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(GivenDescriptorsTest, NamesOfDescriptorsAreReadAsTheSystemReadsThem) {
    const struct {
        const char *path;
        std::optional<int> descriptor;
    } cases[] = {
        {"/dev/stdout", 1},
        {"/dev/stderr", 2},
        {"/dev/fd/3", 3},
        {"/proc/self/fd/12", 12},
        {"/dev/fd/2147483647", 2147483647},
        // Names of no descriptor, which the checks refuse.
        {"/dev/fd/2147483648", -1},
        {"/dev/fd/-1", -1},
        {"/proc/self/fd/x", -1},
        // Paths that are opened as they are.
        {"/dev/fd/", std::nullopt},
        {"/dev/fd/1/x", std::nullopt},
        {"/dev/stdin", std::nullopt},
        {"out.jsonl", std::nullopt},
    };
    for (const auto &entry : cases) EXPECT_EQ(util::namedDescriptor(entry.path), entry.descriptor) << entry.path;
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
