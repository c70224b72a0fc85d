// A test-only extension module: hands the Python tests native objects that scripts
// otherwise only receive from a running engine, and drives the binding helpers from
// native threads. Never installed.

#include <Python.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "api/output_assembly.hpp"
#include "api/output_camera_pose.hpp"
#include "test/api/record_fixtures.hpp"
#include "util/bitmap.hpp"
#include "vexolan/camera.hpp"
#include "vexolan/frame.hpp"
#include "wrappers/oak/python/configuration_text.hpp"
#include "wrappers/oak/python/gil.hpp"
#include "wrappers/oak/python/output_callbacks.hpp"
#include "wrappers/oak/python/version_check.hpp"

namespace py = pybind11;
using vexolan::ColorFormat;

namespace {

// A bitmap of any colour format value, including those the engine's own bitmaps
// never report; zero pixels, packed rows of up to four bytes per pixel.
class FormatBitmap : public vexolan::Bitmap {
public:
    FormatBitmap(int width, int height, ColorFormat colorFormat)
        : width(width), height(height), colorFormat(colorFormat),
          pixels(static_cast<std::size_t>(width) * height * 4, 0) {}
    int getWidth() const override { return width; }
    int getHeight() const override { return height; }
    ColorFormat getColorFormat() const override { return colorFormat; }
    std::uint8_t *getMutableData() override { return pixels.data(); }
    const std::uint8_t *getData() const override { return pixels.data(); }

private:
    int width;
    int height;
    ColorFormat colorFormat;
    std::vector<std::uint8_t> pixels;
};

// Element k of the row-major pixel sequence (channels innermost) holds k + 1,
// wrapped to the element type; row padding holds 0xEE bytes, which a read that
// ignores the row stride would pick up.
std::shared_ptr<vexolan::Bitmap> makeBitmap(int width, int height, ColorFormat colorFormat, int rowPadding) {
    const int channels = util::colorFormatChannels(colorFormat);
    const int depth = util::dataTypeToCvDepth(util::colorFormatDataType(colorFormat));
    cv::Mat padded(height, width + rowPadding, CV_MAKETYPE(depth, channels), cv::Scalar::all(0));
    padded.setTo(cv::Scalar::all(depth == CV_16U ? 0xEEEE : 0xEE));
    cv::Mat view = padded.colRange(0, width);
    std::uint32_t k = 1;
    for (int row = 0; row < height; ++row) {
        for (int element = 0; element < width * channels; ++element, ++k) {
            if (depth == CV_16U) {
                view.ptr<std::uint16_t>(row)[element] = static_cast<std::uint16_t>(k);
            } else {
                view.ptr<std::uint8_t>(row)[element] = static_cast<std::uint8_t>(k);
            }
        }
    }
    return vexolan::Bitmap::createReference(view);
}

// The camera poses of an output of a two-camera rig: the output point at (1, 2, 3)
// with identity orientation, camera 0 on it, camera 1 ten centimetres along x.
vexolan::CameraPose twoCameraOutputPose(int index) {
    vexolan::Pose outputPose;
    outputPose.time = 4.5;
    outputPose.position = {1, 2, 3};
    outputPose.orientation = {0, 0, 0, 1};
    api::Array4x4 secondToOutput = {{{1, 0, 0, 0.1}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    api::Array4x4 identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    const api::Array3x3 intrinsics = {{{500, 0.5, 320}, {0, 500, 240}, {0, 0, 1}}};
    std::shared_ptr<const vexolan::Camera> camera = vexolan::Camera::buildPinhole(intrinsics, 640, 480);
    return api::outputCameraPose(outputPose, {identity, secondToOutput}, {camera, camera}, index);
}

// Runs `work` on a new native thread with the GIL released, as the engine's
// output thread runs the callbacks, and waits for it to end.
void runOnNativeThread(const std::function<void()> &work) {
    py::gil_scoped_release release;
    std::thread(work).join();
}

// Calls the callback once per value from a native thread, as the engine's output
// thread calls an output callback.
void callFromThread(std::function<void(int)> callback, const std::vector<int> &values) {
    const std::function<void(int)> guarded = binding::guardCallback(std::move(callback), "test callback");
    runOnNativeThread([&] {
        for (int value : values) {
            if (guarded) guarded(value);
        }
    });
}

// Counts steps up to a limit and raises a signal from native code at one of them,
// as a user's Ctrl-C arrives while a replay runs.
struct SignalSteps {
    int limit;
    int signalAt;
    int signalNumber;
    int steps = 0;

    void run() {
        binding::runWithSignalChecks([this] {
            if (steps >= limit) return false;
            ++steps;
            if (steps == signalAt) std::raise(signalNumber);
            return true;
        });
    }
};

// How the records of deliverOutputs carry a GNSS output.
enum class Gnss { NONE, BOUND, UNBOUND };

// Delivers `count` outputs from the engine's own output pool to the callable, on a
// native thread and through the replay's conversion, as the engine's output
// thread does: output i has time i and is released back to the pool right after
// its delivery, so the pool reuses records while Python may keep outputs.
void deliverOutputs(binding::PythonOutputCallback callback, int count, Gnss gnss) {
    const vexolan::Replay::OutputCallback forward = binding::forwardOutputs(std::move(callback));
    runOnNativeThread([&] {
        std::unique_ptr<util::Allocator<api::InternalAPI::Output>> store = api::buildOutputStore();
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<api::InternalAPI::Output> record = store->next();
            if (gnss == Gnss::UNBOUND) {
                test_support::fillRecord<test_support::UnboundGnssOutput>(record, i, true);
            } else {
                test_support::fillRecord(record, i, gnss == Gnss::BOUND);
            }
            if (forward) forward(record);
        }
    });
}

// One output of deliverOutputs (time 3) with its frames: camera 0 with a grey
// width x height image (see makeBitmap), camera 1 without an image.
void deliverExtendedOutput(binding::PythonExtendedOutputCallback callback, int width, int height) {
    const vexolan::Replay::ExtendedOutputCallback forward = binding::forwardExtendedOutputs(std::move(callback));
    auto record = std::make_shared<api::InternalAPI::Output>();
    test_support::fillRecord(record, 3, false);
    std::vector<std::shared_ptr<const vexolan::Frame>> frames;
    for (int index = 0; index < 2; ++index) {
        auto frame = std::make_shared<vexolan::Frame>();
        frame->index = index;
        frame->cameraPose = record->getCameraPose(index);
        if (index == 0) frame->image = makeBitmap(width, height, ColorFormat::GRAY, 0);
        frames.push_back(frame);
    }
    runOnNativeThread([&] {
        if (forward) forward(record, frames);
    });
}

// Seconds that `count` deliveries of one output (with `frames` grey 752x480
// frames for the extended callback) take on a native thread, the callable
// included; for timing the conversion path, not a test.
double timeDeliveries(py::object callable, int count, int frames) {
    auto record = std::make_shared<api::InternalAPI::Output>();
    test_support::fillRecord(record, 1, false);
    std::vector<std::shared_ptr<const vexolan::Frame>> frameList;
    for (int index = 0; index < frames; ++index) {
        auto frame = std::make_shared<vexolan::Frame>();
        frame->cameraPose = record->getCameraPose(0);
        frame->image = makeBitmap(752, 480, ColorFormat::GRAY, 0);
        frameList.push_back(frame);
    }
    vexolan::Replay::OutputCallback plain;
    vexolan::Replay::ExtendedOutputCallback extended;
    if (frames == 0) {
        plain = binding::forwardOutputs(callable.cast<binding::PythonOutputCallback>());
    } else {
        extended = binding::forwardExtendedOutputs(callable.cast<binding::PythonExtendedOutputCallback>());
    }
    double seconds = 0;
    runOnNativeThread([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            if (plain) plain(record);
            if (extended) extended(record, frameList);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    return seconds;
}

// Remembers whether the GIL was held when the last probe was destroyed.
bool gilHeldAtProbeDestruction = true;
int probeDestructions = 0;

struct GilProbe {
    ~GilProbe() {
        gilHeldAtProbeDestruction = PyGILState_Check() != 0;
        ++probeDestructions;
    }
};

} // namespace

PYBIND11_MODULE(vexolan_testing, module) {
    // The native types the functions below return are registered by vexolan.
    py::module_::import("vexolan");

    module.def("checkInterpreterVersion", [](const std::string &version) {
        const std::string mismatch = binding::interpreterVersionMismatch(binding::compiledPythonVersion(), version);
        if (!mismatch.empty()) throw py::import_error(mismatch);
    });
    module.def("makeBitmap", &makeBitmap, py::arg("width"), py::arg("height"), py::arg("colorFormat"),
        py::arg("rowPadding") = 0);
    module.def("makeBitmapReporting", [](int width, int height, int colorFormat) {
        return std::shared_ptr<vexolan::Bitmap>(
            std::make_shared<FormatBitmap>(width, height, static_cast<ColorFormat>(colorFormat)));
    });
    module.def("makeEmptyBitmap", [] { return std::shared_ptr<vexolan::Bitmap>(util::Bitmap::createEmpty()); });
    module.def("twoCameraOutputPose", &twoCameraOutputPose);
    module.def("callFromThread", &callFromThread);
    module.def("configurationText", &binding::configurationText);

    py::enum_<Gnss>(module, "Gnss")
        .value("NONE", Gnss::NONE)
        .value("BOUND", Gnss::BOUND)
        .value("UNBOUND", Gnss::UNBOUND);
    module.def("deliverOutputs", &deliverOutputs, py::arg("callback"), py::arg("count"), py::arg("gnss") = Gnss::NONE);
    module.def("deliverExtendedOutput", &deliverExtendedOutput);
    module.def("timeDeliveries", &timeDeliveries);

    py::class_<SignalSteps>(module, "SignalSteps")
        .def(py::init([](int limit, int signalAt, int signalNumber) {
            return SignalSteps{limit, signalAt, signalNumber};
        }))
        .def("run", &SignalSteps::run)
        .def_readonly("steps", &SignalSteps::steps);

    py::class_<GilProbe, std::shared_ptr<GilProbe>>(module, "GilProbe")
        .def(py::init([] { return binding::shareReleasingGil(std::make_unique<GilProbe>()); }));
    module.def("gilHeldAtProbeDestruction", [] { return gilHeldAtProbeDestruction; });
    module.def("probeDestructions", [] { return probeDestructions; });
}
