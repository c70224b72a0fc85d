/*
 * Checks how a replay puts its configuration together from the files of a recording, the caller's
 * settings and the command line, and which inputs make the build fail. Tests write small files
 * into a temporary session folder and build through buildFakeReplay, whose callback alters the
 * builder before the replay is made. They then read back the parsed parameters, the joined YAML
 * text or the message of the exception. Where sources disagree, the tests fix which one wins, so a
 * change in the order of merging shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test/replay/replay_fixtures.hpp"
#include "test/support/run_folder.hpp"

namespace {

using test_support::buildFakeReplay;
using test_support::FakeReplay;
using test_support::vioSettings;
using Builder = vexolan::Replay::Builder;

// GoogleTest makes a new fixture for each test, so files written by one test do not reach the
// next. Within a test they stay, and several tests build on that by changing one file between two
// builds.
class ReplayConfigurationTest : public testing::Test {
protected:
    // The smallest recording that builds: one gyro line and a calibration. The table of refused
    // folders takes these away one at a time to show that both are needed.
    ReplayConfigurationTest() {
        recording.writeLines("session/data.jsonl", {test_support::gyroLine(1.0)});
        recording.write("session/calibration.json", test_support::calibrationJson());
    }

    // The session is a subfolder, which leaves room for a configuration file beside it in the
    // parent folder.
    std::string session() const { return recording.at("session"); }

    // The message of the exception that building throws.
    template <class Configure>
    std::string buildError(Configure configure) {
        // The built replay is dropped at once, since only the failure matters. A build that
        // succeeds gives the text "no exception", which then differs from the expected message and
        // shows in the test output.
        try {
            buildFakeReplay(session(), configure);
        } catch (const std::exception &error) {
            return error.what();
        }
        return "no exception";
    }

    test_support::RunFolder run{"vexolan_replay_configuration"};
    test_support::TemporaryFolder recording{"vexolan_recording"};
};

// Builds three times from one YAML file, adding a stronger source each time. The file's two true
// values end as false, the caller's JSON turns vioThread back on alone, and a command line
// argument turns dropOldestOutputs back on.
TEST_F(ReplayConfigurationTest, ReplayForcesSynchronousProcessingUnlessTheJsonUndoesIt) {
    // Both keys ask for true, so the false values expected below cannot have come from this file.
    recording.write("session/vio_config.yaml", "vioThread: true\ndropOldestOutputs: true\n");
    FakeReplay fromYaml = buildFakeReplay(session());
    // Stops the test here on a null pointer, which the next checks would dereference.
    ASSERT_TRUE(fromYaml.parameters);
    EXPECT_FALSE(fromYaml.parameters->parameters.odometry.vioThread);
    EXPECT_FALSE(fromYaml.parameters->parameters.odometry.dropOldestOutputs);
    // Compares addresses, not values: the replay must hand out the very object that the fixture
    // holds, not an equal copy.
    EXPECT_EQ(&fromYaml.replay->getParameters(), fromYaml.parameters.get());

    FakeReplay fromJson = buildFakeReplay(session(), [](Builder &builder) {
        // The value is the JSON string "true", not a JSON boolean, and must still be read as a
        // bool.
        vioSettings(builder).configurationJson = R"({"vioThread": "true"})";
    });
    EXPECT_TRUE(fromJson.parameters->parameters.odometry.vioThread);
    EXPECT_FALSE(fromJson.parameters->parameters.odometry.dropOldestOutputs);

    // argv needs writable char pointers, which string literals do not give. The arrays are locals
    // of the test and so outlive the build that reads them.
    char program[] = "vexolan", argument[] = "-dropOldestOutputs=true", verbose[] = "-v=5";
    char *argv[] = {program, argument, verbose};
    FakeReplay fromArguments = buildFakeReplay(session(), [&](Builder &builder) {
        auto &data = static_cast<ReplayBuilderData &>(*builder.data);
        data.argc = 3;
        data.argv = argv;
    });
    EXPECT_TRUE(fromArguments.parameters->parameters.odometry.dropOldestOutputs);
    // The test expects -v=5 to end as level 3; a build without the option has level 1, as the next
    // test checks.
    EXPECT_EQ(fromArguments.parameters->parameters.level, 3);
    // A recording of the run holds the engine settings of the command line, not the program's options.
    EXPECT_THAT(fromArguments.configurationYaml, testing::EndsWith("\n\"dropOldestOutputs\": \"true\"\n"));
    EXPECT_THAT(fromArguments.configurationYaml, testing::Not(testing::HasSubstr("\"v\"")));
}

// Both sources set maxTriangulationsPerFrame, to 4 and then 9, and the later one wins. The key set
// only in the file keeps its 7, so the caller's lines add to the file and do not replace it.
TEST_F(ReplayConfigurationTest, FolderFileThenCallerLinesAsOneDocument) {
    // The file of the parent folder serves a recording without its own.
    recording.write("vio_config.yaml", "maxSuccessfulVisualUpdates: 7\nmaxTriangulationsPerFrame: 4\n");
    FakeReplay replay = buildFakeReplay(session(), [](Builder &builder) {
        vioSettings(builder).configurationYaml = "maxTriangulationsPerFrame: 9";
    });
    const odometry::OdometryParameters &odometry = replay.parameters->parameters.odometry;
    EXPECT_EQ(odometry.maxSuccessfulVisualUpdates, 7);
    EXPECT_EQ(odometry.maxTriangulationsPerFrame, 9);
    // The text is joined, not merged: the repeated key stays in it twice. The blank line comes
    // from the file's own final newline followed by one more.
    EXPECT_EQ(replay.configurationYaml,
        "maxSuccessfulVisualUpdates: 7\nmaxTriangulationsPerFrame: 4\n\nmaxTriangulationsPerFrame: 9");
    EXPECT_EQ(replay.parameters->parameters.level, 1);

    // The parent's file is still there and built without error above, so this error shows that the
    // session's own file is read. It also shows that an unknown key fails the build.
    recording.write("session/vio_config.yaml", "noSuchKey: 1\n");
    EXPECT_EQ(buildError([](Builder &) {}), "invalid parameter(s): noSuchKey");
}

// The same key is dropped with a warning when the recording sets it, but kept when the caller
// does.
TEST_F(ReplayConfigurationTest, VideoFilterOfTheRecordingIsIgnored) {
    recording.write("session/vio_config.yaml", "replayVideoFilter: \"movie=/tmp/x.png\"\n");
    // GoogleTest allows one stderr capture at a time, so it spans just the build and ends before
    // the checks.
    testing::internal::CaptureStderr();
    FakeReplay ignored = buildFakeReplay(session());
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ignored.parameters->parameters.tracker.replayVideoFilter, "");
    EXPECT_NE(warning.find("Vexolan WARN: Ignoring replayVideoFilter"), std::string::npos);

    // The recording's file still names its own filter here, so hflip can come only from the
    // caller's text.
    FakeReplay kept = buildFakeReplay(session(), [](Builder &builder) {
        vioSettings(builder).configurationYaml = "replayVideoFilter: hflip";
    });
    EXPECT_EQ(kept.parameters->parameters.tracker.replayVideoFilter, "hflip");
}

TEST_F(ReplayConfigurationTest, OutputPathsOfTheRecordingAreIgnored) {
    struct Case {
        const char *key;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        std::string (*value)(const odometry::Parameters &);
    };
    // Each row pairs a key with the field it fills, so a further output path needs only one more
    // row.
    const Case cases[] = {
        {"mapSavePath", [](const odometry::Parameters &p) { return p.slam.mapSavePath; }},
        {"keyFrameOutputPath", [](const odometry::Parameters &p) { return p.slam.keyFrameOutputPath; }},
        {"meshOutputPath", [](const odometry::Parameters &p) { return p.slam.meshOutputPath; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        recording.write("session/vio_config.yaml", std::string(c.key) + ": /tmp/overwritten\n");
        testing::internal::CaptureStderr();
        FakeReplay ignored = buildFakeReplay(session());
        const std::string warning = testing::internal::GetCapturedStderr();
        // An empty path means that the recording's value was dropped. For mapSavePath,
        // /tmp/overwritten must not reach p.slam.mapSavePath.
        EXPECT_EQ(c.value(ignored.parameters->parameters), "");
        EXPECT_NE(warning.find(std::string("Vexolan WARN: Ignoring ") + c.key), std::string::npos);

        const std::string own = std::string(c.key) + ": /tmp/chosen";
        FakeReplay kept = buildFakeReplay(session(), [&](Builder &builder) {
            vioSettings(builder).configurationYaml = own;
        });
        EXPECT_EQ(c.value(kept.parameters->parameters), "/tmp/chosen");
    }
}

TEST_F(ReplayConfigurationTest, RefusesFoldersItCannotReplay) {
    // A row first changes files through prepare, then the builder through configure. The message
    // is only the start of the expected text, because JSON errors go on with details from the
    // parser.
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::function<void(Builder &)> configure;
        std::string message;
    };
    const std::string folder = session();
    const std::string calibration = recording.at("session/calibration.json");
    // The columns in the parse errors point one past the end of the text. The file's {"cameras": [
    // has 13 characters and fails at column 14; the caller's text lacks the bracket, has 12 and
    // fails at column 13.
    const Case cases[] = {
        {"no calibration", [&] { std::filesystem::remove(recording.at("session/calibration.json")); },
            [](Builder &) {}, "No calibration found. Place `calibration.json` in the data folder."},
        // A calibration read from a file is named by it, with the reason.
        {"calibration that is not JSON", [&] { recording.write("session/calibration.json", "{\"cameras\": ["); },
            [](Builder &) {},
            calibration + ": The calibration is not valid JSON. Parse error at line 1, column 14: syntax error "},
        {"calibration without cameras", [&] { recording.write("session/calibration.json", R"({"cameras": []})"); },
            [](Builder &) {}, calibration + ": No cameras defined in calibration file. Its \"cameras\" list is empty."},
        {"calibration without a camera list", [&] { recording.write("session/calibration.json", "{}"); },
            [](Builder &) {}, calibration + ": No cameras defined in calibration file. It has no \"cameras\" list."},
        {"calibration whose cameras are no list",
            [&] { recording.write("session/calibration.json", R"({"cameras": {"model": "pinhole"}})"); },
            [](Builder &) {},
            calibration + ": No cameras defined in calibration file. Its \"cameras\" member is object, not a list."},
        {"calibration that is not an object", [&] { recording.write("session/calibration.json", "[1, 2]"); },
            [](Builder &) {},
            calibration + ": No cameras defined in calibration file. Its document is array, not an object with a "
                          "\"cameras\" list."},
        // The caller's own text has no file to name.
        {"calibration text that is not JSON", [] {},
            [](Builder &builder) { vioSettings(builder).calibrationJson = "{\"cameras\": "; },
            "The calibration is not valid JSON. Parse error at line 1, column 13: syntax error "},
        {"calibration text without cameras", [] {},
            [](Builder &builder) { vioSettings(builder).calibrationJson = R"({"cameras": []})"; },
            "No cameras defined in calibration file. Its \"cameras\" list is empty."},
        {"missing calibration file named on the command line", [] {},
            [](Builder &builder) {
                // Static, because the builder keeps only the pointers and this lambda returns
                // before the build reads them. Plain locals would be gone by then.
                static char program[] = "vexolan", argument[] = "-calibrationPath=/no/such/file.json";
                static char *argv[] = {program, argument};
                auto &data = static_cast<ReplayBuilderData &>(*builder.data);
                data.argc = 2;
                data.argv = argv;
            },
            "Custom calibration not found at /no/such/file.json."},
        {"missing custom parameters", [] {},
            [](Builder &builder) {
                static_cast<ReplayBuilderData &>(*builder.data).customParametersPath = "/no/such/vio_config.yaml";
            },
            "Custom parameters not found at /no/such/vio_config.yaml."},
        {"no data file", [&] { std::filesystem::remove(recording.at("session/data.jsonl")); }, [](Builder &) {},
            "Could not open " + folder + "/data.jsonl."},
        {"no folder", [] {}, [](Builder &builder) { static_cast<ReplayBuilderData &>(*builder.data).dataFolder = ""; },
            "no dataFolder"},
        {"a file for the folder", [] {},
            [&](Builder &builder) {
                // The path ends in a slash, yet the expected message has a single one before the
                // second data.jsonl, and names the file without it.
                static_cast<ReplayBuilderData &>(*builder.data).dataFolder = folder + "/data.jsonl/";
            },
            "Could not open " + folder + "/data.jsonl/data.jsonl: " + folder + "/data.jsonl is a file, not a folder."},
        {"a core the machine lacks, on the queue worker", [] {},
            [](Builder &builder) { vioSettings(builder).configurationYaml = "cpuAffinity: \"100000\""; },
            "CPU core 100000 does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Restores both files before prepare runs, since the row before may have removed or spoilt
        // one. After prepare, these writes would undo the row's own change.
        recording.writeLines("session/data.jsonl", {test_support::gyroLine(1.0)});
        recording.write("session/calibration.json", test_support::calibrationJson());
        c.prepare();
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the message is a prefix. The build after << runs only when the check fails, so
        // configure must act the same on a second call.
        EXPECT_EQ(buildError(c.configure).rfind(c.message, 0), 0u) << buildError(c.configure);
    }
}

TEST_F(ReplayConfigurationTest, CalibrationOfTheBuilderComesFirst) {
    // Reading this file would fail the build, so a replay that builds must have used the caller's
    // text.
    recording.write("session/calibration.json", "not JSON at all");
    std::string used;
    FakeReplay replay = buildFakeReplay(session(), [](Builder &builder) {
        vioSettings(builder).calibrationJson = test_support::calibrationJson(1);
    });
    EXPECT_TRUE(replay.replay);

    recording.write("session/calibration.json", test_support::calibrationJson(3));
    FakeReplay fromFile = buildFakeReplay(session(), [&](Builder &builder) {
        auto &data = static_cast<ReplayBuilderData &>(*builder.data);
        // Copies the factory before it is replaced; a wrapper that called data.vioFactory itself
        // would call itself without end.
        const ReplayVioFactory inner = data.vioFactory;
        data.vioFactory = [inner, &used](vexolan::Vio::Builder &vioBuilder) {
            // Reads the calibration from the engine's own builder, just before the engine is made.
            // It must equal the text of the file, character for character.
            used = static_cast<api::BuilderData &>(*vioBuilder.data).calibrationJson;
            return inner(vioBuilder);
        };
    });
    EXPECT_EQ(used, test_support::calibrationJson(3));
}

TEST_F(ReplayConfigurationTest, InputFilterSettingsBuildTheirFiltersOrFailTheBuild) {
    // The text is captured by value, so the inner callback does not depend on the argument's
    // lifetime.
    auto build = [&](const std::string &yaml) {
        return buildFakeReplay(session(), [yaml](Builder &builder) { vioSettings(builder).configurationYaml = yaml; });
    };
    for (const char *line : {"replayPauseData: \"gnss,1,2\"", "recordedFreakDescriptors: true",
             "computeFreakDescriptors: true"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(build(line).replay);
    }
    // The third field was the number 2 in the line accepted above; here it is the word "end" with
    // a space after it.
    EXPECT_THROW(build("replayPauseData: \"gnss,1,end \""), std::invalid_argument);
    // The same setting built above without an info.json and must fail with this one, so the file
    // has to be written after the loop.
    recording.write("session/info.json", R"({"data": [{"name": "freak1/", "binary layout": "32B"}]})");
    EXPECT_THROW(build("recordedFreakDescriptors: true"), std::out_of_range);
}

} // namespace
