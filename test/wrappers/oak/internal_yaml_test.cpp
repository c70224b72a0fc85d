#include "wrappers/oak/src/internal_yaml.hpp"

#include <sstream>
#include <stdexcept>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "test/wrappers/oak/embedded_python.hpp"
#include "util/parameter_parser.hpp"
#include "util/parameters.hpp"
#include "wrappers/oak/python/configuration_text.hpp"

namespace vexolan::daiPlugin {
namespace {

namespace py = pybind11;

// Gives the message of the refusal, or a marker text if the YAML was built, so that a missing
// refusal shows as a mismatch.
std::string yamlError(const Configuration &configuration) {
    try {
        buildInternalYaml(configuration);
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "(no error)";
}

TEST(DaiPluginInternalYaml, DefaultsGiveTheDepthErrorScaleAndThePresets) {
    // parameterSets closes the text here and in the table below, after the single settings.
    EXPECT_EQ(buildInternalYaml(Configuration()), "depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n");
}

TEST(DaiPluginInternalYaml, LinesFollowTheConfiguration) {
    // Applies one change to a fresh default configuration and builds the text at once. This
    // happens while the table is being set up, so an exception from the builder ends the test
    // before the first comparison.
    auto with = [](auto change) {
        Configuration configuration;
        change(configuration);
        return buildInternalYaml(configuration);
    };
    const struct {
        const char *name;
        std::string yaml;
        std::string expected;
    } cases[] = {
        {"mono without tracker", with([](Configuration &c) { c.useStereo = c.useFeatureTracker = false; }),
         "useStereo: False\nparameterSets: [wrapper-base,oak-d,live]\n"},
        {"SLAM without tracker, N 4", with([](Configuration &c) {
             // Without the feature tracker the engine is told to pick the key frame candidates, so
             // the interval is passed on. With the tracker on, the next row expects 0 because the
             // device has already thinned out the frames.
             c.useSlam = true;
             c.useFeatureTracker = false;
             c.keyframeCandidateEveryNthFrame = 4;
         }),
         "useSlam: True\nkeyframeCandidateInterval: 4\nparameterSets: [wrapper-base,oak-d,live]\n"},
        {"SLAM with tracker: the scripts sub-sample", with([](Configuration &c) { c.useSlam = true; }),
         "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nparameterSets: [wrapper-base,oak-d,live]\n"},
        {"a loaded map wins over AprilTags", with([](Configuration &c) {
             // Loading a map also fixes it. The AprilTag path is then dropped altogether: neither
             // its own line nor the april-tags preset appears.
             c.useSlam = true;
             c.useFeatureTracker = false;
             c.mapLoadPath = "in.bin";
             c.aprilTagPath = "tags.json";
         }),
         "useSlam: True\nkeyframeCandidateInterval: 6\nmapLoadPath: \"in.bin\"\nfixedMap: True\n"
         "parameterSets: [wrapper-base,oak-d,live]\n"},
        {"map save at 400p has no stride", with([](Configuration &c) {
             // A save path brings the stereo point cloud settings with it, as the map file needs
             // points to hold.
             c.useSlam = true;
             c.useFeatureTracker = false;
             c.mapSavePath = "out.ply";
         }),
         "useSlam: True\nkeyframeCandidateInterval: 6\nmapSavePath: \"out.ply\"\ncomputeStereoPointCloud: True\n"
         "stereoPointCloudMaxDepth: 3.0\nparameterSets: [wrapper-base,oak-d,live]\n"},
        {"map save at 800p has a stride", with([](Configuration &c) {
             c.useSlam = true;
             c.useFeatureTracker = false;
             c.mapSavePath = "out.ply";
             // This is the only difference from the row before, so the stride line comes from the
             // higher resolution alone.
             c.inputResolution = "800p";
         }),
         "useSlam: True\nkeyframeCandidateInterval: 6\nmapSavePath: \"out.ply\"\ncomputeStereoPointCloud: True\n"
         "stereoPointCloudMaxDepth: 3.0\nstereoPointCloudStride: 10\nparameterSets: [wrapper-base,oak-d,live]\n"},
        {"preset order", with([](Configuration &c) {
             // The optional presets are appended after the three fixed ones, fast-vio before
             // april-tags, whatever order the settings were made in.
             c.fastVio = c.useSlam = true;
             c.useFeatureTracker = false;
             c.aprilTagPath = "tags.json";
         }),
         "useSlam: True\nkeyframeCandidateInterval: 6\naprilTagPath: \"tags.json\"\n"
         "parameterSets: [wrapper-base,oak-d,live,fast-vio,april-tags]\n"},
        {"auto exposure and internal parameters in key order", with([](Configuration &c) {
             c.useFeatureTracker = false;
             c.useVioAutoExposure = true;
             // The two RAE keys are switches for the plugin itself and are not passed to the
             // engine. The others come out in byte order, where capital A sorts before small b,
             // and their values are quoted.
             c.internalParameters = {{"b", "2"}, {"A", "1"}, {"isRae", "true"}, {"useRaeBackCameras", "true"}};
         }),
         "aeEnabled: True\nA: \"1\"\nb: \"2\"\nparameterSets: [wrapper-base,oak-d,live]\n"},
        {"paths are read only with SLAM", with([](Configuration &c) { c.mapSavePath = "out.ply"; }),
         "depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.yaml, c.expected) << c.name;
}

TEST(DaiPluginInternalYaml, SlamNeedsAPositiveKeyFrameInterval) {
    Configuration configuration;
    configuration.keyframeCandidateEveryNthFrame = 0;
    // The interval matters only with SLAM, so a zero is accepted until useSlam is set.
    EXPECT_NO_THROW(buildInternalYaml(configuration));
    configuration.useSlam = true;
    // Zero is the border case: the smallest interval accepted is 1.
    for (int n : {0, -3}) {
        configuration.keyframeCandidateEveryNthFrame = n;
        EXPECT_EQ(yamlError(configuration),
                  "Vexolan SDK:  error: keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
    }
}

TEST(DaiPluginInternalYaml, ALineBreakInAPathOrParameterIsRefused) {
    // Its next line would set any key the caller chose.
    const struct {
        const char *name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(Configuration &);
        // The name quoted in the message: the setting's name for a path, the key for an internal
        // parameter. A key that itself contains the line break is repeated in the message
        // unchanged.
        const char *expected;
    } cases[] = {
        {"map save path", [](Configuration &c) { c.mapSavePath = "a.ply\nuseSlam: False"; }, "mapSavePath"},
        {"map load path", [](Configuration &c) { c.mapLoadPath = "a.bin\r"; }, "mapLoadPath"},
        {"AprilTag path", [](Configuration &c) { c.aprilTagPath = "t.json\nx: 1"; }, "aprilTagPath"},
        {"parameter value", [](Configuration &c) { c.internalParameters["maxSpeed"] = "1\nuseSlam: True"; },
         "maxSpeed"},
        {"parameter key", [](Configuration &c) { c.internalParameters["a: 1\nb"] = "2"; }, "a: 1\nb"},
    };
    for (const auto &c : cases) {
        Configuration configuration;
        // Paths are read only with SLAM; without it the three path rows would build their text
        // with no error.
        configuration.useSlam = true;
        c.change(configuration);
        EXPECT_EQ(yamlError(configuration), std::string("Vexolan SDK:  error: line break in `") + c.expected + "`")
            << c.name;
    }
}

// What the engine's YAML reader makes of a configuration text.
struct ReadBack {
    // The stream is needed only during this call, as the later lookups go to the parser.
    explicit ReadBack(const std::string &yaml) {
        std::istringstream text(yaml);
        parser.addYaml(text);
    }
    template <class T>
    T get(const std::string &key) {
        return parser.get<T>(key);
    }
    // Open to the tests, so that they can also ask whether a key exists at all.
    ParameterParser parser;
};

// File names and texts that YAML would read as something else when written plain:
// a comment, a quoted scalar that runs on, a map, a null, an escape, a sequence.
const std::vector<std::string> awkwardTexts = {
    "maps/run #2.bin", "\"quoted start.bin", "'single quoted.bin", "a: b", "~", "back\\slash\"quote",
    "[not, a list", "tab\tand bell\a", "null", "- item", "& anchor", "ünïcödé/ファイル.bin", "trailing space ",
};

// Each awkward text goes through three writers: the load path, the save path and an internal
// parameter. The save path gets a suffix, so that a mix-up of the two paths would show.
TEST(DaiPluginInternalYaml, PathsReadBackAsTheirOwnText) {
    for (const std::string &path : awkwardTexts) {
        Configuration configuration;
        configuration.useSlam = true;
        configuration.mapLoadPath = path;
        configuration.mapSavePath = path + ".ply";
        configuration.internalParameters["mapSavePathCopy"] = path;
        ReadBack yaml(buildInternalYaml(configuration));
        EXPECT_EQ(yaml.get<std::string>("mapLoadPath"), path);
        EXPECT_EQ(yaml.get<std::string>("mapSavePath"), path + ".ply");
        EXPECT_EQ(yaml.get<std::string>("mapSavePathCopy"), path);
        // The lines after a path are still read: nothing was swallowed.
        EXPECT_EQ(yaml.get<bool>("fixedMap"), true) << path;
        // This is the last line of the text, so reading it correctly shows that an unclosed quote
        // or bracket in a path did not run on to the end.
        EXPECT_EQ(yaml.get<std::vector<std::string>>("parameterSets"),
            (std::vector<std::string>{"wrapper-base", "oak-d", "live"}))
            << path;

        // A loaded map takes precedence over AprilTags, so the load path must be cleared before
        // the tag path is written.
        configuration.mapLoadPath.clear();
        configuration.aprilTagPath = path;
        EXPECT_EQ(ReadBack(buildInternalYaml(configuration)).get<std::string>("aprilTagPath"), path);
    }
}

// Parameter values are written in quotes, which in YAML makes them strings; the reader converts
// them to the type that is asked for. That includes sequences, which arrive as one quoted text and
// are split on reading.
TEST(DaiPluginInternalYaml, QuotedParametersKeepTheirTypes) {
    Configuration configuration;
    // The lists have uneven spaces, single quotes and double quotes on purpose, and "#w" would
    // start a comment if its own quotes were lost.
    configuration.internalParameters = {{"maxTracks", "60"}, {"rawVideoRecording", "true"},
        {"timeShift", "-0.25"}, {"a: b", "1"}, {"someList", "[1, 2 ,3]"}, {"names", "[x, 'y z', \"#w\"]"}};
    const std::string text = buildInternalYaml(configuration);
    ReadBack yaml(text);
    EXPECT_EQ(yaml.get<int>("maxTracks"), 60);
    EXPECT_EQ(yaml.get<bool>("rawVideoRecording"), true);
    EXPECT_EQ(yaml.get<double>("timeShift"), -0.25);
    EXPECT_EQ(yaml.get<int>("a: b"), 1);
    EXPECT_EQ(yaml.get<std::vector<int>>("someList"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(yaml.get<std::vector<std::string>>("names"), (std::vector<std::string>{"x", "y z", "#w"}));

    // The engine's own applier takes the quoted values.
    odometry::Parameters parameters;
    // Only settings that odometry::Parameters really holds are left, so that the result can be
    // checked in its own fields.
    configuration.internalParameters = {{"maxTracks", "60"}, {"rawVideoRecording", "true"}, {"timeShift", "-0.25"}};
    ParameterParser parser;
    std::istringstream stream(buildInternalYaml(configuration));
    parser.addYaml(stream);
    parameters.parse(parser);
    EXPECT_EQ(parameters.tracker.maxTracks, 60);
    EXPECT_TRUE(parameters.odometry.rawVideoRecording);
    EXPECT_DOUBLE_EQ(parameters.odometry.timeShift, -0.25);
}

// Covers the second writer, which turns a Python dictionary into YAML. Text has to be quoted
// there, while numbers, booleans and tuples must still read back with their own types.
TEST(DaiPluginConfigurationText, TextValuesReadBackAsTheirOwnTextAndOthersKeepTheirTypes) {
    test_support::startPythonWithFakeDepthai();
    for (const std::string &path : awkwardTexts) {
        py::dict configuration;
        configuration["mapSavePath"] = path;
        configuration["maxTracks"] = 60;
        configuration["useSlam"] = true;
        configuration["timeShift"] = 0.5;
        // The awkward text is also placed inside a sequence, where a comma or bracket in it could
        // split or end the list.
        configuration["names"] = py::make_tuple(path, "plain");
        py::dict inner;
        inner["k"] = path;
        configuration["nested"] = inner;
        configuration["none"] = py::none();
        // The key contains a colon followed by a space, which ends a key in plain YAML, so keys
        // need quoting as well.
        configuration["odd key: yes"] = 1;
        ReadBack yaml(binding::configurationText(configuration));
        EXPECT_EQ(yaml.get<std::string>("mapSavePath"), path);
        EXPECT_EQ(yaml.get<int>("maxTracks"), 60);
        EXPECT_EQ(yaml.get<bool>("useSlam"), true);
        EXPECT_EQ(yaml.get<double>("timeShift"), 0.5);
        EXPECT_EQ(yaml.get<std::vector<std::string>>("names"), (std::vector<std::string>{path, "plain"}));
        // None becomes the text "None", not a YAML null.
        EXPECT_EQ(yaml.get<std::string>("none"), "None");
        EXPECT_EQ(yaml.get<int>("odd key: yes"), 1);
        // For a nested dictionary only the presence of the key is checked, not how its content is
        // written.
        EXPECT_TRUE(yaml.parser.has("nested")) << path;
    }
}

// Runs the device program on the host with the fake package's frames: `frames`
// frames with sequence numbers 0, 1, ... and device times 0.1, 0.2, ...; returns
// what the script sent as (sequence number, time, has data) tuples.
py::list runScript(int everyNthFrame, int frames, bool withTimestampDevice) {
    // The dictionary passes the program and its settings into Python and later carries the result
    // back.
    py::dict scope;
    scope["script"] = frameSubsamplingScript(everyNthFrame);
    scope["frames"] = frames;
    scope["withTimestampDevice"] = withTimestampDevice;
    // The program is run with its own globals, which hold just the node and the frame class, as it
    // expects to find them on the device. Input.get raises End once its frames are used up, and
    // that stops the program. Output.send notes the values at once, because a frame object that is
    // reused would otherwise show its latest state in every entry.
    py::exec(R"(
import datetime
import numpy as np
import depthai

class Frame(depthai.ImgFrame):
    pass
if not withTimestampDevice:
    # A device library without setTimestampDevice: the script falls back to setTimestamp.
    class Frame(depthai.ImgFrame):
        setTimestampDevice = None
        def setTimestamp(self, timestamp):
            self.timestamp = timestamp

class End(Exception):
    pass

class Input:
    def __init__(self):
        self.frames = [depthai.ImgFrame(i, 0.1 * (i + 1), width=4, height=2, data=np.ones(8, np.uint8))
                       for i in range(frames)]
    def get(self):
        if not self.frames:
            raise End()
        return self.frames.pop(0)

class Output:
    def __init__(self):
        self.sent = []
    def send(self, frame):
        # The device copies what is sent; the script reuses its empty frame.
        self.sent.append((frame.getSequenceNum(), frame.getTimestampDevice().total_seconds(), len(frame.getData()) > 0))

class Node:
    def __init__(self):
        self.io = {'in': Input(), 'out': Output()}

node = Node()
try:
    exec(script, {'node': node, 'ImgFrame': Frame})
except End:
    pass
result = node.io['out'].sent
)",
             scope);
    // Assigning to the py::list return type converts the dictionary entry and takes a reference,
    // so the list outlives the scope.
    return scope["result"];
}

TEST(DaiPluginScript, PassesEveryNthFrameAndEmptyFramesWithTheOthersNumbersAndTimes) {
    test_support::startPythonWithFakeDepthai();
    // Both ways of stamping an empty frame have to give the same result, whether or not the
    // library has setTimestampDevice.
    for (bool withTimestampDevice : {true, false}) {
        // With an interval of 1 no frame is emptied.
        const py::list everyFrame = runScript(1, 4, withTimestampDevice);
        ASSERT_EQ(everyFrame.size(), 4u);
        for (const auto &sent : everyFrame) EXPECT_TRUE(sent.cast<py::tuple>()[2].cast<bool>());

        // With an interval of 3 and seven frames, numbers 0, 3 and 6 keep their data. The other
        // four are still sent, but empty, so the receiver gets seven messages with unbroken
        // numbers and times.
        const py::list everyThird = runScript(3, 7, withTimestampDevice);
        ASSERT_EQ(everyThird.size(), 7u);
        for (int i = 0; i < 7; ++i) {
            const py::tuple sent = everyThird[i];
            EXPECT_EQ(sent[0].cast<int>(), i);
            // Python time differences hold whole microseconds, so the times can be off by a
            // fraction of one.
            EXPECT_NEAR(sent[1].cast<double>(), 0.1 * (i + 1), 1e-6);
            EXPECT_EQ(sent[2].cast<bool>(), i % 3 == 0) << "frame " << i;
        }
    }
    // Checks in the text itself that the interval is filled in; 12 is used because no run above
    // would show a number of two digits.
    EXPECT_NE(frameSubsamplingScript(12).find("    if counter % 12 == 0: node.io['out'].send(frame)\n"),
              std::string::npos);
}

} // namespace
} // namespace vexolan::daiPlugin
