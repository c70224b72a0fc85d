// Replay of a recorded session folder from Python. The calls that wait for the
// replay's threads release the GIL, since those threads take it for every callback.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "vexolan/replay.hpp"
#include "vexolan/vio.hpp"
#include "wrappers/oak/python/configuration_text.hpp"
#include "wrappers/oak/python/gil.hpp"
#include "wrappers/oak/python/live_sessions.hpp"
#include "wrappers/oak/python/output_callbacks.hpp"
#include "wrappers/oak/python/registration.hpp"

namespace binding {

namespace py = pybind11;
using vexolan::Replay;

namespace {

// Replays that Python still holds, so that interpreter exit can stop them
// before their threads call into an interpreter that is going away.
class LiveReplays {
public:
    void add(const std::shared_ptr<Replay> &replay) {
        std::lock_guard<std::mutex> lock(mutex);
        // Entries of replays already destroyed go, so the list never outgrows the live ones.
        replays.erase(std::remove_if(replays.begin(), replays.end(),
                          [](const std::weak_ptr<Replay> &entry) { return entry.expired(); }),
            replays.end());
        replays.push_back(replay);
    }

    // Closes every live replay; called with the GIL held.
    void closeAll() {
        std::vector<std::shared_ptr<Replay>> live;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const std::weak_ptr<Replay> &entry : replays) {
                if (std::shared_ptr<Replay> replay = entry.lock()) live.push_back(std::move(replay));
            }
            replays.clear();
        }
        py::gil_scoped_release release;
        for (const std::shared_ptr<Replay> &replay : live) replay->close();
        // A replay whose Python object is already gone is destroyed here, still without the GIL.
        live.clear();
    }

private:
    std::mutex mutex;
    std::vector<std::weak_ptr<Replay>> replays;
};

LiveReplays &liveReplays() {
    // Never destroyed: the exit hook may run after static destruction has begun.
    static auto *replays = new LiveReplays();
    return *replays;
}

std::shared_ptr<Replay> makeReplay(const std::string &folder, PythonMapperCallback mapperCallback,
    const py::dict &configuration) {
    // The engine settings of a replay are the configuration override lines alone.
    vexolan::Vio::Builder engine = vexolan::Vio::builder().setConfigurationYAML(configurationText(configuration));
    if (mapperCallback) engine.setMapperCallback(forwardMapperOutputs(std::move(mapperCallback)));
    std::shared_ptr<Replay> replay = shareReleasingGil(Replay::builder(folder, engine).build());
    liveReplays().add(replay);
    return replay;
}

} // namespace

void registerReplay(py::module_ &module) {
    py::class_<Replay, std::shared_ptr<Replay>>(module, "Replay", "Replay previously recorded data")
        .def(py::init(&makeReplay), py::arg("folder"), py::kw_only(), py::arg("mapperCallback") = py::none(),
            py::arg("configuration") = py::dict(), "Build a replay from a given folder containing the dataset")
        .def(py::init(&makeReplay), py::arg("folder"), py::arg("mapperCallback"), py::kw_only(),
            py::arg("configuration") = py::dict(),
            "Build a replay from a given folder containing the dataset with a mapping callback")
        .def("setPlaybackSpeed", &Replay::setPlaybackSpeed,
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0.")
        .def("startReplay", &Replay::startReplay,
            "Starts replaying the data in the background until close() is called or entire session has been "
            "played.")
        .def(
            "runReplay", [](Replay &replay) { runWithSignalChecks([&replay] { return replay.replayOneLine(); }); },
            "Starts replaying the data and blocks until close() is called or the entire session has played out")
        .def("close", &Replay::close, py::call_guard<py::gil_scoped_release>(), "Closes replay.")
        // The setters let the GIL go: the engine's output thread holds the lock
        // they take while a callback of this replay waits for the GIL.
        .def(
            "setOutputCallback",
            [](Replay &replay, PythonOutputCallback callback) {
                replay.setOutputCallback(forwardOutputs(std::move(callback)));
            },
            py::call_guard<py::gil_scoped_release>(), "Set a callback that's called for new output")
        .def(
            "setExtendedOutputCallback",
            [](Replay &replay, PythonExtendedOutputCallback callback) {
                replay.setExtendedOutputCallback(forwardExtendedOutputs(std::move(callback)));
            },
            py::call_guard<py::gil_scoped_release>(), "Set a callback that's called for new output");

    // Device sessions are registered later but closed by the same hook: both run
    // threads that must not call into an interpreter that is going away.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        liveReplays().closeAll();
        closeLiveSessions();
    }));
}

} // namespace binding
