#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "test/support/run_folder.hpp"
#include "tools/synthetic/recording_writer.hpp"

extern char **environ;

namespace {

// Runs the main program in a fresh folder "run" beside an empty "data", so that no
// "../data/cmd.json" of the machine reaches it. Arguments go to the program as they
// are, through no shell.
class MainProgramTest : public testing::Test {
protected:
    // Returns the exit status (-1 when the program did not exit) and what it
    // printed on both streams.
    static int run(const std::vector<std::string> &arguments, std::string &output) {
        std::vector<std::string> words = {VEXOLAN_EXECUTABLE};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return -2;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        output.clear();
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeEnds[0]);
        if (spawned != 0) return -2;
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    test_support::RunFolder folder{"vexolan_main"};
};

TEST_F(MainProgramTest, PrintsHelpAndReportsBadArguments) {
    std::string output;
    EXPECT_EQ(run({"-h"}, output), 0);
    EXPECT_EQ(output.rfind("Supported arguments\n", 0), 0u);
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 57);

    // Valid arguments pass the parser; the replay then needs a folder.
    EXPECT_EQ(run({"-maxTracks=10", "-v=2"}, output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: no dataFolder\n");

    EXPECT_EQ(run({"-noSuchKey=1"}, output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: invalid parameter(s): noSuchKey\n");

    EXPECT_EQ(run({"-trackScoring=foo"}, output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: Unknown parameter for trackScoring: FOO\n");

    EXPECT_EQ(run({"notAnArgument"}, output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: invalid parameter notAnArgument\n");
}

// A short stereo recording in a folder whose name a shell would act on.
class MainProgramReplayTest : public MainProgramTest {
protected:
    static void SetUpTestSuite() {
        recording = new std::string(
            (std::filesystem::temp_directory_path() /
                ("vexolan_main_recording_" + std::to_string(::getpid())) / "a \"quoted\"; name $(touch injected)")
                .string());
        synthetic::RecordingOptions options;
        options.durationSeconds = 4.0;
        options.threads = 2;
        synthetic::writeRecording(options, *recording);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(std::filesystem::path(*recording).parent_path());
        delete recording;
        recording = nullptr;
    }

    // Ground-truth positions of the recording by time.
    static std::map<double, Eigen::Vector3d> groundTruth() {
        std::map<double, Eigen::Vector3d> truth;
        std::ifstream data(*recording + "/data.jsonl");
        std::string line;
        while (std::getline(data, line)) {
            const nlohmann::json record = nlohmann::json::parse(line);
            if (!record.contains("groundTruth")) continue;
            const nlohmann::json &p = record["groundTruth"]["position"];
            truth[record["time"].get<double>()] = {p["x"].get<double>(), p["y"].get<double>(), p["z"].get<double>()};
        }
        return truth;
    }

    static std::vector<nlohmann::json> readLines(const std::string &path) {
        std::vector<nlohmann::json> lines;
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    static Eigen::Vector3d position(const nlohmann::json &output) {
        const nlohmann::json &p = output["position"];
        return {p["x"].get<double>(), p["y"].get<double>(), p["z"].get<double>()};
    }

    static std::string *recording;
};

std::string *MainProgramReplayTest::recording = nullptr;

TEST_F(MainProgramReplayTest, WritesOneLinePerOutputAlongTheTrueMotion) {
    std::string output;
    ASSERT_EQ(run({"-i=" + *recording, "-o=out.jsonl"}, output), 0) << output;
    const std::vector<nlohmann::json> lines = readLines("out.jsonl");
    ASSERT_GT(lines.size(), 20u);

    // Outputs come in time order, every one tracking, and their path follows the
    // true one in length and in end-to-end displacement (both free of the
    // estimate's own frame of reference).
    const std::map<double, Eigen::Vector3d> truth = groundTruth();
    const auto trueAt = [&](double t) { return truth.lower_bound(t - 1e-9)->second; };
    double pathLength = 0, truePathLength = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["status"], "TRACKING") << "line " << i;
        if (i == 0) continue;
        const double t0 = lines[i - 1]["time"].get<double>(), t1 = lines[i]["time"].get<double>();
        ASSERT_GT(t1, t0) << "line " << i;
        pathLength += (position(lines[i]) - position(lines[i - 1])).norm();
        truePathLength += (trueAt(t1) - trueAt(t0)).norm();
    }
    EXPECT_NEAR(pathLength, truePathLength, 0.1 * truePathLength);
    const double displacement = (position(lines.back()) - position(lines.front())).norm();
    const double trueDisplacement =
        (trueAt(lines.back()["time"].get<double>()) - trueAt(lines.front()["time"].get<double>())).norm();
    EXPECT_NEAR(displacement, trueDisplacement, 0.1 * trueDisplacement + 0.05);

    // The folder's name reached the program as one argument and ran nothing.
    EXPECT_FALSE(std::filesystem::exists("injected"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*recording).parent_path() / "injected"));

    // The arguments reach the replay: with a frame limit the outputs end earlier.
    ASSERT_EQ(run({"-i=" + *recording, "-o=limited.jsonl", "-maxFrames=50"}, output), 0) << output;
    const std::vector<nlohmann::json> limited = readLines("limited.jsonl");
    ASSERT_FALSE(limited.empty());
    EXPECT_LT(limited.back()["time"].get<double>(), lines.back()["time"].get<double>() - 1.0);
    EXPECT_LT(limited.size(), lines.size());
}

TEST_F(MainProgramReplayTest, OnTheProcessingThreadEveryFrameIsProcessed) {
    std::string output;
    ASSERT_EQ(run({"-i=" + *recording, "-o=inline.jsonl"}, output), 0) << output;
    const std::vector<nlohmann::json> inlineLines = readLines("inline.jsonl");
    ASSERT_FALSE(inlineLines.empty());

    ASSERT_EQ(run({"-i=" + *recording, "-o=thread.jsonl", "-vioThreadMain"}, output), 0) << output;
    // The replay feeds the thread far faster than real time, yet drops no frame.
    EXPECT_EQ(output, "");
    const std::vector<nlohmann::json> lines = readLines("thread.jsonl");
    ASSERT_GT(lines.size(), 20u);
    for (const nlohmann::json &line : lines) EXPECT_EQ(line["status"], "TRACKING");
    // The frames still queued when the data ended were processed too.
    EXPECT_EQ(lines.back()["time"], inlineLines.back()["time"]);
}

TEST_F(MainProgramReplayTest, ACutOffLastLineEndsTheRunWithOneMessageAfterEveryEarlierOutput) {
    std::string output;
    ASSERT_EQ(run({"-i=" + *recording, "-o=whole.jsonl"}, output), 0) << output;
    const std::string cut = R"({"time": 3.99, "gyroscope": {"values": [0, 0)";
    {
        std::ofstream data(*recording + "/data.jsonl", std::ios::app);
        data << cut << "\n";
    }
    EXPECT_EQ(run({"-i=" + *recording, "-o=cut.jsonl"}, output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: Malformed JSON line: " + cut + "\n");
    const std::vector<nlohmann::json> whole = readLines("whole.jsonl");
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(readLines("cut.jsonl"), whole);
}

TEST_F(MainProgramReplayTest, RefusesMissingFilesWithAMessage) {
    const std::string missing = (folder.root() / "missing").string();
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-i=" + missing}, "Vexolan ERROR: Could not open " + missing + "/data.jsonl."},
        {{"-i=" + *recording, "-o=" + missing + "/out.jsonl"},
            "Vexolan ERROR: Could not open " + missing + "/out.jsonl for writing."},
        {{"-i=" + *recording, "-calibrationPath=" + missing},
            "Vexolan ERROR: Custom calibration not found at " + missing + "."},
        {{"-i=" + *recording, "-parametersPath=" + missing},
            "Vexolan ERROR: Custom parameters not found at " + missing + "."},
    };
    for (const Case &c : cases) {
        std::string output;
        EXPECT_EQ(run(c.arguments, output), 1) << c.arguments.back();
        EXPECT_EQ(output, c.message + "\n") << c.arguments.back();
    }
    // Nothing is written for a run that could not start.
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
}

} // namespace
