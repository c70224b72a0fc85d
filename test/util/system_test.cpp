#include "util/system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "util/file_output.hpp"

namespace {

// A fresh directory per test, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexolan_system_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(chdir(root.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir("/"), 0);
        std::filesystem::remove_all(root);
    }
    void touch(const std::string &path, const std::string &content = "x") { std::ofstream(path) << content; }
    std::string root;
};

TEST_F(TempDir, MakeDirectories) {
    ASSERT_TRUE(util::makeDirectories("x"));
    EXPECT_TRUE(util::makeDirectories("x/y/z"));
    EXPECT_TRUE(util::isDirectory("x/y"));
    EXPECT_TRUE(util::isDirectory("x/y/z"));
    EXPECT_TRUE(util::makeDirectories("x/y/z"));
    EXPECT_TRUE(util::makeDirectories("a\\b"));  // no parent to make: a plain name
    touch("file");
    EXPECT_FALSE(util::makeDirectories("file"));
    EXPECT_FALSE(util::isDirectory("file"));
    EXPECT_TRUE(util::makeDirectories(root + "/p/q/"));
    EXPECT_TRUE(util::isDirectory(root + "/p/q"));
}

TEST_F(TempDir, ReadFileAndExistence) {
    touch("data.txt", "line one\nline two\n");
    EXPECT_TRUE(util::fileExists("data.txt"));
    EXPECT_FALSE(util::fileExists("missing.txt"));
    EXPECT_EQ(util::readFile("data.txt"), "line one\nline two\n");
    EXPECT_EQ(util::readFile("missing.txt"), "");
}

// Binds a Unix socket at the path and closes it: the socket file stays.
void makeSocket(const std::string &path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, path.size());
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ::close(descriptor);
}

TEST_F(TempDir, OnlyAFileOrALinkToOneIsReadAndNothingElseIsOpened) {
    struct Case {
        const char *kind;
        void (*make)(const std::string &path);
        // What inputFileProblem says, empty when the path is read as a file (or is missing).
        std::string problem;
        bool exists;
    };
    const std::string only = ", and only a file can be read here";
    const std::string tooLong =
        "a name on its way is longer than this system allows (" + util::systemErrorText(ENAMETOOLONG) + ")";
    const Case cases[] = {
        {"file", [](const std::string &path) { std::ofstream(path) << "text\n"; }, "", true},
        {"link to a file",
            [](const std::string &path) {
                std::ofstream("target") << "text\n";
                ASSERT_EQ(::symlink("target", path.c_str()), 0);
            },
            "", true},
        {"folder", [](const std::string &path) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0); },
            "it is a folder" + only, true},
        // Opening it would wait for a writer: the test would not end.
        {"FIFO", [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
            "it is a FIFO" + only + ": a FIFO waits for a writer, and what it gives can be read only once", true},
        {"socket", makeSocket, "it is a socket" + only, true},
        {"link to a device", [](const std::string &path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); },
            "it is a character device" + only, true},
        // Taken for missing, a settings file that is one would give way to the defaults in silence.
        {"link to nothing", [](const std::string &path) { ASSERT_EQ(::symlink("nowhere", path.c_str()), 0); },
            "it is a link to nowhere, where there is nothing", true},
        // Taken for missing, each of these too would give way to the defaults in silence.
        {"link in a loop",
            [](const std::string &path) {
                ASSERT_EQ(::symlink((path + "-back").c_str(), path.c_str()), 0);
                ASSERT_EQ(::symlink(path.c_str(), (path + "-back").c_str()), 0);
            },
            util::linkLoopReason(), true},
        {"in a folder that is a link in a loop",
            [](const std::string &path) {
                ASSERT_EQ(::symlink("loop-b", "loop-a"), 0);
                ASSERT_EQ(::symlink("loop-a", "loop-b"), 0);
                ASSERT_EQ(::symlink(("loop-a/" + path).c_str(), path.c_str()), 0);
            },
            util::linkLoopReason(), true},
        {"name too long",
            [](const std::string &path) { ASSERT_EQ(::symlink(std::string(300, 'x').c_str(), path.c_str()), 0); },
            tooLong, true},
        {"missing", [](const std::string &) {}, "", false},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string path = "input" + std::to_string(index++);
        c.make(path);
        EXPECT_EQ(util::inputFileProblem(path), c.problem);
        // Found where it is looked for, so that its reader names it rather than skip it.
        EXPECT_EQ(util::fileExists(path), c.exists);
        EXPECT_EQ(util::findFileUpwards(path, 0), c.exists ? path : "");
        if (c.problem.empty()) {
            EXPECT_NO_THROW(util::refuseNonFileInput(path));
            EXPECT_EQ(util::readFile(path), c.exists ? "text\n" : "");
            continue;
        }
        const std::string refusal = "Could not read " + path + ": " + c.problem + ".";
        for (auto read : {+[](const std::string &p) { util::refuseNonFileInput(p); },
                 +[](const std::string &p) { util::readFile(p); }}) {
            try {
                read(path);
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error &error) {
                EXPECT_EQ(error.what(), refusal);
            }
        }
    }
    // A name too long, given itself, is refused as one reached through a link.
    const std::string longName(300, 'x');
    EXPECT_EQ(util::inputFileProblem(longName), tooLong);
    EXPECT_TRUE(util::fileExists(longName));
    // A file where a folder of the path should be: the name leads to nothing.
    std::ofstream("plain") << "text\n";
    EXPECT_EQ(util::inputFileProblem("plain/name"), "");
    EXPECT_FALSE(util::fileExists("plain/name"));
    EXPECT_EQ(util::readFile("plain/name"), "");
}

// A folder read from is named with what it is when it is none; what is missing
// or cannot be looked at is left to the reader of the file inside it.
TEST_F(TempDir, AFolderThatIsNoneIsNamedWithWhatItIs) {
    const struct {
        const char *kind;
        void (*make)(const std::string &path);
        std::string problem;
    } cases[] = {
        {"folder", [](const std::string &path) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0); }, ""},
        {"link to a folder",
            [](const std::string &path) {
                ASSERT_EQ(::mkdir("target", 0777), 0);
                ASSERT_EQ(::symlink("target", path.c_str()), 0);
            },
            ""},
        {"file", [](const std::string &path) { std::ofstream(path) << "text\n"; }, "is a file, not a folder"},
        {"FIFO", [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
            "is a FIFO, not a folder"},
        {"link to a device", [](const std::string &path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); },
            "is a character device, not a folder"},
        {"link to nothing", [](const std::string &path) { ASSERT_EQ(::symlink("nowhere", path.c_str()), 0); },
            "is a link to nowhere, where there is nothing"},
        {"missing", [](const std::string &) {}, ""},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string path = "folder" + std::to_string(index++);
        c.make(path);
        EXPECT_EQ(util::inputFolderProblem(path), c.problem);
    }
}

// Whether the process may search every folder whatever its rights (root).
bool searchesEveryFolder() { return ::geteuid() == 0; }

// A folder that may not be searched hides what is in it: refused by name with
// the reason, never taken for missing. Root searches every folder, so there
// the check runs in a child that has given up root.
TEST_F(TempDir, AFileInAFolderThatMayNotBeSearchedIsRefused) {
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir("locked", 0755), 0);
    touch("locked/settings.yaml");
    ASSERT_EQ(::chmod("locked", 0), 0);
    const std::string path = root + "/locked/settings.yaml";
    const std::string expected =
        "a folder on its way may not be searched (" + util::systemErrorText(EACCES) + ")";
    // What the checks say, as one text for the parent to compare.
    const auto observed = [&path] {
        return util::inputFileProblem(path) + "|" + (util::fileExists(path) ? "exists" : "missing") + "|" +
               util::findFileUpwards(path, 0);
    };
    const std::string wanted = expected + "|exists|" + path;
    if (!searchesEveryFolder()) {
        const std::string text = observed();
        ::chmod("locked", 0755);
        EXPECT_EQ(text, wanted);
        return;
    }
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        // nobody; a system that does not let root give up its rights cannot run this check.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || searchesEveryFolder()) ::_exit(77);
        const std::string text = observed();
        const bool written = ::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[512];
    for (ssize_t length; (length = ::read(channel[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, length);
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ::chmod("locked", 0755);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "root could not give up its rights here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, wanted);
}

TEST_F(TempDir, FindFileUpwards) {
    ASSERT_TRUE(util::makeDirectories("a/b/c"));
    touch("a/f.txt");
    EXPECT_EQ(util::findFileUpwards("a/b/c/f.txt", 1), "");
    EXPECT_EQ(util::findFileUpwards("a/b/c/f.txt", 2), "a/f.txt");
    touch("a/b/c/f.txt");
    EXPECT_EQ(util::findFileUpwards("a/b/c/f.txt", 0), "a/b/c/f.txt");

    touch("g.txt");
    EXPECT_EQ(util::findFileUpwards("a/b/c/g.txt", 2), "");
    EXPECT_EQ(util::findFileUpwards("a/b/c/g.txt", 3), "g.txt");
    EXPECT_EQ(util::findFileUpwards("a/b/c/g.txt", 0), "");
    EXPECT_EQ(util::findFileUpwards("g.txt", 0), "g.txt");
    EXPECT_EQ(util::findFileUpwards("h.txt", 5), "");
}

TEST(PathTest, JoinAndTrailingSlash) {
    EXPECT_EQ(util::removeTrailingSlash("a//"), "a/");
    EXPECT_EQ(util::removeTrailingSlash("/"), "");
    EXPECT_EQ(util::removeTrailingSlash(""), "");
    EXPECT_EQ(util::removeTrailingSlash("a"), "a");
    EXPECT_EQ(util::joinPath("a/", "b"), "a/b");
    EXPECT_EQ(util::joinPath("", "b"), "/b");
}

TEST(StringTest, SplitUpperAndModulo) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    for (const Case &c : std::vector<Case>{{"a,b,", {"a", "b"}}, {",a", {"", "a"}}, {"", {}}, {"a,,b", {"a", "", "b"}}}) {
        std::vector<std::string> out{"kept"};
        util::split(c.text, out, ',');
        EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), c.pieces) << c.text;
    }
    EXPECT_EQ(util::toUpper("trackScoring-\xe4x"), "TRACKSCORING-\xe4X");
    EXPECT_EQ(util::positiveModulo(-1, 4), 3);
    EXPECT_EQ(util::positiveModulo(5, 4), 1);
    EXPECT_EQ(util::positiveModulo(-4, 4), 0);
}

TEST_F(TempDir, CommandExistsRunsNoShellAndWritesNothing) {
    EXPECT_TRUE(util::commandExists("ffmpeg"));
    EXPECT_FALSE(util::commandExists("vexolan-no-such-command"));
    // Text that a shell would act on is only a (missing) program name here.
    EXPECT_FALSE(util::commandExists("true; touch injected"));
    EXPECT_FALSE(util::commandExists("false"));
    EXPECT_FALSE(util::fileExists("injected"));
    EXPECT_FALSE(util::fileExists("NUL"));
}

TEST_F(TempDir, CommandEndedBySignalExists) {
    // A Ctrl-C or a kill that ends the check says nothing of whether the program is there.
    touch("killed", "#!/bin/sh\nkill -TERM $$\n");
    ASSERT_EQ(chmod("killed", 0755), 0);
    EXPECT_TRUE(util::commandExists(root + "/killed"));
}

TEST_F(TempDir, StopRequestEndsCommandCheckAndKillsTheCommand) {
    touch("hangs", "#!/bin/sh\necho $$ > pid\nexec sleep 600\n");
    ASSERT_EQ(chmod("hangs", 0755), 0);
    util::markStopRequest();
    const auto start = std::chrono::steady_clock::now();
    const bool found = util::commandExists(root + "/hangs");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    util::clearStopRequest();
    EXPECT_TRUE(found);
    EXPECT_LT(seconds, 60);
    // Killed and waited for: not even a zombie is left.
    const pid_t child = std::stoi(util::readFile("pid"));
    EXPECT_EQ(kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(TempDir, OnlyAStatusZeroAnswerIsKept) {
    struct Case {
        std::string name;
        // What the program does after noting its run in "runs".
        std::string ending;
        bool found;
        // Runs after two checks: an answer that is kept starts nothing more.
        int runs;
    };
    const std::vector<Case> cases = {
        {"answers", "exit 0", true, 1},
        {"fails", "exit 1", false, 2},
        {"killed", "kill -TERM $$", true, 2},
    };
    for (const Case &c : cases) {
        const std::string runs = root + "/" + c.name + ".runs";
        touch(c.name, "#!/bin/sh\necho run >> " + runs + "\n" + c.ending + "\n");
        ASSERT_EQ(chmod(c.name.c_str(), 0755), 0);
        // Absolute names: each case is a command of its own for the whole process.
        const std::string command = root + "/" + c.name;
        EXPECT_EQ(util::commandExists(command), c.found) << c.name;
        EXPECT_EQ(util::commandExists(command), c.found) << c.name;
        std::vector<std::string> lines;
        util::split(util::readFile(runs), lines, '\n');
        EXPECT_EQ(static_cast<int>(lines.size()), c.runs) << c.name;
    }
}

TEST_F(TempDir, AnAnswerHoldsForItsSearchPathOnly) {
    ASSERT_TRUE(util::makeDirectories("with"));
    ASSERT_TRUE(util::makeDirectories("without"));
    touch("with/vexolan-answering-tool", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod("with/vexolan-answering-tool", 0755), 0);
    const std::string path = std::getenv("PATH");
    setenv("PATH", (root + "/with").c_str(), 1);
    const bool found = util::commandExists("vexolan-answering-tool");
    setenv("PATH", (root + "/without").c_str(), 1);
    const bool foundElsewhere = util::commandExists("vexolan-answering-tool");
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(found);
    EXPECT_FALSE(foundElsewhere);
}

TEST_F(TempDir, ACheckCutShortByAStopIsAskedAgain) {
    // Hangs the first time, answers the second.
    touch("slow", "#!/bin/sh\nif [ -e first ]; then echo again > again; exit 0; fi\n: > first\nexec sleep 600\n");
    ASSERT_EQ(chmod("slow", 0755), 0);
    util::markStopRequest();
    const bool presumed = util::commandExists(root + "/slow");
    util::clearStopRequest();
    EXPECT_TRUE(presumed);
    EXPECT_FALSE(util::fileExists("again"));
    // A later run of the process asks the program itself.
    EXPECT_TRUE(util::commandExists(root + "/slow"));
    EXPECT_TRUE(util::fileExists("again"));
}

TEST(ThreadTest, NameIsCutTo15Bytes) {
    std::string seen;
    std::thread worker([&] {
        util::setThreadName("dense reconstruction");
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seen = name;
    });
    worker.join();
    EXPECT_EQ(seen, "dense reconstru");
}

TEST(ThreadTest, CpuAffinity) {
    EXPECT_NO_THROW(util::setCpuAffinity(""));
    EXPECT_THROW(util::setCpuAffinity("1,x"), std::invalid_argument);
    EXPECT_THROW(util::setCpuAffinity("99999999999"), std::out_of_range);
    const long cores = sysconf(_SC_NPROCESSORS_CONF);
    EXPECT_THROW(util::setCpuAffinity(std::to_string(cores)), std::invalid_argument);
    EXPECT_THROW(util::setCpuAffinity("-1"), std::invalid_argument);

    std::vector<int> bound;
    std::thread worker([&] {
        util::setCpuAffinity("0");
        cpu_set_t set;
        CPU_ZERO(&set);
        pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set)) bound.push_back(i);
    });
    worker.join();
    EXPECT_EQ(bound, std::vector<int>{0});
}

} // namespace
