/*
 * Runs sessions over a fake depthai device and checks what gets through to the engine. Python
 * helpers build the messages, the tests queue them on the device's streams, and the session's
 * reader turns them into IMU samples and frame groups. Except in the exposure tests at the end,
 * sessions only record, so their inputs can be read back as JSON lines once the session is closed.
 * The order is to set hooks, start, push, drain, close and then read the recording. Warnings are
 * checked through captured stderr, and exposure requests through what the fake control queue was
 * sent.
 */
#include "wrappers/oak/src/session.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/wrappers/oak/embedded_python.hpp"
#include "wrappers/oak/src/pipeline.hpp"

namespace vexolan::daiPlugin {
namespace {

namespace py = pybind11;

// Messages as the device sends them, from the fake package.
const char *const messageScript = R"(
import numpy as np
import depthai as dai

def depth(number, seconds, width=640, height=400, exposureSeconds=0.01):
    return dai.ImgFrame(number, seconds, exposureSeconds, 100, width, height,
                        np.zeros(width * height * 2, dtype=np.uint8))

def features(number, seconds, count=3):
    return dai.TrackedFeatures(number, seconds, [(i, 10.5 + i, 20.25 + i) for i in range(count)])

def image(number, seconds, width=640, height=400, channels=1):
    return dai.ImgFrame(number, seconds, 0.01, 100, width, height,
                        np.full(width * height * channels, 128, dtype=np.uint8))

def exposed(number, seconds, value, exposureSeconds, sensitivity, width=640, height=400):
    return dai.ImgFrame(number, seconds, exposureSeconds, sensitivity, width, height,
                        np.full(width * height, value, dtype=np.uint8))

def metadata(number, seconds, width=640, height=400):
    return dai.ImgFrame(number, seconds, 0.01, 100, width, height)

def imu(*seconds):
    return dai.IMUData([dai.IMUPacket(dai.IMUReport(1.0 + t, 2.0, 9.5, t), dai.IMUReport(0.1, 0.2, t, t + 0.001))
                        for t in seconds])
)";

// Holds what must outlive a session: the Python objects, the pipeline it was started from and the
// hooks. Tests keep their session in a local variable or a temporary, so it is gone before these
// members are.
class DaiPluginSession : public ::testing::Test {
protected:
    // Python has to be running before any other line here, because every later step makes or
    // imports a Python object.
    void SetUp() override {
        test_support::startPythonWithFakeDepthai();
        py::dict names;
        // The dictionary serves as the script's globals. The helper functions look up np and dai
        // in it when they are called, so it has to be kept, in scope, for the whole test.
        names["__builtins__"] = py::module_::import("builtins");
        py::exec(messageScript, names);
        scope = names;
        depthai = test_support::depthai();
        // The test's name is part of the path, so different tests never read each other's
        // recording.
        folder = std::filesystem::temp_directory_path() /
            ("vexolan_dai_session_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was cut off before TearDown leaves its recording behind, and its lines would
        // be taken for this run's.
        std::filesystem::remove_all(folder);
    }

    void TearDown() override { std::filesystem::remove_all(folder); }

    // A recording-only session over the fake device: every input the reader feeds
    // ends up as a line of the recording.
    std::unique_ptr<Session> start(Configuration configuration, py::object device) {
        // The configuration is the function's own copy. Whatever folder or recording mode the
        // caller set is overwritten here, while the caller's object stays as it was.
        configuration.recordingFolder = folder.string();
        configuration.recordingOnly = true;
        // Raw frame files: no encoder process to wait for.
        configuration.internalParameters["rawVideoRecording"] = "true";
        daiPipeline = depthai.attr("Pipeline")();
        pipeline = std::make_unique<Pipeline>(daiPipeline, configuration);
        // The hooks are handed over before the session starts, so a test has to fill in the
        // fixture's hooks before it calls start(). Changing them later does not reach this
        // pipeline.
        pipeline->hooks = hooks;
        return pipeline->startSession(device);
    }

    py::object newDevice(py::object usbSpeeds = py::none()) {
        return depthai.attr("Device")(py::arg("usbSpeeds") = usbSpeeds);
    }

    // Only queues the message. A test that pushes has to drain the device before it closes the
    // session, or messages still waiting could be missing from the results.
    void push(const py::object &device, const char *stream, const py::object &message) {
        device.attr("queue")(stream).attr("push")(message);
    }

    // Parses the file anew on each call, one JSON object per line in the order the inputs were
    // written. Call it after close(), when the recording is complete. A missing file gives an
    // empty vector and no error, while a malformed line throws from the parser.
    std::vector<nlohmann::json> recordedLines() const {
        std::vector<nlohmann::json> lines;
        std::ifstream file(folder / "data.jsonl");
        std::string line;
        while (std::getline(file, line)) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    // Globals of messageScript: scope["depth"](5, 12.0) calls the script's function depth and
    // gives a message ready to push.
    py::object scope;
    py::object depthai;
    py::object daiPipeline;
    std::unique_ptr<Pipeline> pipeline;
    // Given to the next session.
    Hooks hooks;
    std::filesystem::path folder;
};

TEST_F(DaiPluginSession, FeedsImuPacketsInOrderAndFramesAtMidExposure) {
    py::object device = newDevice();
    std::unique_ptr<Session> session = start(Configuration(), device);
    // With nothing fed yet, asking for an output must give null at once and not block as
    // waitForOutput does.
    EXPECT_FALSE(session->hasOutput());
    EXPECT_EQ(session->getOutput(), nullptr);
    // One message with three packets. Each packet carries an accelerometer report at t and a
    // gyroscope report at t + 0.001, so 11.90 becomes two samples, at 11.900 and 11.901.
    push(device, "imu", scope["imu"](11.90, 11.92, 11.94));
    // Device time 12.000 s, 10 ms exposure.
    push(device, "depth", scope["depth"](5, 12.0));
    // Has the same sequence number, 5, as the depth image, so that the two make one frame group.
    push(device, "trackedFeatures", scope["features"](5, 12.0));
    test_support::drain(device);
    session->close();

    std::vector<nlohmann::json> lines = recordedLines();
    std::vector<std::pair<std::string, double>> samples;
    // Points into lines, so lines must not change while it is in use. It stays null if no frame
    // was recorded, which the ASSERT_NE below catches before it is dereferenced.
    const nlohmann::json *frame = nullptr;
    for (const nlohmann::json &line : lines) {
        if (line.contains("sensor")) samples.emplace_back(line["sensor"]["type"], line["time"]);
        if (line.contains("frames")) frame = &line;
    }
    const std::vector<std::pair<std::string, double>> expected = {{"accelerometer", 11.90},
        {"gyroscope", 11.901}, {"accelerometer", 11.92}, {"gyroscope", 11.921}, {"accelerometer", 11.94},
        {"gyroscope", 11.941}};
    // Has to stop the test on a mismatch, because the loop indexes both vectors by the expected
    // size.
    ASSERT_EQ(samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(samples[i].first, expected[i].first) << i;
        EXPECT_NEAR(samples[i].second, expected[i].second, 1e-9) << i;
    }
    ASSERT_NE(frame, nullptr);
    // The device stamps the end of the exposure, and the engine wants its middle: 12.000 - 0.010 /
    // 2 = 11.995.
    EXPECT_NEAR((*frame)["time"].get<double>(), 11.995, 1e-9);
    const nlohmann::json &depth = (*frame)["frames"][0];
    EXPECT_EQ(depth["colorFormat"], "gray16");
    EXPECT_EQ(depth["width"], 640);
    ASSERT_EQ(depth["features"].size(), 3u);
    // The script places feature i at (10.5 + i, 20.25 + i), so feature 2 is at (12.5, 22.25).
    EXPECT_EQ(depth["features"][2]["point"], nlohmann::json::array({12.5, 22.25}));
    // Without key-frame images the engine gets depth and features only.
    EXPECT_EQ((*frame)["frames"].size(), 1u);
}

// Messages that queued up on the device while the reader was held up: the IMU
// samples waiting go in before each frame, so that no frame reaches the engine
// ahead of the IMU samples already there for it.
TEST_F(DaiPluginSession, AfterAHoldUpFramesAndImuGoInByTime) {
    // Twenty messages of one packet each, from 0 to 0.95 s. The three frames are stamped 0.1, 0.2
    // and 0.3 s, which makes their mid-exposure times 0.095, 0.195 and 0.295 s.
    py::list imuMessages;
    for (int i = 0; i < 20; ++i) imuMessages.append(scope["imu"](0.05 * i));
    py::list left;
    py::list right;
    for (int i = 1; i <= 3; ++i) {
        left.append(scope["image"](i, 0.1 * i));
        right.append(scope["image"](i, 0.1 * i));
    }
    py::dict messages;
    messages["imu"] = imuMessages;
    messages["primary"] = left;
    messages["secondary"] = right;
    // Queued before the session starts its reader.
    py::object device = depthai.attr("Device")(py::arg("messages") = messages);
    Configuration configuration;
    configuration.useFeatureTracker = false;
    std::unique_ptr<Session> session = start(configuration, device);
    test_support::drain(device);
    session->close();

    // Each frame goes in once the IMU samples up to its time have, and before those
    // of the next IMU message after it (0.05 s apart): neither runs ahead of the other.
    double newestImu = -1;
    int frames = 0;
    for (const nlohmann::json &line : recordedLines()) {
        // Newest sample time seen so far in the recording, which is in feeding order. For the
        // first frame, at 0.095 s, it should be 0.101 (the gyroscope report of the packet at 0.1
        // s): not below 0.095, yet below 0.145.
        if (line.contains("sensor")) newestImu = std::max(newestImu, line["time"].get<double>());
        if (!line.contains("frames")) continue;
        ++frames;
        const double frameTime = line["time"].get<double>();
        EXPECT_GE(newestImu, frameTime) << "frame at " << frameTime << " fed before its IMU samples";
        EXPECT_LT(newestImu, frameTime + 0.05) << "frame at " << frameTime << " fed after later IMU samples";
    }
    EXPECT_EQ(frames, 3);
    // The last packet is at 19 x 0.05 = 0.95 s, well after the last frame, so samples that no
    // frame follows must be fed as well.
    EXPECT_GE(newestImu, 0.95);
}

// Each configuration's streams reach the engine through its own input: the
// recording shows which (the colour formats of the recorded frames, the depth
// frame's "type", whether its depth is aligned), or the warning of a refused group.
TEST_F(DaiPluginSession, EachGraphFeedsItsStreamsThroughTheMatchingInput) {
    using Message = std::tuple<const char *, const char *, int, int, int>;
    struct Case {
        const char *name;
        std::function<void(Configuration &)> configure;
        // Stream, kind ("image", "metadata", "depth" or "features"), width, height,
        // channels. Key-frame images go first: the reader takes a group as soon as
        // its required messages are in.
        std::vector<Message> messages;
        // What stderr received, followed by one word per recorded frame. A depth frame reads
        // "depth:format:alignment:feature count", another frame just its colour format. A refused
        // group records no frame, which leaves the warning alone.
        std::string expected;
    };
    const Message depth{"depth", "depth", 640, 400, 2};
    // The zeros are placeholders: the features helper is called with number and time only and
    // makes its default three features, hence the ":3" in the expected texts.
    const Message features{"trackedFeatures", "features", 0, 0, 0};
    const Case cases[] = {
        {"stereo depth with both key-frame images", [](Configuration &c) { c.useSlam = true; },
            {{"primaryScript", "image", 640, 400, 1}, {"secondaryScript", "image", 640, 400, 1}, depth, features},
            "depth:gray16:aligned:3 gray gray"},
        {"stereo depth with one key-frame image", [](Configuration &c) { c.useSlam = true; },
            {{"primaryScript", "image", 640, 400, 1}, {"secondaryScript", "metadata", 0, 0, 0}, depth, features},
            "depth:gray16:aligned:3"},
        {"mono features", [](Configuration &c) { c.useStereo = false; },
            {{"primary", "metadata", 640, 400, 0}, features}, "depth:none:aligned:3"},
        {"mono features with a key-frame image",
            [](Configuration &c) {
                // Key-frame images without stereo are refused as a whole group, so no frame word
                // follows the warning.
                c.useStereo = false;
                c.useSlam = true;
            },
            {{"primaryScript", "image", 640, 400, 1}, {"primary", "metadata", 640, 400, 0}, features},
            "Vexolan SDK: WARN: Vexolan SDK:  error: Mono SLAM not supported here\n"},
        {"mono features of the wrong size", [](Configuration &c) { c.useStereo = false; },
            {{"primary", "metadata", 1280, 800, 0}, features},
            "Vexolan SDK: WARN: Vexolan SDK:  error: unexpected dimensions in primary mono (meta) image\n"},
        {"mono frames",
            [](Configuration &c) {
                c.useStereo = false;
                c.useFeatureTracker = false;
            },
            {{"primary", "image", 640, 400, 1}}, "gray"},
        {"stereo frames", [](Configuration &c) { c.useFeatureTracker = false; },
            {{"primary", "image", 640, 400, 1}, {"secondary", "image", 640, 400, 1}}, "gray gray"},
        {"stereo frames of different sizes", [](Configuration &c) { c.useFeatureTracker = false; },
            {{"primary", "image", 640, 400, 1}, {"secondary", "image", 640, 200, 1}},
            "Vexolan SDK: WARN: Vexolan SDK:  error: unexpected dimensions in secondary stereo image\n"},
        {"gray frame and depth",
            [](Configuration &c) {
                // Depth arrives here without a features message, so its word ends in 0 features.
                c.useFeatureTracker = false;
                c.useGrayDepth = true;
            },
            {{"primary", "image", 640, 400, 1}, depth}, "gray depth:gray16:aligned:0"},
        {"colour key frame with stereo depth",
            [](Configuration &c) {
                // The key-frame image is 640x360 while the depth stays 640x400, and the depth is
                // recorded as unaligned.
                c.useColor = true;
                c.useSlam = true;
            },
            {{"primaryScript", "image", 640, 360, 3}, depth, features}, "depth:gray16:unaligned:3 rgb"},
        {"colour frames",
            [](Configuration &c) {
                c.useColor = true;
                c.useStereo = false;
                c.useFeatureTracker = false;
            },
            {{"primary", "image", 640, 360, 3}}, "rgb"},
    };
    for (const Case &c : cases) {
        // All cases share one folder. Clearing it keeps the frames of one case from being counted
        // in the next, above all where a refused group should leave none.
        std::filesystem::remove_all(folder);
        Configuration configuration;
        c.configure(configuration);
        py::object device = newDevice();
        std::unique_ptr<Session> session = start(configuration, device);
        ::testing::internal::CaptureStderr();
        for (const auto &[stream, kind, width, height, channels] : c.messages) {
            // As a std::string the kind is compared by its text. Comparing the bare pointers with
            // == would compare addresses.
            const std::string made(kind);
            // All messages of a case get number 1 and time 2.0, which makes them one group with
            // its middle of exposure at 1.995 s.
            py::object message = made == "image" ? scope["image"](1, 2.0, width, height, channels)
                : made == "metadata"             ? scope["metadata"](1, 2.0, width, height)
                : made == "depth"                ? scope["depth"](1, 2.0, width, height)
                                                 : scope["features"](1, 2.0);
            push(device, stream, message);
        }
        test_support::drain(device);
        session->close();
        // Starting from the captured text means that an unexpected warning fails a case even if
        // its frames were recorded correctly.
        std::string summary = ::testing::internal::GetCapturedStderr();
        for (const nlohmann::json &line : recordedLines()) {
            if (!line.contains("frames")) continue;
            EXPECT_NEAR(line["time"].get<double>(), 1.995, 1e-9) << c.name;
            for (const nlohmann::json &frame : line["frames"]) {
                if (!summary.empty()) summary += " ";
                // Frames that are not depth may have no "type" key; value() then gives the empty
                // default where operator[] on a const object would not do.
                if (frame.value("type", "") == "depth") {
                    summary += "depth:" + frame["colorFormat"].get<std::string>() + ":" +
                        (frame["aligned"].get<bool>() ? "aligned:" : "unaligned:") +
                        std::to_string(frame["features"].size());
                } else {
                    summary += frame["colorFormat"].get<std::string>();
                }
            }
        }
        EXPECT_EQ(summary, c.expected) << c.name;
    }
}

TEST_F(DaiPluginSession, AFailingPassWarnsOnceAndTheSessionGoesOn) {
    py::object device = newDevice();
    std::unique_ptr<Session> session = start(Configuration(), device);
    ::testing::internal::CaptureStderr();
    // A depth image of the wrong size, then one whose array is short.
    push(device, "depth", scope["depth"](1, 1.0, 320, 200));
    push(device, "trackedFeatures", scope["features"](1, 1.0));
    py::object shortArray = scope["depth"](2, 1.1);
    // 100 bytes in place of the 640 x 400 x 2 = 512000 that the image's stated size calls for. The
    // size check alone passes, so this group fails for another reason than the first.
    shortArray.attr("data") = py::module_::import("numpy").attr("zeros")(100, "uint8");
    push(device, "depth", shortArray);
    push(device, "trackedFeatures", scope["features"](2, 1.1));
    // Both bad groups are taken before the good one is pushed, so the last group shows that the
    // reader survived them.
    test_support::drain(device);
    push(device, "depth", scope["depth"](3, 1.2));
    push(device, "trackedFeatures", scope["features"](3, 1.2));
    test_support::drain(device);
    session->close();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string warning = "Vexolan SDK: WARN: Vexolan SDK:  error: unexpected dimensions in depth image\n";
    EXPECT_NE(errors.find(warning), std::string::npos) << errors;
    // The search resumes just past the start of the first warning and must find no other: the
    // second failure, though of a different kind, stays silent.
    EXPECT_EQ(errors.find("Vexolan SDK: WARN: ", errors.find(warning) + 1), std::string::npos) << errors;

    int frames = 0;
    for (const nlohmann::json &line : recordedLines()) {
        if (line.contains("frames")) {
            ++frames;
            // Only the third group can give this time, 1.2 - 0.005 s, so the frame counted is not
            // one of the failed ones.
            EXPECT_NEAR(line["time"].get<double>(), 1.195, 1e-9);
        }
    }
    EXPECT_EQ(frames, 1);
}

TEST_F(DaiPluginSession, AnArrayThatIsNotThePackedImageFailsThePass) {
    py::object device = newDevice();
    std::unique_ptr<Session> session = start(Configuration(), device);
    ::testing::internal::CaptureStderr();
    py::object strided = scope["depth"](1, 1.0);
    // Every other byte of a longer array: the right length, but not packed.
    py::object longer = py::module_::import("numpy").attr("zeros")(640 * 400 * 4, "uint8");
    // Taking 1024000 bytes in steps of two leaves 512000 elements, exactly the length expected. A
    // check of the length alone would accept the array and then read the wrong bytes.
    strided.attr("data") = longer[py::slice(0, 640 * 400 * 4, 2)];
    push(device, "depth", strided);
    push(device, "trackedFeatures", scope["features"](1, 1.0));
    test_support::drain(device);
    session->close();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Vexolan SDK: WARN: Vexolan SDK:  error: image data of depth is not 512000 contiguous bytes"),
        std::string::npos) << errors;
    // The group is dropped whole: its intact features are not fed without the depth image.
    for (const nlohmann::json &line : recordedLines()) EXPECT_FALSE(line.contains("frames"));
}

TEST_F(DaiPluginSession, ARaisingHookIsReportedAndSkipped) {
    py::object device = newDevice();
    py::dict names;
    names["__builtins__"] = py::module_::import("builtins");
    py::exec("def hook(message):\n    raise ValueError('hook failed')\n", names);
    // Set before start(), which passes the hooks on.
    hooks.trackedFeatures = names["hook"];
    std::unique_ptr<Session> session = start(Configuration(), device);
    ::testing::internal::CaptureStderr();
    push(device, "depth", scope["depth"](1, 1.0));
    push(device, "trackedFeatures", scope["features"](1, 1.0));
    test_support::drain(device);
    session->close();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("ValueError: hook failed"), std::string::npos) << errors;
    int frames = 0;
    for (const nlohmann::json &line : recordedLines()) frames += line.contains("frames");
    // The hook's exception is printed, but the group it was called for is still fed.
    EXPECT_EQ(frames, 1);
}

TEST_F(DaiPluginSession, UsbSpeedsBelowSuperAreRefusedAndAnUnknownOneWarnsTwice) {
    py::object speeds = depthai.attr("UsbSpeed");
    {
        ::testing::internal::CaptureStderr();
        // Capturing begins before the session starts, because the speed is checked, and the
        // warning written, during the start.
        py::object device = newDevice(py::make_tuple(speeds.attr("UNKNOWN")));
        start(Configuration(), device)->close();
        const std::string errors = ::testing::internal::GetCapturedStderr();
        const std::string banner = "Vexolan SDK: WARN: UNKNOWN USB SPEED!\n\n" + std::string(76, '#') + "\n";
        const std::size_t first = errors.find(banner);
        // Must end the test on failure: npos + 1 wraps round to 0, and the next search would then
        // begin again at the front of the text.
        ASSERT_NE(first, std::string::npos) << errors;
        EXPECT_NE(errors.find(banner, first + 1), std::string::npos) << errors;
    }
    // HIGH is refused before the engine exists: nothing is recorded.
    std::filesystem::remove_all(folder);
    try {
        start(Configuration(), newDevice(py::make_tuple(speeds.attr("HIGH"))));
        ADD_FAILURE() << "HIGH was accepted";
    } catch (const std::runtime_error &error) {
        const std::string text = error.what();
        // With position 0, rfind can match only at the very start, so this checks that the text
        // begins with the banner.
        EXPECT_EQ(text.rfind("Vexolan SDK:  error: LOW USB SPEED!\n\n", 0), 0u) << text;
        EXPECT_NE(text.find("\nYour USB connection speed 'HIGH' is lower than required.\n"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "data.jsonl"));
    // UNKNOWN is known by identity: an equal value made afresh is a slow link.
    EXPECT_THROW(start(Configuration(), newDevice(py::make_tuple(speeds(0)))), std::runtime_error);
    // Without the check, a slow link only warns.
    Configuration unchecked;
    unchecked.ensureSufficientUsbSpeed = false;
    ::testing::internal::CaptureStderr();
    start(unchecked, newDevice(py::make_tuple(speeds.attr("HIGH"))))->close();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Vexolan SDK: WARN: LOW USB SPEED!"), std::string::npos);
}

TEST_F(DaiPluginSession, CloseWakesAWaiterWithAnError) {
    std::unique_ptr<Session> session = start(Configuration(), newDevice());
    std::string waiterError;
    std::thread waiter([&] {
        try {
            session->waitForOutput();
        } catch (const std::runtime_error &error) {
            waiterError = error.what();
        }
    });
    {
        // This thread holds the interpreter lock. It lets go during the pause so that the
        // session's threads can run while the waiter gets to its wait.
        py::gil_scoped_release release;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session->close();
    {
        // Joining with the lock held could hang if a thread that must finish first needs the
        // interpreter. waiterError is read only after the join, so the two threads never touch it
        // at once.
        py::gil_scoped_release release;
        waiter.join();
    }
    EXPECT_EQ(waiterError, "Vexolan SDK:  error: terminated during waitForOutput (not safe)");
    EXPECT_THROW(session->waitForOutput(), std::runtime_error);
    EXPECT_FALSE(session->hasOutput());
}

TEST_F(DaiPluginSession, AHookThatClosesTheSessionReturnsAndALaterCloseFinishesIt) {
    py::object device = newDevice();
    // The hook must exist before the session does, so it reaches the session through this pointer.
    // It is filled in before the first push, and no hook can run while it is null.
    Session *running = nullptr;
    bool hookReturned = false;
    hooks.depth = py::cpp_function([&](py::object) {
        // Called from inside the reader's own pass, so this close() cannot wait for that pass to
        // end without blocking itself. The later close() from the test finishes the work.
        running->close();
        hookReturned = true;
    });
    std::unique_ptr<Session> session = start(Configuration(), device);
    running = session.get();
    push(device, "depth", scope["depth"](1, 1.0));
    push(device, "trackedFeatures", scope["features"](1, 1.0));
    test_support::drain(device);
    // The hook's close stopped the reader: waiting now fails at once.
    EXPECT_THROW(session->waitForOutput(), std::runtime_error);
    session->close();
    EXPECT_TRUE(hookReturned);
    // The group whose hook closed the session was still fed.
    int frames = 0;
    for (const nlohmann::json &line : recordedLines()) frames += line.contains("frames");
    EXPECT_EQ(frames, 1);
}

TEST_F(DaiPluginSession, AClosedSessionRefusesInputs) {
    std::unique_ptr<Session> session = start(Configuration(), newDevice());
    // Refused even while the session is open, unlike the trigger on the next line, which is
    // accepted.
    EXPECT_THROW(session->work(), std::runtime_error);
    session->addTrigger(1.0, 7);
    session->close();
    // A second close must do no harm and must not throw.
    session->close();
    const Vio::Matrix3d covariance{};
    const std::string closedText = "Vexolan SDK:  error: session closed";
    // Checks the exact text, so that an error raised for another reason does not pass as a
    // refusal.
    auto expectClosed = [&](const std::function<void()> &call) {
        try {
            call();
            ADD_FAILURE() << "a closed session took an input";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(error.what(), closedText);
        }
    };
    expectClosed([&] { session->addTrigger(2.0, 8); });
    expectClosed([&] { session->addAbsolutePose(Pose{}, covariance, 0.1); });
    expectClosed([&] { session->addGnss(2.0, WgsCoordinates{}, covariance); });
    int triggers = 0;
    for (const nlohmann::json &line : recordedLines()) triggers += line.contains("trigger");
    // Only trigger 7, added before the close, is in the recording; the refused trigger 8 left no
    // line.
    EXPECT_EQ(triggers, 1);
}

TEST_F(DaiPluginSession, AutoExposureStartsFromAManualSetting) {
    Configuration configuration;
    configuration.useVioAutoExposure = true;
    py::object device = newDevice();
    std::unique_ptr<Session> session = start(configuration, device);
    session->close();
    py::object control = device.attr("inputQueues")["vexolan_control"];
    // Exposure in microseconds and ISO sensitivity. With no frames pushed, the starting setting is
    // the only message sent.
    EXPECT_EQ(py::str(control.attr("sent")).cast<std::string>(), "[(1000, 800)]");
}

// The engine measures the brightness of the tracking images and asks for more or
// less light; the session answers each request with a manual exposure and
// sensitivity for the cameras, derived from what the measured frame was taken
// with, on the device's control input.
TEST_F(DaiPluginSession, TheEnginesAutoExposureSetsTheCamerasManualExposure) {
    // Each frame is taken with 10 ms at ISO 200; the engine's limits are 1 to 30 ms
    // and ISO 100 to 800, so both more and less light can be asked for.
    constexpr double frameExposureSeconds = 0.01;
    constexpr int frameSensitivity = 200;
    // The gain model's sensitivity offset: light ~ exposure x (sensitivity - offset).
    constexpr double sensitivityOffset = 6.9099274;
    // In the unit of the requests, microseconds times corrected sensitivity: 10000 x (200 -
    // 6.9099274), about 1930901.
    const double frameLight = 10000 * (frameSensitivity - sensitivityOffset);
    struct Case {
        const char *name;
        int pixelValue;
        bool wantsMoreLight;
    };
    const Case cases[] = {{"dark pictures", 20, true}, {"bright pictures", 240, false}};
    for (const Case &c : cases) {
        Configuration configuration;
        configuration.useFeatureTracker = false;
        configuration.useVioAutoExposure = true;
        py::object device = newDevice();
        daiPipeline = depthai.attr("Pipeline")();
        // Built here and not through start(), which would make the session recording-only. This
        // test needs the engine to measure the pictures.
        pipeline = std::make_unique<Pipeline>(daiPipeline, configuration);
        std::unique_ptr<Session> session = pipeline->startSession(device);
        // The engine compares frames at least 0.15 s apart; the first only starts the clock.
        for (int i = 0; i < 4; ++i) {
            // Time stamps mark the end of the exposure, so adding half of it puts the middles at
            // 0, 0.2, 0.4 and 0.6 s, each step longer than the 0.15 s needed.
            const double deviceTime = 0.2 * i + frameExposureSeconds / 2;
            for (const char *stream : {"primary", "secondary"}) {
                push(device, stream,
                    scope["exposed"](i, deviceTime, c.pixelValue, frameExposureSeconds, frameSensitivity));
            }
        }
        test_support::drain(device);
        session->close();

        const py::list sent = device.attr("inputQueues")["vexolan_control"].attr("sent");
        // Without a second entry the loop below would run zero times and the test would pass
        // without checking a request.
        ASSERT_GE(py::len(sent), 2u) << c.name << ": no request reached the device";
        EXPECT_EQ(py::str(sent[0]).cast<std::string>(), "(1000, 800)") << c.name;
        // Starts at 1 because the first entry is the fixed starting setting. Its light, 1000 x
        // 793.09 or about 793090, is below that of the frames and says nothing about the pictures.
        for (std::size_t i = 1; i < py::len(sent); ++i) {
            const auto [exposure, sensitivity] = sent[i].cast<std::pair<int, int>>();
            EXPECT_GE(exposure, 1000) << c.name;
            EXPECT_LE(exposure, 30000) << c.name;
            EXPECT_GE(sensitivity, 100) << c.name;
            EXPECT_LE(sensitivity, 800) << c.name;
            // The pushed frames state 10 ms at ISO 200 whatever has been requested, so every
            // request is held against the same light. For example, 20000 us at ISO 200 would give
            // about 3861801, twice the frames' light.
            const double light = static_cast<double>(exposure) * (sensitivity - sensitivityOffset);
            if (c.wantsMoreLight) {
                EXPECT_GT(light, frameLight) << c.name << ": " << exposure << " us at ISO " << sensitivity;
            } else {
                EXPECT_LT(light, frameLight) << c.name << ": " << exposure << " us at ISO " << sensitivity;
            }
        }
    }
}

} // namespace
} // namespace vexolan::daiPlugin
