/*
 * Pins down the plugin's Configuration and Hooks types, and then the fake depthai package that
 * other device tests rely on. The configuration tests cover default values, the parsing of the two
 * RAE switches, and what a copy shares with its original. The last two tests drive the fake from
 * C++ and from a Python script, so that a fault in the fake shows up here and not as a puzzling
 * failure elsewhere.
 */
#include "wrappers/oak/src/configuration.hpp"

#include <gtest/gtest.h>

#include "test/wrappers/oak/embedded_python.hpp"

namespace vexolan::daiPlugin {
namespace {

namespace py = pybind11;

// Other tests start from a default Configuration and change a few fields, so a new default here
// also changes what they expect: "400p" gives the 640 x 400 mono images, and the interval of 6 is
// written to the YAML when SLAM runs without the feature tracker.
TEST(DaiPluginConfiguration, DefaultsAreThoseOfAStereoFeatureTrackingDevice) {
    const Configuration configuration;
    EXPECT_TRUE(configuration.useStereo);
    EXPECT_TRUE(configuration.useFeatureTracker);
    EXPECT_FALSE(configuration.useSlam);
    EXPECT_EQ(configuration.accFrequencyHz, 500u);
    EXPECT_EQ(configuration.gyroFrequencyHz, 400u);
    EXPECT_EQ(configuration.monoQueueSize, 8u);
    EXPECT_EQ(configuration.depthQueueSize, 20u);
    EXPECT_EQ(configuration.imuQueueSize, 50u);
    EXPECT_EQ(configuration.keyframeCandidateEveryNthFrame, 6);
    EXPECT_EQ(configuration.inputResolution, "400p");
    EXPECT_TRUE(configuration.ensureSufficientUsbSpeed);
    // A null pointer means that no IMU-to-GNSS offset is given.
    EXPECT_FALSE(configuration.imuToGnss);
    EXPECT_TRUE(configuration.internalParameters.empty());
}

// The comparison is exact: other capitals, a number or a trailing space all count as false.
TEST(DaiPluginConfiguration, RaeKeysAcceptOnlyTheTwoSpellingsOfTrue) {
    const struct {
        const char *value;
        bool expected;
    } cases[] = {{"true", true}, {"True", true}, {"TRUE", false}, {"1", false}, {"", false}, {"true ", false}};
    for (const auto &c : cases) {
        Configuration configuration;
        configuration.internalParameters["isRae"] = c.value;
        configuration.internalParameters["useRaeBackCameras"] = c.value;
        EXPECT_EQ(configuration.isRae(), c.expected) << c.value;
        EXPECT_EQ(configuration.useRaeBackCameras(), c.expected) << c.value;
    }
    // A missing key reads as false too.
    EXPECT_FALSE(Configuration().isRae());
    EXPECT_FALSE(Configuration().useRaeBackCameras());
}

// A copy duplicates the parameter map but only the pointer to the offset. To change the offset of
// one copy alone, give it a new Vector3d instead of writing through the pointer.
TEST(DaiPluginConfiguration, CopiesShareTheImuToGnssValueButNotTheParameters) {
    Configuration original;
    original.imuToGnss = std::make_shared<Vector3d>();
    Configuration copy = original;
    copy.internalParameters["a"] = "1";
    copy.imuToGnss->x = 2.0;
    EXPECT_TRUE(original.internalParameters.empty());
    EXPECT_EQ(original.imuToGnss->x, 2.0);
}

TEST(DaiPluginConfiguration, HookSlotsStartEmptyWhichIsNotNone) {
    // An empty slot is a null handle and needs no interpreter, but py::none() below does.
    test_support::startPythonWithFakeDepthai();
    Hooks hooks;
    for (const py::object *slot : {&hooks.imu, &hooks.monoPrimary, &hooks.monoSecondary, &hooks.depth, &hooks.color,
                                   &hooks.trackedFeatures}) {
        EXPECT_FALSE(*slot);
    }
    // None is a real object, and the C++ test of a py::object looks only at whether the handle is
    // null, not at Python truth. Code that tests a slot this way therefore sees None as a hook
    // that is set.
    hooks.depth = py::none();
    EXPECT_TRUE(hooks.depth);
}

TEST(DaiPluginConfiguration, FakeDepthaiRecordsTheGraphAndPlaysScriptedSpeeds) {
    test_support::startPythonWithFakeDepthai();
    const py::module_ dai = test_support::depthai();
    py::object pipeline = dai.attr("Pipeline")();
    py::object camera = pipeline.attr("createMonoCamera")();
    py::object xout = pipeline.attr("createXLinkOut")();
    xout.attr("setStreamName")("vexolan_primary");
    camera.attr("out").attr("link")(xout.attr("input"));
    EXPECT_EQ(py::len(pipeline.attr("links")), 1u);
    EXPECT_TRUE(pipeline.attr("streams")().contains("vexolan_primary"));
    // attr() looks nothing up until it is converted, so the conversion to py::object is what
    // raises the error. The fake lacks setFps, and using it fails loudly.
    EXPECT_THROW(py::object(camera.attr("setFps")), py::error_already_set);

    const py::object speeds = dai.attr("UsbSpeed");
    py::list played;
    played.append(speeds.attr("UNKNOWN"));
    // Calling the enum with 0 makes a new object equal to UNKNOWN, so that a comparison by
    // identity and one by value give different answers.
    played.append(speeds(0));
    // The fourth argument is a list of speeds that getUsbSpeed hands out one per call, in order.
    py::object device = dai.attr("Device")(pipeline, py::none(), py::none(), played);
    const py::object first = device.attr("getUsbSpeed")();
    const py::object second = device.attr("getUsbSpeed")();
    // The second is equal to UNKNOWN but is another object: only the first is it.
    EXPECT_TRUE(first.is(speeds.attr("UNKNOWN")));
    EXPECT_FALSE(second.is(speeds.attr("UNKNOWN")));
    EXPECT_TRUE(second.equal(speeds.attr("UNKNOWN")));
    EXPECT_EQ(second.attr("name").cast<std::string>(), "UNKNOWN");
}

TEST(DaiPluginConfiguration, FakeDepthaiPlaysScriptedMessagesAndRecordsControls) {
    test_support::startPythonWithFakeDepthai();
    // The script's global names end up in this dictionary, where the checks below read them.
    py::dict scope;
    py::exec(R"(
import numpy as np
import depthai as dai

depth = dai.ImgFrame.fromImage(np.full((2, 3), 1000, np.uint16), 7, 12.0, 0.01, 800)
device = dai.Device(None, None, {"depth": [depth]})
queue = device.getOutputQueue("vexolan_depth", 20, False)
first = queue.has()
message = queue.get()
second = queue.has()
size = (message.getWidth(), message.getHeight(), len(message.getData()), message.getData().dtype.name)
times = (message.getTimestampDevice().total_seconds(), message.getExposureTime().microseconds)
queue.error = RuntimeError("device gone")
try:
    queue.has()
    failed = False
except RuntimeError:
    failed = True

control = dai.CameraControl()
controlQueue = device.getInputQueue("vexolan_control")
control.setManualExposure(1000, 800)
controlQueue.send(control)
control.setManualExposure(498, 1599)
controlQueue.send(control)
sent = controlQueue.sent
try:
    control.setManualExposure(-1, 800)
    refusedNegative = False
except TypeError:
    refusedNegative = True
)",
             scope);
    EXPECT_TRUE(scope["first"].cast<bool>());
    EXPECT_FALSE(scope["second"].cast<bool>());
    // The array has 2 rows and 3 columns, so the width is 3 and the height 2; its six 16-bit
    // values come out as 12 bytes.
    EXPECT_TRUE(py::object(scope["size"]).equal(py::make_tuple(3, 2, 12, "uint8")));
    // The exposure of 0.01 s is 10000 microseconds.
    EXPECT_TRUE(py::object(scope["times"]).equal(py::make_tuple(12.0, 10000)));
    // An exception stored in queue.error is raised by the next has(), which lets tests play a
    // device that goes away.
    EXPECT_TRUE(scope["failed"].cast<bool>());
    // Each send records what the reused control held then.
    EXPECT_EQ(py::repr(scope["sent"]).cast<std::string>(), "[(1000, 800), (498, 1599)]");
    EXPECT_TRUE(scope["refusedNegative"].cast<bool>());
}

} // namespace
} // namespace vexolan::daiPlugin
