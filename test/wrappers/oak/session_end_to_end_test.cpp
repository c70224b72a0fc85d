// A device session end to end on the fake device: a generated stereo recording is
// streamed as a device would stream it (IMU packets and unrectified mono frames,
// with device timestamps and the recording's calibration in the device's terms),
// the session's pose outputs are held to the accuracy the main program reaches on
// such a recording, and what the session recorded replays with the main program.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "test/wrappers/oak/embedded_python.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/session.hpp"

namespace vexolan::daiPlugin {
namespace {

namespace py = pybind11;
namespace fs = std::filesystem;

constexpr int pictureWidth = 640;
constexpr int pictureHeight = 400;
constexpr double recordingSeconds = 10.0;
// The accuracy bound of the main program's stereo end-to-end run on the same kind
// of recording (metres, absolute trajectory error after alignment).
constexpr double stereoAteBound = 0.03;
// Outputs of the IMU-propagated front end come at the frame time less the
// estimated camera-IMU time shift.
constexpr double poseTimeTolerance = 1e-3;
// Generous: a session that gives no output for this long is stuck, and fails the
// test instead of hanging it. A slow one goes on as long as outputs come.
constexpr auto outputWaitLimit = std::chrono::seconds(300);
// Messages a device queue may hold before the device waits for the reader: far
// below the queues' size, so that none overflows.
constexpr int deviceBacklog = 8;

// One camera picture of the recording, scaled to the device's mono size.
py::array_t<std::uint8_t> scaledPicture(const fs::path &file) {
    const cv::Mat picture = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
    if (picture.empty()) throw std::runtime_error("cannot read " + file.string());
    cv::Mat scaled;
    cv::resize(picture, scaled, cv::Size(pictureWidth, pictureHeight), 0, 0, cv::INTER_AREA);
    py::array_t<std::uint8_t> array({pictureHeight, pictureWidth});
    for (int row = 0; row < pictureHeight; ++row) {
        std::memcpy(array.mutable_data(row, 0), scaled.ptr(row), pictureWidth);
    }
    return array;
}

std::string pictureName(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "%08d.png", number);
    return name;
}

class DaiPluginEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::startPythonWithFakeDepthai();
        py::module_ sys = py::module_::import("sys");
        sys.attr("path").attr("insert")(0, VEXOLAN_TOOLS_PATH);
        sys.attr("path").attr("insert")(0, VEXOLAN_DAI_TEST_PATH);
        helpers = py::module_::import("device_recording");
        root = fs::temp_directory_path() / ("vexolan_dai_end_to_end_" + std::to_string(::getpid()));
        fs::remove_all(root);
        // The main program runs in "run" and reads the options file "../data/cmd.json",
        // which must not be another's.
        fs::create_directories(root / "data");
        fs::create_directories(root / "run");
    }

    void TearDown() override { fs::remove_all(root); }

    // Device time, stream and message of everything the device sends, in time order.
    py::list schedule(const fs::path &recording) {
        std::vector<std::tuple<double, int, std::string, py::object>> items;
        for (py::handle item : helpers.attr("imu_messages")(recording.string())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            items.emplace_back(pair[0].cast<double>(), 0, "imu", pair[1]);
        }
        for (py::handle item : helpers.attr("frame_lines")(recording.string())) {
            py::tuple line = py::reinterpret_borrow<py::tuple>(item);
            const double t = line[0].cast<double>();
            const int number = line[1].cast<int>();
            const char *streams[] = {"primary", "secondary"};
            for (int camera = 0; camera < 2; ++camera) {
                py::object message = helpers.attr("frame_message")(number, t,
                    scaledPicture(recording / ("frames" + std::to_string(camera + 1)) / pictureName(number)));
                // Stamped at the end of the exposure.
                const double stamp = message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
                items.emplace_back(stamp, 1 + camera, streams[camera], message);
            }
        }
        // At one device time the IMU goes first, then the left and the right frame.
        std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
            return std::make_pair(std::get<0>(a), std::get<1>(a)) < std::make_pair(std::get<0>(b), std::get<1>(b));
        });
        py::list list;
        for (auto &[t, order, stream, message] : items) list.append(py::make_tuple(t, stream, message));
        return list;
    }

    py::module_ helpers;
    fs::path root;
};

TEST_F(DaiPluginEndToEnd, AStreamedStereoRecordingIsTrackedAndItsSessionRecordingReplays) {
    const fs::path recording = root / "recording";
    helpers.attr("generate")(VEXOLAN_GENERATOR_PATH, recording.string(), recordingSeconds);
    const fs::path sessionFolder = root / "session";

    Configuration configuration;
    configuration.useFeatureTracker = false;
    configuration.forceUnrectified = true;
    configuration.inputResolution = "400p";
    configuration.recordingFolder = sessionFolder.string();
    // The result must not hang on how busy the machine is. The device waits for the
    // reader (below), the reader for the engine, whose frame input blocks on a full
    // queue instead of dropping frames, and the engine processes every frame
    // instead of skipping some when it falls behind; so the session sees the whole
    // stream in order, however slowly it runs. Deep device queues are a second line.
    configuration.monoQueueSize = 256;
    configuration.imuQueueSize = 256;
    // The recording's own IMU noise and gravity. The session records its pictures
    // as video, which the main program's replay decodes.
    configuration.internalParameters = helpers.attr("engine_parameters")(recording.string())
                                           .cast<std::map<std::string, std::string>>();
    configuration.internalParameters["limitFrameRate"] = "false";
    configuration.internalParameters["blockingReplay"] = "true";
    configuration.internalParameters["dropOldestOutputs"] = "false";

    py::module_ depthai = test_support::depthai();
    py::object daiPipeline = depthai.attr("Pipeline")();
    Pipeline pipeline(daiPipeline, configuration);
    const auto imuToLeft = helpers.attr("imu_to_left_camera")(recording.string())
                               .cast<std::vector<std::vector<double>>>();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) pipeline.imuToCameraLeft[i][j] = imuToLeft[i][j];
    py::object device = depthai.attr("Device")(daiPipeline,
        helpers.attr("device_calibration")(recording.string(), pictureWidth, pictureHeight));

    const py::list messages = schedule(recording);
    double lastFrameTime = 0;
    for (py::handle item : helpers.attr("frame_lines")(recording.string())) {
        lastFrameTime = py::reinterpret_borrow<py::tuple>(item)[0].cast<double>();
    }

    // The device streams in real time, but its clock stands still while a queue
    // holds a few messages the reader has not taken: a machine too busy to keep up
    // (tests run beside others) would otherwise see its device run seconds ahead,
    // overflow the queues and lose data no engine could recover, and the verdict
    // would depend on the machine's speed, which is not what the test is about.
    std::unique_ptr<Session> session = pipeline.startSession(device);
    py::object playback = device.attr("play")(messages, 1.0, py::none(), deviceBacklog);

    // Outputs are taken until one comes for a frame of the recording's last half
    // second; a watchdog closes a session that stops giving outputs, which wakes the
    // wait below.
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    bool done = false;
    int outputCount = 0;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(doneMutex);
        for (int seen = -1; seen != outputCount;) {
            seen = outputCount;
            if (doneCondition.wait_for(lock, outputWaitLimit, [&] { return done; })) return;
        }
        session->close();
    });
    std::vector<std::string> outputLines;
    std::string failure;
    try {
        while (true) {
            std::shared_ptr<const VioOutput> output = session->waitForOutput();
            {
                std::lock_guard<std::mutex> lock(doneMutex);
                ++outputCount;
            }
            if (output->status != TrackingStatus::TRACKING) continue;
            outputLines.push_back(output->asJson());
            if (output->pose.time >= lastFrameTime - 0.5) break;
        }
    } catch (const std::runtime_error &error) {
        failure = error.what();
    }
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
    }
    doneCondition.notify_all();
    {
        py::gil_scoped_release release;
        watchdog.join();
    }
    // Every message is played and taken by the reader before the session closes,
    // so that the session's recording holds the whole stream. Joining lets go of
    // the interpreter lock while it waits.
    if (!failure.empty()) playback.attr("stop")();
    playback.attr("join")();
    test_support::drain(device);
    session->close();
    ASSERT_EQ(failure, "") << outputLines.size() << " outputs before the session stopped giving any";

    const fs::path outputs = root / "session_outputs.jsonl";
    {
        std::ofstream file(outputs);
        for (const std::string &line : outputLines) file << line << '\n';
    }
    const py::tuple error = helpers.attr("trajectory_error")(outputs.string(), recording.string());
    EXPECT_LE(error[0].cast<double>(), stereoAteBound) << error[1].cast<std::string>();
    RecordProperty("sessionAteMetres", std::to_string(error[0].cast<double>()));

    // The session recorded every frame group the reader took from the device, here
    // the whole stream, and the main program replays its recording with a pose for
    // every frame.
    const int recordedFrames = static_cast<int>(py::len(helpers.attr("frame_lines")(sessionFolder.string())));
    EXPECT_EQ(recordedFrames, device.attr("queue")("primary").attr("taken").cast<int>());
    EXPECT_EQ(recordedFrames, static_cast<int>(py::len(helpers.attr("frame_lines")(recording.string()))));
    const fs::path replayed = root / "replayed.jsonl";
    const py::tuple run = helpers.attr("replay")(VEXOLAN_EXECUTABLE_PATH, sessionFolder.string(), replayed.string(),
        (root / "run").string());
    ASSERT_EQ(run[0].cast<int>(), 0) << run[1].cast<std::string>();
    const auto problems = helpers.attr("frames_without_pose")(replayed.string(), sessionFolder.string(),
                                                              poseTimeTolerance)
                              .cast<std::vector<std::string>>();
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

} // namespace
} // namespace vexolan::daiPlugin
