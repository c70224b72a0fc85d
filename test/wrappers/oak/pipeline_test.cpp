/*
 * Builds the plugin's Pipeline on a fake Python depthai graph and checks what ends up in that
 * graph, so no device is needed. A test fills a Configuration, passes it with the fixture's graph
 * to the constructor, then reads the result from two sides: the graph's description of its streams
 * and nodes, and the public handles of the C++ object. Nodes accumulate in a graph, so a test that
 * builds a second Pipeline calls SetUp again to get an empty one. Warnings are read by capturing
 * stderr around the constructor, and refusals through the text of the exception it throws.
 */
#include "wrappers/oak/src/pipeline.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/stl.h>

#include "test/wrappers/oak/embedded_python.hpp"
#include "vexolan/mapping.hpp"

namespace vexolan::daiPlugin {
namespace {

namespace py = pybind11;

using Streams = std::map<std::string, std::string>;

class DaiPluginPipeline : public ::testing::Test {
protected:
    // Besides the call gtest makes before a test, loops and two-part tests call this by hand. It
    // replaces `graph` with a new object, so the nodes of an earlier Pipeline cannot leak into the
    // next comparison.
    void SetUp() override {
        test_support::startPythonWithFakeDepthai();
        graph = test_support::depthai().attr("Pipeline")();
    }

    Streams streams() const { return graph.attr("describeStreams")().cast<Streams>(); }
    py::list nodesOf(const char *kind) const { return graph.attr("nodesOf")(kind); }
    // The setting `name` of the only node of that kind.
    py::object setting(const char *kind, const char *name) const {
        const py::list nodes = nodesOf(kind);
        // EXPECT records a wrong count and goes on, since ASSERT cannot be used in a function that
        // returns a value. With an empty list the index below then raises a Python error, which
        // ends the test.
        EXPECT_EQ(nodes.size(), 1u) << kind;
        return nodes[0].attr("settings")[name];
    }
    // Constructs a Pipeline just for its failure and returns the message. Nodes added before the
    // throw stay in `graph`, which lets the caller count them afterwards. Exceptions other than
    // std::runtime_error pass through to gtest.
    std::string error(const Configuration &configuration) {
        try {
            Pipeline pipeline(graph, configuration);
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        // A distinct text instead of an empty string makes an unexpected success readable in the
        // failure output.
        return "(no error)";
    }

    py::object graph;
};

TEST_F(DaiPluginPipeline, DefaultsBuildStereoDepthAndTheFeatureTrackerOnly) {
    const Pipeline pipeline(graph);
    EXPECT_EQ(streams(), (Streams{{"imu", "IMU.out"},
                                  {"trackedFeatures", "FeatureTracker.outputFeatures < StereoDepth.rectifiedLeft"},
                                  {"depth", "StereoDepth.depth"}}));
    // The eight are the IMU, two mono cameras, the stereo node, the feature tracker and one output
    // node for each of the three streams above.
    EXPECT_EQ(py::len(graph.attr("nodes")), 8u);
    for (const char *absent : {"ColorCamera", "ImageManip", "Script", "XLinkIn"}) {
        EXPECT_EQ(nodesOf(absent).size(), 0u) << absent;
    }
    const py::dict sensors = setting("IMU", "sensors");
    EXPECT_EQ(sensors["ACCELEROMETER_RAW"].cast<int>(), 500);
    EXPECT_EQ(sensors["GYROSCOPE_RAW"].cast<int>(), 400);
    EXPECT_EQ(setting("IMU", "setBatchReportThreshold").cast<int>(), 8);
    EXPECT_EQ(setting("IMU", "setMaxBatchReports").cast<int>(), 15);

    EXPECT_TRUE(setting("StereoDepth", "setLeftRightCheck").cast<bool>());
    EXPECT_TRUE(setting("StereoDepth", "setSubpixel").cast<bool>());
    EXPECT_FALSE(setting("StereoDepth", "setExtendedDisparity").cast<bool>());
    EXPECT_TRUE(setting("StereoDepth", "setRectification").cast<bool>());
    // Enum values of the fake module are compared by their printed names, so the C++ side needs no
    // matching type.
    EXPECT_EQ(py::str(setting("StereoDepth", "setDepthAlign")).cast<std::string>(),
              "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT");
    // The fake records calls made on the initial config; an empty list shows that the defaults
    // leave it untouched.
    EXPECT_EQ(py::len(nodesOf("StereoDepth")[0].attr("initialConfig").attr("calls")), 0u);
    EXPECT_TRUE(setting("FeatureTracker", "setHardwareResources").equal(py::make_tuple(2, 2)));

    // The two mono cameras at 400p feed the stereo node's left and right.
    const py::object stereo = nodesOf("StereoDepth")[0];
    for (const char *side : {"left", "right"}) {
        const py::list sources = graph.attr("sourcesOf")(stereo.attr(side));
        // ASSERT, because the next checks index the first source.
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(graph.attr("describePort")(sources[0]).cast<std::string>(),
                  std::string("MonoCamera[") + (side == std::string("left") ? "CAM_B" : "CAM_C") + "].out");
        EXPECT_EQ(py::str(sources[0].attr("node").attr("settings")["setResolution"]).cast<std::string>(),
                  "MonoCameraProperties.SensorResolution.THE_400_P");
    }
    // The handles: left is primary with stereo; no image streams.
    EXPECT_TRUE(pipeline.monoPrimary.node.is(pipeline.monoLeft.node));
    EXPECT_TRUE(pipeline.monoSecondary.node.is(pipeline.monoRight.node));
    EXPECT_FALSE(pipeline.xoutPrimary.created);
    EXPECT_FALSE(pipeline.xoutLeft.created);
    EXPECT_TRUE(pipeline.xoutFeatures.created);
    // Compared in full, so a new default line, another order or another number format in the YAML
    // breaks this test.
    EXPECT_EQ(pipeline.vexolanConfigurationYAML, "depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n");
    for (const auto &row : pipeline.imuToCameraLeft) {
        for (double value : row) EXPECT_EQ(value, 0.0);
    }
}

TEST_F(DaiPluginPipeline, StreamsFollowTheConfiguration) {
    // These lambdas capture nothing, which lets them convert to the plain function pointer in the
    // table below.
    auto stereoNoTracker = [](Configuration &c) { c.useFeatureTracker = false; };
    auto mono = [](Configuration &c) { c.useStereo = false; };
    // An expected text is read from the stream back to its source: "Script.out <
    // ColorCamera[CAM_A].preview" is a script's output whose input comes from the colour camera's
    // preview. A row lists the complete set of streams except the IMU's, so an extra stream fails
    // as well as a missing one.
    const struct {
        const char *name;
        void (*change)(Configuration &);
        Streams expected;
    } cases[] = {
        {"defaults with SLAM", [](Configuration &c) { c.useSlam = true; },
         {{"trackedFeatures", "FeatureTracker.outputFeatures < StereoDepth.rectifiedLeft"},
          {"depth", "StereoDepth.depth"},
          {"primaryScript", "Script.out < StereoDepth.rectifiedLeft"},
          {"secondaryScript", "Script.out < StereoDepth.rectifiedRight"}}},
        {"stereo without tracker", stereoNoTracker,
         {{"primary", "StereoDepth.rectifiedLeft"}, {"secondary", "StereoDepth.rectifiedRight"}}},
        {"stereo without tracker, unrectified",
         [](Configuration &c) {
             // The tracker has to be off here: forceUnrectified on top of the defaults is refused,
             // as RefusedConfigurations shows. The images then come straight from the cameras, not
             // from the stereo node.
             c.useFeatureTracker = false;
             c.forceUnrectified = true;
         },
         {{"primary", "MonoCamera[CAM_B].out"}, {"secondary", "MonoCamera[CAM_C].out"}}},
        {"stereo gray depth without tracker",
         [](Configuration &c) {
             c.useFeatureTracker = false;
             // Compared with plain stereo without tracker, the depth stream takes the place of the
             // secondary image.
             c.useGrayDepth = true;
         },
         {{"primary", "StereoDepth.rectifiedLeft"}, {"depth", "StereoDepth.depth"}}},
        {"mono with tracker", mono,
         {{"primary", "FeatureTracker.passthroughInputImage < MonoCamera[CAM_C].out (metadata)"},
          {"trackedFeatures", "FeatureTracker.outputFeatures < MonoCamera[CAM_C].out"}}},
        {"mono with tracker and SLAM",
         [](Configuration &c) {
             c.useStereo = false;
             // With one camera SLAM adds a single script stream, while the stereo defaults get one
             // for each rectified image.
             c.useSlam = true;
         },
         {{"primary", "FeatureTracker.passthroughInputImage < MonoCamera[CAM_C].out (metadata)"},
          {"trackedFeatures", "FeatureTracker.outputFeatures < MonoCamera[CAM_C].out"},
          {"primaryScript", "Script.out < MonoCamera[CAM_C].out"}}},
        {"mono without tracker",
         [](Configuration &c) { c.useStereo = c.useFeatureTracker = false; },
         {{"primary", "MonoCamera[CAM_C].out"}}},
        {"colour, stereo and tracker, SLAM",
         [](Configuration &c) { c.useColor = c.useSlam = true; },
         {{"trackedFeatures", "FeatureTracker.outputFeatures < ImageManip.out < ColorCamera[CAM_A].preview"},
          {"depth", "StereoDepth.depth"},
          {"primaryScript", "Script.out < ColorCamera[CAM_A].preview"}}},
        {"colour with tracker, no stereo, SLAM",
         [](Configuration &c) {
             c.useColor = c.useSlam = true;
             // Without stereo there is no depth stream, and the primary image is sent as the
             // tracker's passthrough.
             c.useStereo = false;
         },
         {{"primary", "FeatureTracker.passthroughInputImage < ImageManip.out < ColorCamera[CAM_A].preview (metadata)"},
          {"trackedFeatures", "FeatureTracker.outputFeatures < ImageManip.out < ColorCamera[CAM_A].preview"},
          {"primaryScript", "Script.out < ColorCamera[CAM_A].preview"}}},
        {"colour without stereo or tracker",
         [](Configuration &c) {
             c.useColor = true;
             // Stereo must go off together with the tracker, because colour with stereo but no
             // tracker is refused.
             c.useStereo = c.useFeatureTracker = false;
         },
         {{"primary", "ColorCamera[CAM_A].preview"}}},
        {"cameras disabled", [](Configuration &c) { c.disableCameras = c.useVioAutoExposure = true; }, {}},
    };
    for (const auto &c : cases) {
        SetUp();
        Configuration configuration;
        c.change(configuration);
        const Pipeline pipeline(graph, configuration);
        // The table is const, so the row is copied before the IMU stream is added.
        Streams expected = c.expected;
        // The IMU stream is expected in each row, even with the cameras disabled. That row also
        // asks for auto exposure, yet no "control" stream may appear.
        expected["imu"] = "IMU.out";
        EXPECT_EQ(streams(), expected) << c.name;
    }
}

TEST_F(DaiPluginPipeline, KeyFrameScriptsRunTheSubsamplingProgram) {
    Configuration configuration;
    configuration.useSlam = true;
    // The number is pasted into the script's source: 5 must show up as "counter % 5" in both
    // scripts, one for each rectified image.
    configuration.keyframeCandidateEveryNthFrame = 5;
    const Pipeline pipeline(graph, configuration);
    const py::list scripts = nodesOf("Script");
    ASSERT_EQ(scripts.size(), 2u);
    for (const auto &script : scripts) {
        EXPECT_NE(script.attr("settings")["setScript"].cast<std::string>().find("if counter % 5 == 0"),
                  std::string::npos);
    }
    EXPECT_TRUE(pipeline.primaryScript.created);
    EXPECT_TRUE(pipeline.xoutSecondaryScript.created);
}

TEST_F(DaiPluginPipeline, MonoUsesTheRightCameraWithoutALeftOne) {
    Configuration configuration;
    configuration.useStereo = false;
    const Pipeline pipeline(graph, configuration);
    EXPECT_FALSE(pipeline.monoLeft.created);
    EXPECT_TRUE(pipeline.monoPrimary.node.is(pipeline.monoRight.node));
    EXPECT_FALSE(pipeline.monoSecondary.created);
    // Two handles share one output node here, so a change made through either affects the same
    // stream.
    EXPECT_TRUE(pipeline.xoutRight.node.is(pipeline.xoutPrimary.node));
    EXPECT_EQ(nodesOf("MonoCamera").size(), 1u);
}

TEST_F(DaiPluginPipeline, FastImuTurnsBatchingOffAndTheDeprecatedRateOnlyWarns) {
    Configuration configuration;
    configuration.fastImu = true;
    // Setting the old rate must not reach a sensor: the accelerometer gets 250 from its own field
    // and the gyroscope keeps its default of 400.
    configuration.imuFrequencyHz = 1000;
    configuration.accFrequencyHz = 250;
    // Capture has to start before the constructor, which is where the warning is printed.
    testing::internal::CaptureStderr();
    const Pipeline pipeline(graph, configuration);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexolan SDK: WARN: ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
              "gyroFrequencyHz instead\n");
    // Both batching values drop to zero, from the 8 and 15 of the default configuration.
    EXPECT_EQ(setting("IMU", "setBatchReportThreshold").cast<int>(), 0);
    EXPECT_EQ(setting("IMU", "setMaxBatchReports").cast<int>(), 0);
    const py::dict sensors = setting("IMU", "sensors");
    EXPECT_EQ(sensors["ACCELEROMETER_RAW"].cast<int>(), 250);
    EXPECT_EQ(sensors["GYROSCOPE_RAW"].cast<int>(), 400);
}

TEST_F(DaiPluginPipeline, RefusedConfigurations) {
    const struct {
        const char *name;
        void (*change)(Configuration &);
        const char *message;
        // Size of the graph after the throw. A value of 3 shows that a refused configuration can
        // leave nodes behind, so a caller should not reuse that graph.
        std::size_t nodesAdded;
    } cases[] = {
        {"depth from unrectified images", [](Configuration &c) { c.forceUnrectified = true; },
         "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not supported", 0},
        {"RGBD without tracker",
         [](Configuration &c) {
             c.useColor = true;
             c.useFeatureTracker = false;
         },
         "RGBD is currently not supported without feature tracker", 3},
        {"720p mono", [](Configuration &c) { c.inputResolution = "720p"; },
         "invalid or unsupported mono input resolution 720p", 3},
        {"SLAM every 0th frame",
         [](Configuration &c) {
             c.useSlam = true;
             // The value is the divisor in the script's counter test, so zero cannot work; the
             // refusal comes while the graph is still empty.
             c.keyframeCandidateEveryNthFrame = 0;
         },
         "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.", 0},
    };
    for (const auto &c : cases) {
        SetUp();
        Configuration configuration;
        c.change(configuration);
        EXPECT_EQ(error(configuration), std::string("Vexolan SDK:  error: ") + c.message) << c.name;
        // The checks of the configuration come before any node; the resolution is
        // looked up after the IMU, its stream and the stereo node.
        EXPECT_EQ(py::len(graph.attr("nodes")), c.nodesAdded) << c.name;
    }
}

TEST_F(DaiPluginPipeline, AMapperCallbackOrAprilTagsTurnSlamOn) {
    // The callback does nothing; its mere presence must switch SLAM on.
    Pipeline::MapperCallback callback = [](std::shared_ptr<const mapping::MapperOutput>) {};
    const Pipeline withMapper(graph, Configuration(), callback);
    EXPECT_TRUE(withMapper.configuration.useSlam);
    EXPECT_TRUE(withMapper.onMapperOutput);
    // "depthErrorScale: 0.1" and its newline take 21 characters, so offset 21 places the useSlam
    // line directly second.
    EXPECT_EQ(withMapper.vexolanConfigurationYAML.find("useSlam: True\n"), 21u);
    // Each count is 0 or 1, so a sum of 2 requires both script streams.
    EXPECT_EQ(streams().count("primaryScript") + streams().count("secondaryScript"), 2u);

    // The first graph already holds script streams, which would make the check below pass without
    // the tags doing anything.
    SetUp();
    Configuration configuration;
    configuration.aprilTagPath = "tags.json";
    const Pipeline withTags(graph, configuration);
    EXPECT_TRUE(withTags.configuration.useSlam);
    EXPECT_NE(withTags.vexolanConfigurationYAML.find("april-tags"), std::string::npos);
    EXPECT_EQ(streams().count("primaryScript"), 1u);
}

TEST_F(DaiPluginPipeline, AutoExposureControlsEveryCamera) {
    Configuration configuration;
    configuration.useVioAutoExposure = true;
    testing::internal::CaptureStderr();
    const Pipeline stereo(graph, configuration);
    // The combination is warned about but not refused: the control stream is still built.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vexolan SDK: WARN: useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False\n");
    // The leading arrow marks a stream that runs towards the cameras; one stream drives both
    // inputs.
    EXPECT_EQ(streams()["control"], "-> MonoCamera[CAM_C].inputControl, MonoCamera[CAM_B].inputControl");

    SetUp();
    // Turning SLAM on removes the cause of the warning, so the second capture must be empty. Auto
    // exposure is still set from the first half.
    configuration.useSlam = true;
    configuration.useColor = true;
    configuration.useStereo = false;
    testing::internal::CaptureStderr();
    const Pipeline color(graph, configuration);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(streams()["control"], "-> ColorCamera[CAM_A].inputControl");
}

TEST_F(DaiPluginPipeline, MovingKeepsTheGraphAndTheSourcesConfiguration) {
    Configuration configuration;
    configuration.useFeatureTracker = false;
    Pipeline original(graph, configuration);
    // Remembered before the move, as the reference to compare the new owner's handle with.
    const py::object primaryNode = original.xoutPrimary.node;
    Pipeline moved(std::move(original));
    EXPECT_TRUE(moved.xoutPrimary.node.is(primaryNode));
    EXPECT_FALSE(moved.configuration.useFeatureTracker);
    // Reads the moved-from object on purpose. The tracker is on by default, so false proves that
    // the value set above survived and was not reset.
    EXPECT_FALSE(original.configuration.useFeatureTracker);
}

} // namespace
} // namespace vexolan::daiPlugin
