#include <benchmark/benchmark.h>

#include <vector>

#include "test/wrappers/oak/embedded_python.hpp"
#include "wrappers/oak/src/queue_sync.hpp"
#include "wrappers/oak/src/reader_intake.hpp"

namespace {

namespace py = pybind11;
using namespace vexolan::daiPlugin::internal;

// Messages of the default device graph, made once and replayed by every pass.
const char *const messageScript = R"(
import numpy as np
import depthai as dai

device = dai.Device()
depth = dai.ImgFrame(0, 1.0, 0.01, 100, 640, 400, np.zeros(640 * 400 * 2, dtype=np.uint8))
features = dai.TrackedFeatures(0, 1.0, [(i, 3.0 * i, 2.0 * i) for i in range(200)])
imu = dai.IMUData([dai.IMUPacket(dai.IMUReport(0.1, 0.2, 9.8, 1.0 + 0.002 * i),
                                 dai.IMUReport(0.01, 0.02, 0.03, 1.0 + 0.002 * i)) for i in range(15)])

def load(number):
    depth.setSequenceNum(number)
    features.sequenceNum = number
    device.queue('depth').push(depth)
    device.queue('trackedFeatures').push(features)
    device.queue('imu').push(imu)
)";

// One pass of the session's reader over the default graph (stereo depth and
// tracked features): an IMU message of 15 packets and a frame group of a 640x400
// depth image with 200 features, read as the reader reads them; the engine is not
// called, so the figure is the reader's own Python-side cost per frame.
void BM_ReaderPass(benchmark::State &state) {
    test_support::startPythonWithFakeDepthai();
    py::dict names;
    names["__builtins__"] = py::module_::import("builtins");
    py::exec(messageScript, names);
    py::object device = names["device"];
    py::object load = names["load"];
    std::unique_ptr<QueueSync> sync = QueueSync::build(device, -1.0);
    sync->addQueue("depth", 20, false);
    sync->addFeatureQueue("trackedFeatures", 20);
    py::object imuQueue = device.attr("getOutputQueue")("vexolan_imu", 50, false);
    std::vector<vexolan::MonocularFeature> featureBuffer;

    long number = 0;
    for (auto _ : state) {
        state.PauseTiming();
        load(number++);
        state.ResumeTiming();

        py::object message = imuQueue.attr("get")();
        benchmark::DoNotOptimize(imuQueue.attr("has")().cast<bool>());
        std::vector<std::pair<ImuSample, ImuSample>> samples = readImuPackets(message.attr("packets"));
        benchmark::DoNotOptimize(samples.data());

        if (!sync->poll() || !sync->isComplete()) state.SkipWithError("the frame group was not complete");
        MessageGroup group = sync->takeGroup();
        const py::object &depth = group.frames["depth"].message;
        benchmark::DoNotOptimize(midExposureSeconds(depth));
        checkSize(depth, "depth", 640, 400);
        readTrackedFeatures(group.features["trackedFeatures"].trackedFeatures, featureBuffer);
        ImageBytes bytes = imageBytes(depth, "depth", 640, 400, 2);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["features"] = static_cast<double>(featureBuffer.size());
}
BENCHMARK(BM_ReaderPass)->Unit(benchmark::kMicrosecond);

} // namespace
