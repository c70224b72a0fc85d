/*
 * Starts the built main program as a child process with varying arguments and checks its exit
 * status, its printed text and the files it writes. A base fixture does the launching and collects
 * both output streams; the fixtures derived from it generate a synthetic recording once per test
 * suite, which their tests share and must leave as it is, so damage is done to copies. Results
 * come back as JSON lines or PNG pixels, read from paths relative to the current directory.
 * Environment changes made in the test process reach the child, which is how the display tests
 * take the window system away or supply one.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <nlohmann/json.hpp>

#include "api/command_line_parameters.hpp"
#include "test/support/run_folder.hpp"
#include "tools/synthetic/recording_writer.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn, so the child gets the
// test's own environment, including what the display tests unset or set.
extern char **environ;

namespace {

// Runs the main program in a fresh folder "run" beside an empty "data", so that no
// "../data/cmd.json" of the machine reaches it. Arguments go to the program as they
// are, through no shell.
class MainProgramTest : public testing::Test {
protected:
    // Returns the exit status (-1 when the program did not exit) and what it
    // printed on both streams.
    static int run(const std::vector<std::string> &arguments, std::string &output,
        const std::string &launcher = "") {
        // The first word is also the path that gets executed. posix_spawn, unlike posix_spawnp,
        // does not search PATH, so the executable and any launcher must be given with their path.
        std::vector<std::string> words = {VEXOLAN_EXECUTABLE};
        // A launcher (such as a virtual window system) runs the program as its argument.
        if (!launcher.empty()) words = {launcher, "-a", VEXOLAN_EXECUTABLE};
        words.insert(words.end(), arguments.begin(), arguments.end());
        // argv holds pointers into the strings of words, so words must be complete before this
        // loop and stay unchanged until the child has started. The null pointer at the end is how
        // the child's argument list is terminated.
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        // Element 0 is the read end and element 1 the write end. A result of -2 means that nothing
        // was started, which keeps it apart from -1 and from real exit statuses (0 to 255).
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return -2;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output and standard error share one pipe, so the collected text holds warnings
        // and the summary in the order they were written. The child gives up its copy of the read
        // end, which it has no use for.
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        // The read loop ends when no process holds the write end any more, hence the parent's own
        // copy is closed first; otherwise the loop would wait forever. Reading also has to come
        // before waitpid: a child that prints more than the pipe can hold blocks until someone
        // reads, and would never exit.
        output.clear();
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeEnds[0]);
        // Tested this late so that a failed start still closes both pipe ends. With no child there
        // is no writer left, and the loop above ends at once with an empty output.
        if (spawned != 0) return -2;
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal, as after an abort or a crash, has no exit status and gives
        // -1, so a test that expects 0 or 1 fails on it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // GoogleTest builds a new fixture object for each test, so what one test writes here is not
    // found by the next.
    test_support::RunFolder folder{"vexolan_main"};
};

// Apart from the help, the runs are compared with their whole output, so one extra line fails the
// test. The help is held to its first line and to 58 line ends: adding or removing a row means
// changing that number.
TEST_F(MainProgramTest, PrintsHelpAndReportsBadArguments) {
    std::string output;
    EXPECT_EQ(run({"-h"}, output), 0);
    EXPECT_EQ(output.rfind("Supported arguments\n", 0), 0u);
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 58);

    // Valid arguments pass the parser; the replay then needs a folder.
    EXPECT_EQ(run({"-maxTracks=10", "-v=2"}, output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: no dataFolder\n");

    EXPECT_EQ(run({"-noSuchKey=1"}, output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: invalid parameter(s): noSuchKey\n");

    // The message shows the value in capitals, FOO for the given foo, and the comparison depends
    // on that.
    EXPECT_EQ(run({"-trackScoring=foo"}, output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: Unknown parameter for trackScoring: FOO\n");

    EXPECT_EQ(run({"notAnArgument"}, output), 1);
    EXPECT_EQ(output, "Vexolan ERROR: invalid parameter notAnArgument\n");
}

// Every option the help lists, by the name or alias it shows, and every option
// its texts refer to, is one that the program takes: none is refused as unknown.
TEST_F(MainProgramTest, HelpListsOnlyOptionsTheProgramTakes) {
    std::string help;
    ASSERT_EQ(run({"-help"}, help), 0);
    // A set, because the help may mention an option both in its own row and in the text of
    // another. The pattern wants a line start, white space, a backtick or an opening parenthesis
    // before the hyphen and a letter after it, so neither the hyphen in "low-latency" nor a number
    // such as -1 counts as an option.
    std::set<std::string> keys;
    const std::regex option(R"((?:^|[\s`(])-([A-Za-z][A-Za-z0-9]*))");
    for (std::sregex_iterator match(help.begin(), help.end(), option), end; match != end; ++match) {
        keys.insert((*match)[1].str());
    }
    // The rows' own options and the ones their texts name, such as -useStereo.
    ASSERT_GT(keys.size(), 52u);
    for (const std::string &key : keys) {
        // Real runs have taken both already: -h in the test above and -help at the start of this
        // one.
        if (key == "h" || key == "help") continue;
        std::string argument = "-" + key;
        // The parser is called in this process rather than once per key in a child. It gets the
        // program name and the bare key, for example -useStereo; argv points into argument, which
        // therefore has to live through the call.
        char *argv[] = {const_cast<char *>("vexolan"), argument.data()};
        try {
            CommandLineParameters parameters(2, argv, true);
        } catch (const std::exception &error) {
            // A key without a value may be a bad value for its type; only an unknown key is a fault here.
            EXPECT_EQ(std::string(error.what()).find("invalid parameter"), std::string::npos)
                << key << ": " << error.what();
        }
    }
}

// A short stereo recording in a folder whose name a shell would act on.
class MainProgramReplayTest : public MainProgramTest {
protected:
    // Runs once before the first test of a suite. MainProgramDisplayTest inherits it, so that
    // suite writes a recording of its own after the teardown of this one has removed the folder
    // and reset the pointer.
    static void SetUpTestSuite() {
        // The process id keeps test programs that run at the same time apart. Given to a shell,
        // the last folder name would end a command at the semicolon and create a file called
        // "injected", which the first replay test looks for.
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
        // Removes the parent, because the recording lies one level below the folder that was made
        // for this process.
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
            // Sensor and frame lines carry no ground truth and are passed over. The map sorts the
            // rest by time, which the lookup with lower_bound in the motion test relies on.
            if (!record.contains("groundTruth")) continue;
            const nlohmann::json &p = record["groundTruth"]["position"];
            truth[record["time"].get<double>()] = {p["x"].get<double>(), p["y"].get<double>(), p["z"].get<double>()};
        }
        return truth;
    }

    // A file that does not exist gives an empty vector, so callers check the size before they use
    // front() or back(). A line that is not valid JSON throws and thereby fails the test.
    static std::vector<nlohmann::json> readLines(const std::string &path) {
        std::vector<nlohmann::json> lines;
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    // For the lines the program writes, which have the position at the top level; the recording's
    // own lines nest it under "groundTruth".
    static Eigen::Vector3d position(const nlohmann::json &output) {
        const nlohmann::json &p = output["position"];
        return {p["x"].get<double>(), p["y"].get<double>(), p["z"].get<double>()};
    }

    // A pointer, since the name is made in SetUpTestSuite and freed in TearDownTestSuite; it is
    // null outside that span.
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
    // Finds the first true position at or after t. The 1e-9 absorbs rounding: if 1.05 were stored
    // as a hair less than t, a plain lower_bound would skip it and return the next entry. There
    // must be an entry at or after t, as the end of the map is not checked for.
    const auto trueAt = [&](double t) { return truth.lower_bound(t - 1e-9)->second; };
    double pathLength = 0, truePathLength = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["status"], "TRACKING") << "line " << i;
        if (i == 0) continue;
        const double t0 = lines[i - 1]["time"].get<double>(), t1 = lines[i]["time"].get<double>();
        // Strictly greater, so two outputs with the same time fail as well. It is an ASSERT
        // because the sums below make sense only for steps forward in time.
        ASSERT_GT(t1, t0) << "line " << i;
        pathLength += (position(lines[i]) - position(lines[i - 1])).norm();
        truePathLength += (trueAt(t1) - trueAt(t0)).norm();
    }
    // The estimated path may be 10 % shorter or longer: a true length of 5 accepts 4.5 to 5.5.
    EXPECT_NEAR(pathLength, truePathLength, 0.1 * truePathLength);
    const double displacement = (position(lines.back()) - position(lines.front())).norm();
    const double trueDisplacement =
        (trueAt(lines.back()["time"].get<double>()) - trueAt(lines.front()["time"].get<double>())).norm();
    // The fixed 0.05 keeps the tolerance usable when the motion ends near its start: a true
    // displacement of 0.2 allows an error of 0.02 + 0.05 = 0.07.
    EXPECT_NEAR(displacement, trueDisplacement, 0.1 * trueDisplacement + 0.05);

    // The folder's name reached the program as one argument and ran nothing.
    EXPECT_FALSE(std::filesystem::exists("injected"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*recording).parent_path() / "injected"));

    // The arguments reach the replay: with a frame limit the outputs end earlier.
    ASSERT_EQ(run({"-i=" + *recording, "-o=limited.jsonl", "-maxFrames=50"}, output), 0) << output;
    const std::vector<nlohmann::json> limited = readLines("limited.jsonl");
    ASSERT_FALSE(limited.empty());
    // The recording has 80 frames in 4 seconds, so 50 frames reach about 2.5 s and the outputs
    // should end roughly 1.5 s earlier. Asking for more than 1.0 s leaves some room.
    EXPECT_LT(limited.back()["time"].get<double>(), lines.back()["time"].get<double>() - 1.0);
    EXPECT_LT(limited.size(), lines.size());
}

TEST_F(MainProgramReplayTest, OnTheProcessingThreadEveryFrameIsProcessed) {
    std::string output;
    // The run without -vioThreadMain is the reference: its last output time is what the threaded
    // run has to reach.
    ASSERT_EQ(run({"-i=" + *recording, "-o=inline.jsonl"}, output), 0) << output;
    const std::vector<nlohmann::json> inlineLines = readLines("inline.jsonl");
    ASSERT_FALSE(inlineLines.empty());

    ASSERT_EQ(run({"-i=" + *recording, "-o=thread.jsonl", "-vioThreadMain"}, output), 0) << output;
    // The replay feeds the thread far faster than real time, yet drops no frame:
    // nothing is printed but the summary.
    EXPECT_EQ(output.rfind("Replayed ", 0), 0u) << output;
    // Together with the check of the beginning, a single line end means that the summary is the
    // whole output, so a warning before or after it would fail here.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    const std::vector<nlohmann::json> lines = readLines("thread.jsonl");
    ASSERT_GT(lines.size(), 20u);
    for (const nlohmann::json &line : lines) EXPECT_EQ(line["status"], "TRACKING");
    // The frames still queued when the data ended were processed too.
    EXPECT_EQ(lines.back()["time"], inlineLines.back()["time"]);
}

TEST_F(MainProgramReplayTest, ACutOffLastLineEndsTheRunWithOneWarningAfterEveryEarlierOutput) {
    std::string output;
    ASSERT_EQ(run({"-i=" + *recording, "-o=whole.jsonl"}, output), 0) << output;
    // The tests of the suite share the recording, so the line is appended to a copy.
    const std::string copy = (folder.root() / "cut").string();
    std::filesystem::copy(*recording, copy, std::filesystem::copy_options::recursive);
    const std::string cut = R"({"time": 3.99, "gyroscope": {"values": [0, 0)";
    {
        // The block closes the stream, and so flushes it, before the program opens the file. The
        // added line breaks off inside its JSON but does end with a newline; the bad-input test
        // covers a file that stops without one.
        std::ofstream data(copy + "/data.jsonl", std::ios::app);
        data << cut << "\n";
    }
    EXPECT_EQ(run({"-i=" + copy, "-o=cut.jsonl"}, output), 0);
    EXPECT_EQ(output.rfind("Vexolan WARN: The last line (", 0), 0u) << output;
    // The summary has to follow the warning directly, so no second message can stand between them.
    EXPECT_NE(output.find("/data.jsonl is cut off; the replay ends before it.\nReplayed "), std::string::npos)
        << output;
    const std::vector<nlohmann::json> whole = readLines("whole.jsonl");
    ASSERT_FALSE(whole.empty());
    // Compares the parsed lines, so the cut-off line may neither change nor remove an output that
    // came before it.
    EXPECT_EQ(readLines("cut.jsonl"), whole);
}

TEST_F(MainProgramReplayTest, SummarisesTheRunAndShowsTheTimersWhenAsked) {
    std::string output;
    ASSERT_EQ(run({"-i=" + *recording, "-timingStatistics=true"}, output), 0) << output;
    // No -o: the poses are counted and the summary says how to keep them.
    const std::regex summary(
        "Replayed [0-9]+ lines, 80 frames in [0-9.]+ s \\([0-9.]+x real time\\), [1-9][0-9]* poses "
        "\\(-o=<file> writes them\\)\\.\n$");
    // The pattern wants exactly 80 frames and a pose count that starts with a digit from 1 to 9,
    // so a run without poses does not match.
    EXPECT_TRUE(std::regex_search(output, summary)) << output;
    // Every timer that holds values has a table, one row per label.
    EXPECT_NE(output.find("VIO functions (ms per frame over "), std::string::npos) << output;
    EXPECT_NE(output.find("  label "), std::string::npos) << output;
    EXPECT_EQ(output.find("Vexolan WARN"), std::string::npos) << output;
}

// A short mono recording, copied and damaged by each case.
class MainProgramBadInputTest : public MainProgramTest {
protected:
    static void SetUpTestSuite() {
        recording = new std::string(
            (std::filesystem::temp_directory_path() / ("vexolan_main_mono_" + std::to_string(::getpid()))).string());
        synthetic::RecordingOptions options;
        // The damage functions rely on what this recording contains: a gyroscope line at 1.0 s or
        // later, picture 00000010.png in frames1 and the text "useStereo: false" in
        // vio_config.yaml. A much shorter duration would take the first two away.
        options.durationSeconds = 3.0;
        options.stereo = false;
        options.threads = 2;
        synthetic::writeRecording(options, *recording);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*recording);
        delete recording;
        recording = nullptr;
    }

    // Gives an empty string when the file does not exist, as can happen with out.jsonl after a
    // refused run.
    static std::string readText(const std::string &path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the program is started.
    static void writeText(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // Replaces data.jsonl's line `index` (from 0) by the given lines.
    static void replaceLine(const std::string &folder, std::size_t index, const std::vector<std::string> &lines) {
        // The whole file is read before it is written again, since source and target are the same.
        // Several lines in place of one insert, an empty list deletes, and an index past the end
        // changes nothing.
        std::istringstream data(readText(folder + "/data.jsonl"));
        std::string text, line;
        for (std::size_t i = 0; std::getline(data, line); ++i) {
            if (i != index) {
                text += line + "\n";
                continue;
            }
            for (const std::string &replacement : lines) text += replacement + "\n";
        }
        writeText(folder + "/data.jsonl", text);
    }
    // The first gyroscope line after one second, and its number from 0.
    static std::size_t gyroLineAfterOneSecond(const std::string &folder, nlohmann::json &value) {
        // Counts lines of every kind, not just gyroscope ones, so that the result fits
        // replaceLine. The parsed line comes back in value, from which callers take the time. The
        // recording must reach 1.0 s: the fallback 0 is also a valid line number.
        std::istringstream data(readText(folder + "/data.jsonl"));
        std::string line;
        for (std::size_t i = 0; std::getline(data, line); ++i) {
            if (line.find("gyroscope") == std::string::npos) continue;
            value = nlohmann::json::parse(line);
            if (value["time"].get<double>() >= 1.0) return i;
        }
        return 0;
    }
    // The callback sees the first camera alone; the rest of the calibration is written back with
    // its values unchanged.
    static void editCalibration(const std::string &folder, const std::function<void(nlohmann::json &)> &edit) {
        nlohmann::json calibration = nlohmann::json::parse(readText(folder + "/calibration.json"));
        edit(calibration["cameras"][0]);
        writeText(folder + "/calibration.json", calibration.dump());
    }

    static std::string *recording;
};

std::string *MainProgramBadInputTest::recording = nullptr;

TEST_F(MainProgramBadInputTest, EveryBadInputGivesOneClearMessageAndNothingAborts) {
    using Damage = std::function<void(const std::string &folder)>;
    // Builds a damage function that changes the values of one gyroscope line and keeps its time.
    // The values are pasted in as text because a JSON library could not write NaN or 1e999, which
    // is beyond the largest double (about 1.8e308). They are captured by copy, as the returned
    // function outlives this call.
    const auto gyroValues = [](const std::string &values) {
        return [values](const std::string &folder) {
            nlohmann::json line;
            const std::size_t index = gyroLineAfterOneSecond(folder, line);
            replaceLine(folder, index,
                {R"({"sensor":{"type":"gyroscope","values":)" + values + R"(},"time":)" +
                    line["time"].dump() + "}"});
        };
    };
    // The status is the expected exit status: 1 for input that is refused, 0 for a run that goes
    // on with a warning. Each message has to occur somewhere in the output; their order is not
    // checked.
    struct Case {
        const char *name;
        Damage damage;
        int status;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"missing folder", [](const std::string &folder) { std::filesystem::remove_all(folder); }, 1,
            {"Vexolan ERROR: Could not open "}},
        {"empty data.jsonl", [](const std::string &folder) { writeText(folder + "/data.jsonl", ""); }, 0,
            {"Vexolan WARN: No pose came out: data.jsonl has no lines.\n", "Replayed 0 lines, 0 frames"}},
        {"cut-off last line",
            [](const std::string &folder) {
                // No newline follows, so the file itself ends in the middle of a record.
                std::ofstream(folder + "/data.jsonl", std::ios::app) << R"({"sensor":{"type":"gyro)";
            },
            0, {"is cut off; the replay ends before it.", "Replayed "}},
        {"unknown camera model",
            [](const std::string &folder) {
                // One letter away from the known name brown-conrady, so a near miss must be
                // refused too.
                editCalibration(folder, [](nlohmann::json &camera) { camera["model"] = "brown-conradi"; });
            },
            1, {"Vexolan ERROR: calibration.json: Field `model` of camera 0 is the unknown model `brown-conradi`."}},
        {"brown-conrady with four coefficients",
            [](const std::string &folder) {
                editCalibration(folder, [](nlohmann::json &camera) {
                    camera["distortionCoefficients"] = {-0.27, 0.065, 3e-4, -2e-4};
                });
            },
            1,
            {"Vexolan ERROR: calibration.json: camera 0: distortionCoefficients has 4 coefficients; the "
             "brown-conrady model takes 8\n"}},
        {"mono without useStereo: false",
            [](const std::string &folder) {
                // 17 is the length of "useStereo: false" with its line end. If the text were not
                // there, find would return npos and replace would throw, so the case cannot pass
                // on an undamaged file.
                std::string config = readText(folder + "/vio_config.yaml");
                config.replace(config.find("useStereo: false\n"), 17, "");
                writeText(folder + "/vio_config.yaml", config);
            },
            1, {"Vexolan ERROR: Must set parameter `useStereo: False` if using monocular input.\n"}},
        {"NaN gyroscope", gyroValues("[NaN,0,0]"), 0, {"sensor values that are not finite numbers."}},
        {"null gyroscope", gyroValues("[0,null,0]"), 0, {"sensor values that are not finite numbers."}},
        {"overflowing gyroscope", gyroValues("[0,0,1e999]"), 0, {"sensor values that are not finite numbers."}},
        {"gyroscope spike", gyroValues("[80,0,0]"), 0,
            {"Vexolan WARN: Dropping IMU samples beyond any IMU's range", "Dropped 1 IMU samples beyond"}},
        {"backwards and duplicated IMU lines",
            [](const std::string &folder) {
                nlohmann::json line;
                const std::size_t index = gyroLineAfterOneSecond(folder, line);
                nlohmann::json earlier = line;
                // For a line at 1.0 s the file then holds 1.0, 1.0 and 0.5: the second triggers
                // the warning about a repeated time, the third the one about going backwards. Just
                // the third is counted in "Dropped 1".
                earlier["time"] = line["time"].get<double>() - 0.5;
                replaceLine(folder, index, {line.dump(), line.dump(), earlier.dump()});
            },
            0, {"Vexolan WARN: IMU timestamp went backwards at line ", "Vexolan WARN: IMU timestamp repeated at line ",
                   "Dropped 1 IMU samples whose timestamp went backwards."}},
        {"every gyroscope sample beyond range",
            [](const std::string &folder) {
                std::istringstream data(readText(folder + "/data.jsonl"));
                std::string text, line;
                while (std::getline(data, line)) {
                    // Uses the same value of 80 as the spike case, but in each gyroscope line, so
                    // that none is left for the odometry.
                    if (line.find("gyroscope") != std::string::npos) {
                        nlohmann::json value = nlohmann::json::parse(line);
                        value["sensor"]["values"] = {80, 0, 0};
                        line = value.dump();
                    }
                    text += line + "\n";
                }
                writeText(folder + "/data.jsonl", text);
            },
            0, {"Vexolan WARN: Dropped ", " IMU samples beyond any IMU's range.",
                   "Vexolan WARN: No pose came out: no gyroscope sample reached the odometry, so none of its ",
                   "; check the IMU lines of data.jsonl"}},
        {"missing picture",
            [](const std::string &folder) {
                // The number in the file name, 10, is the frame number that the warning reports.
                for (const auto &entry : std::filesystem::directory_iterator(folder + "/frames1")) {
                    if (entry.path().filename() == "00000010.png") std::filesystem::remove(entry.path());
                }
            },
            0, {"Vexolan WARN: Discarding a bad frame 10 of camera 0."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new copy, so damage does not add up and the shared recording
        // stays whole. Removing the old copy first is harmless when there is none, as on the first
        // pass.
        const std::string copy = (folder.root() / "damaged").string();
        std::filesystem::remove_all(copy);
        std::filesystem::copy(*recording, copy, std::filesystem::copy_options::recursive);
        c.damage(copy);
        std::string output;
        // An abort or a signal gives -1.
        EXPECT_EQ(run({"-i=" + copy, "-o=out.jsonl"}, output), c.status) << output;
        for (const std::string &message : c.messages) EXPECT_NE(output.find(message), std::string::npos) << output;
        // Runs that go on still give poses and end with the summary; refused ones end with their error.
        const std::string written = readText("out.jsonl");
        // Two cases that exit with 0 are exempt from the check for poses and are recognised by
        // name, so renaming them in the table means changing the strings here. Without gyroscope
        // data, the advice must not point to the pictures.
        if (c.status == 1) {
            EXPECT_EQ(output.find("Replayed "), std::string::npos) << output;
        } else if (std::string(c.name) == "every gyroscope sample beyond range") {
            EXPECT_EQ(output.find("check that the pictures"), std::string::npos) << output;
        } else if (std::string(c.name) != "empty data.jsonl") {
            EXPECT_FALSE(written.empty()) << output;
        }
        // Otherwise the next case could read the poses of this one and pass without having written
        // any. For a file that does not exist, remove returns false and does not throw.
        std::filesystem::remove("out.jsonl");
    }
}

TEST_F(MainProgramReplayTest, RefusesMissingFilesWithAMessage) {
    // These paths lie in the root of the test's folder, not in the current directory, which has to
    // be empty at the end. Nothing is ever created under this name, so it also serves as the
    // target of the dangling link.
    const std::string missing = (folder.root() / "missing").string();
    // What -i may name that is no folder: each is named with what it is.
    const std::string file = (folder.root() / "file").string();
    const std::string fifo = (folder.root() / "fifo").string();
    const std::string dangling = (folder.root() / "dangling").string();
    std::ofstream(file) << "{}\n";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(missing, dangling);
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // The link is passed with a slash at its end, yet the expected message has a single slash
    // before data.jsonl and names the link without one. The last three cases use the good
    // recording, so that the other argument is what gets refused.
    const std::vector<Case> cases = {
        {{"-i=" + missing}, "Vexolan ERROR: Could not open " + missing + "/data.jsonl."},
        {{"-i=" + file}, "Vexolan ERROR: Could not open " + file + "/data.jsonl: " + file + " is a file, not a folder."},
        {{"-i=" + fifo}, "Vexolan ERROR: Could not open " + fifo + "/data.jsonl: " + fifo + " is a FIFO, not a folder."},
        {{"-i=" + dangling + "/"}, "Vexolan ERROR: Could not open " + dangling + "/data.jsonl: " + dangling +
                                       " is a link to " + missing + ", where there is nothing."},
        {{"-i=" + *recording, "-o=" + missing + "/out.jsonl"},
            "Vexolan ERROR: -o: cannot write " + missing + "/out.jsonl: the folder " + missing + " does not exist"},
        {{"-i=" + *recording, "-calibrationPath=" + missing},
            "Vexolan ERROR: Custom calibration not found at " + missing + "."},
        {{"-i=" + *recording, "-parametersPath=" + missing},
            "Vexolan ERROR: Custom parameters not found at " + missing + "."},
    };
    for (const Case &c : cases) {
        std::string output;
        EXPECT_EQ(run(c.arguments, output), 1) << c.arguments.back();
        // Compares the whole output, so neither a second message nor a summary may follow.
        EXPECT_EQ(output, c.message + "\n") << c.arguments.back();
    }
    // Nothing is written for a run that could not start.
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
}

// The main program's pictures without a window system: they go to PNG files
// with -displayPath, and an explicit display option otherwise only warns.
class MainProgramDisplayTest : public MainProgramReplayTest {
protected:
    // run hands the current environment to the child, so unsetting the variables here is enough to
    // start the program without a window system.
    void SetUp() override {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }

    // The picture's pixels, red first, three channels.
    static cv::Mat readPng(const std::string &path) {
        std::vector<unsigned char> pixels;
        unsigned width = 0, height = 0;
        if (lodepng::decode(pixels, width, height, path, LCT_RGB, 8) != 0) return cv::Mat();
        // The matrix made from pixels.data() only refers to the vector, which is gone after the
        // return, hence the clone. LCT_RGB with 8 bits gives three bytes per pixel, as CV_8UC3
        // expects, but red first instead of OpenCV's usual blue first. A file that cannot be
        // decoded gives an empty matrix, which the size checks of the tests reject.
        return cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC3, pixels.data()).clone();
    }

    static int countColour(const cv::Mat &picture, const cv::Vec3b &colour) {
        cv::Mat mask;
        // Both bounds are inclusive and equal, so just the exact colour counts; pixels blended at
        // the edge of a line do not.
        cv::inRange(picture, cv::Scalar(colour[0], colour[1], colour[2]), cv::Scalar(colour[0], colour[1], colour[2]),
            mask);
        return cv::countNonZero(mask);
    }

    static std::string fileText(const std::string &path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
};

TEST_F(MainProgramDisplayTest, PicturesGoToFilesAndLeaveTheOutputsAsTheyWere) {
    std::string output;
    ASSERT_EQ(run({"-i=" + *recording, "-o=plain.jsonl", "-c=false"}, output), 0) << output;
    std::filesystem::create_directory("pictures");
    ASSERT_EQ(run({"-i=" + *recording, "-p", "-corr", "-displayPath=pictures", "-o=shown.jsonl"}, output), 0)
        << output;
    EXPECT_EQ(output.find("WARN"), std::string::npos) << output;
    // Compared byte by byte: drawing may not change even the last digit of a pose.
    EXPECT_EQ(fileText("shown.jsonl"), fileText("plain.jsonl"));

    const cv::Mat pose = readPng("pictures/pose.png");
    // cv::Size takes the width first, so the picture is 500 wide and 1000 high. The panels checked
    // below are the upper 500 x 500 square and two at the bottom from row 667 to 1000, with column
    // 250 left out between them.
    ASSERT_EQ(pose.size(), cv::Size(500, 1000));
    // The own trail is red in each of the three panels.
    for (const cv::Rect &panel : {cv::Rect(0, 0, 500, 500), cv::Rect(0, 667, 250, 333), cv::Rect(251, 667, 249, 333)})
        EXPECT_GT(countColour(pose(panel), cv::Vec3b(255, 0, 0)), 20) << panel;

    // 47 leading state entries and no point: 470 pixels, the diagonal black.
    const cv::Mat correlation = readPng("pictures/correlation.png");
    // Each state entry is a square of 10 pixels, 47 x 10 = 470. The loop looks at the middle of
    // each diagonal square, for entry 2 at pixel 25.
    ASSERT_EQ(correlation.size(), cv::Size(470, 470));
    for (int i = 0; i < 47; ++i)
        EXPECT_EQ(correlation.at<cv::Vec3b>(10 * i + 5, 10 * i + 5), cv::Vec3b(0, 0, 0)) << i;

    // The two grey camera images side by side with coloured track dots.
    const cv::Mat video = readPng("pictures/video.png");
    // Two images of 752 x 480 next to each other. A grey pixel has three equal channels, so it can
    // match neither of the colours counted below.
    ASSERT_EQ(video.size(), cv::Size(1504, 480));
    EXPECT_GT(countColour(video, cv::Vec3b(255, 0, 255)) + countColour(video, cv::Vec3b(0, 255, 0)), 50);
    EXPECT_FALSE(std::filesystem::exists("pictures/covariance_magnitudes.png"));
}

TEST_F(MainProgramDisplayTest, APictureThatCannotBeWrittenFailsTheRunAndTheOthersAreStillWritten) {
    // A directory with the name of the picture makes writing it fail whatever rights the user has,
    // which taking away write permission would not do for root.
    std::filesystem::create_directories("pictures/pose.png");
    std::string output;
    EXPECT_EQ(run({"-i=" + *recording, "-p", "-corr", "-displayPath=pictures"}, output), 1) << output;
    EXPECT_NE(output.find("Vexolan ERROR: Could not write pictures/pose.png: "), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::is_directory("pictures/pose.png"));
    EXPECT_EQ(readPng("pictures/correlation.png").size(), cv::Size(470, 470));
    // Nothing half-written is left beside them.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator("pictures")) names.push_back(entry.path().filename());
    // The order in which a directory is listed is unspecified, so the names are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"correlation.png", "pose.png", "video.png"}));
}

TEST_F(MainProgramDisplayTest, WithoutAWindowSystemAnExplicitDisplayOptionWarnsOnce) {
    const std::string warning = "Vexolan WARN: no display: pictures not shown (-displayPath writes PNG files)\n";
    std::string output;
    // Two options ask for a display here, -p and -corr, and still one warning is expected.
    ASSERT_EQ(run({"-i=" + *recording, "-p", "-corr", "-maxFrames=20"}, output), 0) << output;
    const auto count = [&](const std::string &text) {
        std::size_t n = 0;
        for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(output), 1u) << output;
    // The default video display was not asked for: no warning.
    ASSERT_EQ(run({"-i=" + *recording, "-maxFrames=20"}, output), 0) << output;
    EXPECT_EQ(count(output), 0u) << output;
}

TEST_F(MainProgramDisplayTest, UnderAVirtualWindowSystemTheWindowsOpen) {
    // The full path is needed because run does not search PATH. The -a that run adds lets xvfb-run
    // look for a free server number, so servers already running are not in the way.
    const std::string xvfbRun = "/usr/bin/xvfb-run";
    if (!std::filesystem::exists(xvfbRun)) GTEST_SKIP() << "no xvfb-run";
    // Under the leak checker, what the window system's libraries hold at exit is theirs.
    const char *given = std::getenv("LSAN_OPTIONS");
    // The options are separated by colons, so existing ones are kept: "verbosity=1" becomes
    // "verbosity=1:suppressions=...", while an unset or empty variable gets no leading colon. The
    // child reads the variable, so it must be set before run.
    const std::string options = std::string(given ? given : "") + (given && *given ? ":" : "") +
                                "suppressions=" VEXOLAN_WINDOW_LSAN_SUPPRESSIONS;
    ::setenv("LSAN_OPTIONS", options.c_str(), 1);
    std::string output;
    EXPECT_EQ(run({"-i=" + *recording, "-p", "-corr", "-maxFrames=30"}, output, xvfbRun), 0) << output;
    EXPECT_EQ(output.find("no display"), std::string::npos) << output;
}

} // namespace
