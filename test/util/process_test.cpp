#include "util/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string readAll(util::ChildProcess &process) {
    std::string text;
    char buffer[256];
    while (std::size_t got = process.read(buffer, sizeof(buffer))) text.append(buffer, got);
    return text;
}

bool pathExists(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

TEST(ChildProcessTest, ArgumentsReachTheProgramUnchangedAndRunNothing) {
    char folderTemplate[] = "/tmp/vexolan_process_XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const std::string marker = folder + "/marker";
    // Text that a shell would treat as quoting, a command separator and a substitution.
    const std::string text = "a \"b\"; touch " + marker + " $(touch " + marker + ") `touch " + marker + "`";
    auto process = util::ChildProcess::start({"printf", "%s", text});
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(readAll(*process), text);
    EXPECT_EQ(process->wait(), 0);
    EXPECT_FALSE(pathExists(marker));
    ::rmdir(folder.c_str());
}

TEST(ChildProcessTest, ReportsExitStatusAndKeepsErrorOutputApart) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        // A word of the error output; empty when there is none.
        std::string errorMentions;
    };
    const std::vector<Case> cases = {
        {{"true"}, 0, ""},
        {{"false"}, 1, ""},
        // ls complains on standard error only; nothing of it reaches the pipe.
        {{"ls", "/nonexistent/vexolan"}, 2, "/nonexistent/vexolan"},
        // Standard input is /dev/null, so cat ends at once with nothing.
        {{"cat"}, 0, ""},
    };
    for (const Case &c : cases) {
        auto process = util::ChildProcess::start(c.arguments);
        ASSERT_NE(process, nullptr) << c.arguments[0];
        EXPECT_EQ(readAll(*process), "") << c.arguments[0];
        EXPECT_EQ(process->wait(), c.status) << c.arguments[0];
        EXPECT_EQ(process->wait(), c.status) << "a second wait repeats the status";
        const std::string errors = process->errorOutput();
        if (c.errorMentions.empty()) {
            EXPECT_EQ(errors, "") << c.arguments[0];
        } else {
            EXPECT_NE(errors.find(c.errorMentions), std::string::npos) << errors;
        }
    }
}

TEST(ChildProcessTest, ErrorOutputIsCapturedNotPrinted) {
    // Progress ends in a carriage return, as an encoder's does; messages are lines.
    const std::string messages = "printf 'frame=  1\\rframe=  2\\r' >&2; echo 'first problem' >&2; "
                                 "echo '  ' >&2; printf 'last problem  ' >&2; ";
    for (bool fed : {false, true}) {
        SCOPED_TRACE(fed ? "fed" : "reading");
        // A fed program's output must not reach the caller's, which may carry its output lines (-o=-).
        const std::string script = messages + (fed ? "echo output; cat > /dev/null" : "echo output");
        // The captured streams are the file descriptors 1 and 2 a child would inherit.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto process = fed ? util::ChildProcess::startFed({"sh", "-c", script})
                           : util::ChildProcess::start({"sh", "-c", script});
        ASSERT_NE(process, nullptr);
        if (fed) {
            EXPECT_TRUE(process->write("input", 5));
        }
        const std::string output = readAll(*process);
        EXPECT_EQ(process->wait(), 0);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(process->errorOutput(), "frame=  1; frame=  2; first problem; last problem");
        EXPECT_EQ(output, fed ? "" : "output\n");
    }
}

TEST(ChildProcessTest, ErrorOutputIsSeenWhileTheProgramStillRuns) {
    // Says something once its first input came, then reads on until its input ends.
    auto process = util::ChildProcess::startFed(
        {"sh", "-c", "head -c 1 > /dev/null; echo 'cannot write' >&2; cat > /dev/null"});
    ASSERT_NE(process, nullptr);
    EXPECT_FALSE(process->hasErrorOutput()) << "nothing said before its input came";
    EXPECT_TRUE(process->write("x", 1));
    // The bound only keeps a broken program from hanging the test.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!process->hasErrorOutput() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(process->hasErrorOutput());
    EXPECT_TRUE(process->write("more", 4)) << "the program still reads";
    EXPECT_EQ(process->wait(), 0);
    EXPECT_EQ(process->errorOutput(), "cannot write");
}

TEST(ChildProcessTest, TellsTheSignalThatEndedTheProgram) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        int signal;
    };
    const std::vector<Case> cases = {
        {{"true"}, 0, 0},
        {{"sh", "-c", "exit 3"}, 3, 0},
        {{"sh", "-c", "kill -TERM $$"}, -1, SIGTERM},
        {{"sh", "-c", "kill -KILL $$"}, -1, SIGKILL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        auto process = util::ChildProcess::startFed(c.arguments);
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(process->wait(), c.status);
        EXPECT_EQ(process->endingSignal(), c.signal);
        EXPECT_FALSE(process->hasErrorOutput());
    }
}

TEST(ChildProcessTest, ErrorOutputKeepsItsEndWhole) {
    // Far more than is kept: only whole lines from the end come back.
    auto process = util::ChildProcess::start(
        {"sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo \"line $i of the messages\" >&2; i=$((i+1)); done"});
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->wait(), 0);
    const std::string text = process->errorOutput();
    EXPECT_LE(text.size(), 4096u + 2000u);
    EXPECT_EQ(text.rfind("line 1999 of the messages"), text.size() - std::string("line 1999 of the messages").size());
    EXPECT_EQ(text.find("line 0 "), std::string::npos);
    EXPECT_EQ(text.find("line "), 0u) << "the first line kept is whole";
}

TEST(ChildProcessTest, MissingProgramGivesNull) {
    EXPECT_EQ(util::ChildProcess::start({"vexolan-no-such-program"}), nullptr);
    EXPECT_EQ(util::ChildProcess::start({}), nullptr);
}

TEST(ChildProcessTest, LargeOutputArrivesWhole) {
    auto process = util::ChildProcess::start({"head", "-c", "1000000", "/dev/zero"});
    ASSERT_NE(process, nullptr);
    std::vector<char> buffer(1000001, 'x');
    EXPECT_EQ(process->read(buffer.data(), 1000000), 1000000u);
    EXPECT_EQ(buffer[999999], '\0');
    EXPECT_EQ(process->read(buffer.data(), 1), 0u);
    EXPECT_EQ(process->wait(), 0);
}

TEST(ChildProcessTest, ClosingEarlyEndsAProgramThatStillWrites) {
    auto process = util::ChildProcess::start({"yes"});
    ASSERT_NE(process, nullptr);
    char buffer[4];
    ASSERT_EQ(process->read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "y\ny\n");
    // The broken pipe ends it by signal; without it this would never return.
    EXPECT_EQ(process->wait(), -1);
}

TEST(ChildProcessTest, FileArgumentsAreNeverReadAsOptionsOrPrefixes) {
    struct Case {
        std::string path;
        std::string argument;
    };
    const std::vector<Case> cases = {
        {"-x/data.mkv", "./-x/data.mkv"},
        {"pipe:1/data.mkv", "./pipe:1/data.mkv"},
        {"recording/data.mkv", "./recording/data.mkv"},
        {"./-x", "././-x"},
        {"/tmp/-x/data.mkv", "/tmp/-x/data.mkv"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(util::fileArgument(c.path), c.argument) << c.path;

    // A file named like an option, in the working folder: cat reads it instead
    // of taking "-n" as its line-numbering switch and reading its empty input.
    char folderTemplate[] = "/tmp/vexolan_process_XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    {
        std::ofstream("-n") << "recorded";
    }
    auto process = util::ChildProcess::start({"cat", util::fileArgument("-n")});
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(readAll(*process), "recorded");
    EXPECT_EQ(process->wait(), 0);
    ::unlink("-n");
    EXPECT_EQ(::chdir(previous), 0);
    ::rmdir(folder.c_str());
}

} // namespace
