#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "test/support/run_folder.hpp"

namespace {

// Runs the main program in a fresh folder "run" beside an empty "data", so that no
// "../data/cmd.json" of the machine reaches it.
class MainProgramTest : public testing::Test {
protected:
    // Returns the exit status and what the program printed on both streams.
    int run(const std::string &arguments, std::string &output) {
        const std::string command = std::string(VEXOLAN_EXECUTABLE) + " " + arguments + " 2>&1";
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe) return -1;
        char buffer[4096];
        std::size_t n;
        output.clear();
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        const int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    test_support::RunFolder folder{"vexolan_main"};
};

TEST_F(MainProgramTest, PrintsHelpAndReportsBadArguments) {
    std::string output;
    EXPECT_EQ(run("-h", output), 0);
    EXPECT_EQ(output.rfind("Supported arguments\n", 0), 0u);
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 57);

    EXPECT_EQ(run("-maxTracks=10 -v=2", output), 0);
    EXPECT_EQ(output, "");

    EXPECT_EQ(run("-noSuchKey=1", output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: invalid parameter(s): noSuchKey\n");

    EXPECT_EQ(run("-trackScoring=foo", output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: Unknown parameter for trackScoring: FOO\n");

    EXPECT_EQ(run("notAnArgument", output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: invalid parameter notAnArgument\n");
}

} // namespace
