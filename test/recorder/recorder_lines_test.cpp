/*
 * Checks, as exact text, what a recorder writes to its data.jsonl and side files. Most tests hand
 * their calls to recordedLines, which makes a recorder over a temporary folder, runs the calls,
 * destroys the recorder and only then reads the file back. The version line is expected first, so
 * recorded data starts at index 1 and n written calls give n + 1 lines. The later tests cover
 * truncation, line order after a quick destruction or from several threads, and side files that
 * hold one text each.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recorder/recorder.hpp"
#include "test/recorder/recorder_fixtures.hpp"

namespace {

using test_support::readLines;
using test_support::TemporaryFolder;

const std::string versionLine = R"({"version":"1.0.0"})";

// The lines a recorder over a fresh folder wrote, after its destruction.
template <class Calls>
std::vector<std::string> recordedLines(Calls calls) {
    // Declared outside the inner block so that the folder outlives the recorder writing into it.
    TemporaryFolder folder("vexolan_recorder");
    {
        auto recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(true));
        // The end of this block destroys the recorder, so the read below does not depend on when
        // lines reach the disk during recording.
        calls(*recorder);
    }
    return readLines(folder.at("data.jsonl"));
}

struct LineCase {
    const char *name;
    std::function<void(recorder::Recorder &)> call;
    std::string expected;
};

// The lines are compared as text, not as parsed JSON, so key order, spacing and number format all
// count. An altitude of 0.1f, for example, must appear as 0.10000000149011612, the double nearest
// to that float's value, and an integer time of 3 as 3.0.
TEST(RecorderLinesTest, SampleLinesAreCompactWithSortedKeysAndShortestNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    vexolan::Pose pose;
    pose.time = 2.5;
    pose.position = {1, 2, 3};
    // Four different values, expected back as x 0.5, y 0.25, z 0.125 and w 1, so that swapped
    // components would show.
    pose.orientation = {0.5, 0.25, 0.125, 1};
    const recorder::Matrix3x3 covariance = {{{1, 0.5, 0}, {0.5, 2, 0}, {0, 0, nan}}};
    // NaN has no JSON form and is expected as null. Of a VPS match the first triple goes to the
    // rays and the second to the points. The byte 0xff, which is not UTF-8, comes out as the three
    // bytes of the replacement character U+FFFD.
    const std::vector<LineCase> cases = {
        {"accelerometer", [](recorder::Recorder &r) { r.recordAcc(1.5, {0, 0, 9.81}); },
            R"({"sensor":{"type":"accelerometer","values":[0.0,0.0,9.81]},"time":1.5})"},
        {"gyroscope", [](recorder::Recorder &r) { r.recordGyro(2.0, {1e-5, -1.5e16, 0.25}); },
            R"({"sensor":{"type":"gyroscope","values":[1e-05,-1.5e+16,0.25]},"time":2.0})"},
        {"altitude widened from float", [](recorder::Recorder &r) { r.recordAltitude(3, 0.1f); },
            R"({"sensor":{"type":"altitude","values":[0.10000000149011612]},"time":3.0})"},
        {"GNSS with a NaN covariance entry",
            [&](recorder::Recorder &r) { r.recordGnss(4, {60.5, 24.25, 10}, covariance, 1.25); },
            R"({"gps":{"accuracy":1.25,"altitude":10.0,"enuPositionCovariance":[[1.0,0.5,0.0],[0.5,2.0,0.0],)"
            R"([0.0,0.0,null]],"latitude":60.5,"longitude":24.25},"time":4.0})"},
        {"VPS without matches", [](recorder::Recorder &r) { r.recordVps(5, {}); },
            R"({"time":5.0,"vps":{"points":[],"rays":[]}})"},
        {"VPS match", [](recorder::Recorder &r) { r.recordVps(5, {{{0, 0, 1}, {4, 5, 6}}}); },
            R"({"time":5.0,"vps":{"points":[[4.0,5.0,6.0]],"rays":[[0.0,0.0,1.0]]}})"},
        {"external pose", [&](recorder::Recorder &r) { r.recordExternalPose(pose, covariance, 0.01); },
            R"({"externalPose":{"orientation":{"w":1.0,"x":0.5,"y":0.25,"z":0.125},"orientationVariance":0.01,)"
            R"("position":{"x":1.0,"y":2.0,"z":3.0},"positionCovariance":[[1.0,0.5,0.0],[0.5,2.0,0.0],)"
            R"([0.0,0.0,null]]},"time":2.5})"},
        {"named pose", [&](recorder::Recorder &r) { r.recordPose("groundTruth", pose); },
            R"({"groundTruth":{"orientation":{"w":1.0,"x":0.5,"y":0.25,"z":0.125},)"
            R"("position":{"x":1.0,"y":2.0,"z":3.0}},"time":2.5})"},
        {"named pose with velocity", [&](recorder::Recorder &r) { r.recordPoseWithVelocity("arcore", pose, {0, -1, 0}); },
            R"({"arcore":{"orientation":{"w":1.0,"x":0.5,"y":0.25,"z":0.125},)"
            R"("position":{"x":1.0,"y":2.0,"z":3.0},"velocity":{"x":0.0,"y":-1.0,"z":0.0}},"time":2.5})"},
        {"trigger object", [](recorder::Recorder &r) { r.recordJson({{"trigger", {{"tag", 7}}}, {"time", 6.0}}); },
            R"({"time":6.0,"trigger":{"tag":7}})"},
        {"JSON array", [](recorder::Recorder &r) { r.recordJson(nlohmann::json::array({1, "a"})); }, R"([1,"a"])"},
        {"JSON number", [](recorder::Recorder &r) { r.recordJson(0.5); }, "0.5"},
        {"string that is not UTF-8", [](recorder::Recorder &r) { r.recordJson({{"name", std::string("a\xff")}}); },
            "{\"name\":\"a\xef\xbf\xbd\"}"},
    };
    for (const LineCase &lineCase : cases) {
        SCOPED_TRACE(lineCase.name);
        const std::vector<std::string> lines = recordedLines(lineCase.call);
        // Fatal, because the indexing below needs both lines; a failure here also ends the
        // remaining cases.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], versionLine);
        EXPECT_EQ(lines[1], lineCase.expected);
    }
}

// Five texts give four lines. A text on one line keeps its spaces and key order, one spread over
// several lines is rewritten compactly with sorted keys, and a final newline alone is just
// dropped. The broken text leaves a warning and no line, and the text after it is still recorded.
TEST(RecorderLinesTest, JsonTextKeepsOneLineTextsAndCompactsOthers) {
    testing::internal::CaptureStderr();
    const std::vector<std::string> lines = recordedLines([](recorder::Recorder &r) {
        r.recordJsonString(R"({"b": 1, "a": 2})");
        r.recordJsonString("{\n  \"b\": 1,\n  \"a\": [2, 3]\n}");
        r.recordJsonString("{\"z\": 0}\n");
        r.recordJsonString("{\"broken\": ");
        r.recordJsonString("[true]");
    });
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         versionLine, R"({"b": 1, "a": 2})", R"({"a":[2,3],"b":1})", R"({"z": 0})", "[true]"}));
    EXPECT_THAT(warnings, testing::HasSubstr("does not parse"));
}

TEST(RecorderLinesTest, NewRecorderCreatesTheFolderAndTruncatesToOneVersionLine) {
    TemporaryFolder root("vexolan_recorder");
    const std::string folder = root.at("a/b/session");
    for (int i = 0; i < 2; ++i) {
        auto recorder = recorder::Recorder::build(folder, test_support::recorderParameters(true));
        recorder->recordAcc(i, {1, 2, 3});
    }
    {
        // This recorder gets no calls, so an accelerometer line found afterwards could only be
        // left over from the two before.
        auto recorder = recorder::Recorder::build(folder, test_support::recorderParameters(true));
    }
    EXPECT_EQ(readLines(folder + "/data.jsonl"), std::vector<std::string>{versionLine});
}

TEST(RecorderLinesTest, DestructionRightAfterManyCallsKeepsEveryLineInOrder) {
    constexpr int count = 10000;
    const std::vector<std::string> lines = recordedLines([](recorder::Recorder &r) {
        for (int i = 0; i < count; ++i) r.recordGyro(i * 0.001, {0, 0, 0});
    });
    ASSERT_EQ(lines.size(), count + 1u);
    for (int i = 0; i < count; ++i) {
        const nlohmann::json line = nlohmann::json::parse(lines[i + 1]);
        // Exact equality of doubles holds because the shortest text of a double parses back to the
        // same double.
        ASSERT_EQ(line["time"].get<double>(), i * 0.001) << "line " << i + 1;
    }
}

TEST(RecorderLinesTest, CallsFromSeveralThreadsKeepEachThreadsOrder) {
    constexpr int threads = 4;
    constexpr int perThread = 500;
    const std::vector<std::string> lines = recordedLines([](recorder::Recorder &r) {
        std::vector<std::thread> workers;
        for (int k = 0; k < threads; ++k) {
            workers.emplace_back([&r, k] {
                // The thread's number travels as the first value and its call's number as the
                // time, so each line tells where it came from.
                for (int i = 0; i < perThread; ++i) r.recordAcc(i, {static_cast<double>(k), 0, 0});
            });
        }
        // The threads hold a reference to the recorder, which is destroyed soon after this lambda
        // returns, so they must end first.
        for (std::thread &worker : workers) worker.join();
    });
    ASSERT_EQ(lines.size(), threads * perThread + 1u);
    // The time expected next from each thread. Lines of threads 0, 2, 0 with times 0, 0, 1 pass
    // and leave {2, 0, 1, 0}: threads may interleave freely, but none may skip or reorder its own
    // calls.
    std::vector<int> next(threads, 0);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const nlohmann::json line = nlohmann::json::parse(lines[i]);
        const int k = static_cast<int>(line["sensor"]["values"][0].get<double>());
        ASSERT_EQ(line["time"].get<double>(), next[k]++);
    }
}

TEST(RecorderLinesTest, SideFilesHoldTheLatestTextWithANewline) {
    TemporaryFolder folder("vexolan_recorder");
    {
        auto recorder = recorder::Recorder::build(folder.path(), test_support::recorderParameters(true));
        recorder->recordCalibration("first");
        // Goes to the same calibration.json as the call before, and must replace that text instead
        // of adding to it.
        recorder->recordCalibrationJson("{\"cameras\": []}");
        recorder->recordConfiguration("{}");
        recorder->recordVioConfig("useStereo: true");
    }
    EXPECT_EQ(test_support::readBytes(folder.at("calibration.json")), "{\"cameras\": []}\n");
    EXPECT_EQ(test_support::readBytes(folder.at("configuration.json")), "{}\n");
    EXPECT_EQ(test_support::readBytes(folder.at("vio_config.yaml")), "useStereo: true\n");
    EXPECT_EQ(readLines(folder.at("data.jsonl")), std::vector<std::string>{versionLine});
}

} // namespace
