// A test-only extension module: hands the Python tests native objects that scripts
// otherwise only receive from a running engine, and drives the binding helpers from
// native threads. Never installed.

#include <Python.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#include <signal.h>
#include <unistd.h>

#include <opencv2/core/mat.hpp>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "api/output_assembly.hpp"
#include "api/output_camera_pose.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/public_clouds.hpp"
#include "slam/public_frames.hpp"
#include "test/api/record_fixtures.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"
#include "vexolan/camera.hpp"
#include "vexolan/frame.hpp"
#include "vexolan/mapping.hpp"
#include "wrappers/oak/python/configuration_text.hpp"
#include "wrappers/oak/python/gil.hpp"
#include "wrappers/oak/python/output_callbacks.hpp"
#include "wrappers/oak/python/version_check.hpp"

namespace py = pybind11;
using vexolan::ColorFormat;
namespace mapping = vexolan::mapping;
using Row3f = std::array<float, 3>;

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

    bool step() {
        if (steps >= limit) return false;
        ++steps;
        if (steps == signalAt) std::raise(signalNumber);
        return true;
    }

    void run() {
        binding::runWithSignalChecks([this] { return step(); });
    }

    // As run, but an interrupt ends the run, in `endingSeconds`; the process gets
    // the signal once more `secondSignalSeconds` after the ending begins, and the
    // call returns once it got it.
    void runEndingWithSecondSignal(double endingSeconds, double secondSignalSeconds) {
        std::thread second;
        const auto joinSecond = [&second] {
            if (!second.joinable()) return;
            py::gil_scoped_release release;
            second.join();
        };
        try {
            binding::runWithSignalChecks([this] { return step(); },
                [&] {
                    second = std::thread([this, secondSignalSeconds] {
                        std::this_thread::sleep_for(std::chrono::duration<double>(secondSignalSeconds));
                        kill(getpid(), signalNumber);
                    });
                    std::this_thread::sleep_for(std::chrono::duration<double>(endingSeconds));
                });
        } catch (...) {
            joinSecond();
            throw;
        }
        joinSecond();
    }
};

// The process's SIGINT handler as a number: its address, or SIG_DFL or SIG_IGN.
std::uintptr_t sigintAction() {
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) != 0) return reinterpret_cast<std::uintptr_t>(current.sa_sigaction);
    return reinterpret_cast<std::uintptr_t>(current.sa_handler);
}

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

// A point cloud over the engine's own cloud type: the positions, and normals and
// colours when given (grey values, one byte a point, or red, green, blue rows).
std::shared_ptr<mapping::PointCloud> makePointCloud(const std::vector<Row3f> &positions,
    const std::vector<Row3f> &normals, const std::vector<int> &grey,
    const std::vector<std::array<std::uint8_t, 3>> &rgb) {
    auto cloud = std::make_shared<util::PointCloud>();
    for (const Row3f &p : positions) cloud->positions.emplace_back(p[0], p[1], p[2]);
    for (const Row3f &n : normals) cloud->normals.emplace_back(n[0], n[1], n[2]);
    for (int value : grey) cloud->colors.addGray(value);
    for (const auto &c : rgb) cloud->colors.addRgb(c[0], c[1], c[2]);
    return std::make_shared<slam::PointCloudWrapper>(cloud);
}

// A cloud of `count` points, point i at (i, 2i, 3i) with grey colour i mod 256;
// for timing large copies.
std::shared_ptr<mapping::PointCloud> makeLargePointCloud(std::size_t count) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float x = static_cast<float>(i);
        cloud->positions.emplace_back(x, 2 * x, 3 * x);
        cloud->colors.addGray(static_cast<int>(i % 256));
    }
    return std::make_shared<slam::PointCloudWrapper>(cloud);
}

// A mesh over the engine's own mesh type; face normals index the normals.
std::shared_ptr<mapping::Mesh> makeMesh(const std::vector<Row3f> &positions,
    const std::vector<std::array<std::uint32_t, 3>> &faces, const std::vector<Row3f> &normals,
    const std::vector<std::array<std::uint32_t, 3>> &faceNormals) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    for (const Row3f &p : positions) mesh->positions.emplace_back(p[0], p[1], p[2]);
    for (const Row3f &n : normals) mesh->normals.emplace_back(n[0], n[1], n[2]);
    mesh->faces = faces;
    mesh->faceNormals = faceNormals;
    return std::make_shared<slam::MeshWrapper>(mesh);
}

// A frame set of the two-camera rig: a primary frame with a grey 640x480 image
// (see makeBitmap) and a secondary one without image; no depth.
std::shared_ptr<mapping::FrameSet> makeFrameSet() {
    auto frameSet = std::make_shared<slam::FrameSetWrapper>(std::make_shared<slam::MappingCaches>());
    for (int index = 0; index < 2; ++index) {
        auto frame = std::make_shared<mapping::Frame>();
        frame->cameraPose = twoCameraOutputPose(index);
        if (index == 0) frame->image = makeBitmap(640, 480, ColorFormat::GRAY, 0);
        (index == 0 ? frameSet->primaryFrame : frameSet->secondaryFrame) = frame;
    }
    return frameSet;
}

// A mapper output whose map holds `keyFrames` key frames with ids 0, 2, 4, ...,
// all sharing one frame set and one three-point cloud; every id is updated.
std::shared_ptr<mapping::MapperOutput> makeMapperOutput(int keyFrames, bool finalMap) {
    std::shared_ptr<mapping::FrameSet> frameSet = makeFrameSet();
    std::shared_ptr<mapping::PointCloud> cloud =
        makePointCloud({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {}, {}, {});
    auto map = std::make_shared<mapping::Map>();
    auto output = std::make_shared<mapping::MapperOutput>();
    for (int i = 0; i < keyFrames; ++i) {
        auto keyFrame = std::make_shared<mapping::KeyFrame>();
        keyFrame->id = 2 * i;
        keyFrame->frameSet = frameSet;
        keyFrame->pointCloud = cloud;
        map->keyFrames.emplace(keyFrame->id, keyFrame);
        output->updatedKeyFrames.push_back(keyFrame->id);
    }
    output->map = map;
    output->finalMap = finalMap;
    return output;
}

// Delivers `count` mapper outputs of makeMapperOutput (the last one final) to the
// callable on a native thread, as the engine's mapper output thread does.
void deliverMapperOutputs(binding::PythonMapperCallback callback, int count) {
    const binding::MapperCallback forward = binding::forwardMapperOutputs(std::move(callback));
    std::vector<std::shared_ptr<const mapping::MapperOutput>> outputs;
    for (int i = 0; i < count; ++i) outputs.push_back(makeMapperOutput(i + 1, i + 1 == count));
    runOnNativeThread([&] {
        for (const auto &output : outputs) {
            if (forward) forward(output);
        }
    });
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

    module.def("makePointCloud", &makePointCloud, py::arg("positions"), py::arg("normals") = std::vector<Row3f>(),
        py::arg("grey") = std::vector<int>(), py::arg("rgb") = std::vector<std::array<std::uint8_t, 3>>());
    module.def("makeLargePointCloud", &makeLargePointCloud);
    module.def("makeMesh", &makeMesh, py::arg("positions"), py::arg("faces"),
        py::arg("normals") = std::vector<Row3f>(), py::arg("faceNormals") = std::vector<std::array<std::uint32_t, 3>>());
    module.def("makeFrameSet", &makeFrameSet);
    module.def("makeMapperOutput", &makeMapperOutput, py::arg("keyFrames"), py::arg("finalMap") = false);
    module.def("deliverMapperOutputs", &deliverMapperOutputs);

    py::class_<SignalSteps>(module, "SignalSteps")
        .def(py::init([](int limit, int signalAt, int signalNumber) {
            return SignalSteps{limit, signalAt, signalNumber};
        }))
        .def("run", &SignalSteps::run)
        .def("runEndingWithSecondSignal", &SignalSteps::runEndingWithSecondSignal)
        .def_readonly("steps", &SignalSteps::steps);

    module.def("sigintAction", &sigintAction);

    py::class_<GilProbe, std::shared_ptr<GilProbe>>(module, "GilProbe")
        .def(py::init([] { return binding::shareReleasingGil(std::make_unique<GilProbe>()); }));
    module.def("gilHeldAtProbeDestruction", [] { return gilHeldAtProbeDestruction; });
    module.def("probeDestructions", [] { return probeDestructions; });
}
