// Replay of a recorded session folder from Python. The calls that wait for the
// replay's threads release the GIL, since those threads take it for every callback.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "util/file_output.hpp"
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

// Lets one Python thread at a time replay lines or end the run, since the native
// replay reads its lines on one thread.
class LineTurn {
public:
    // Waits until no thread has the turn and takes it; the GIL must be released.
    void take() {
        std::unique_lock<std::mutex> lock(mutex);
        turnFree.wait(lock, [this] { return !taken; });
        taken = true;
    }

    // Takes the turn when no thread has it.
    bool tryTake() {
        std::lock_guard<std::mutex> lock(mutex);
        if (taken) return false;
        taken = true;
        return true;
    }

    void give() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken = false;
        }
        turnFree.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable turnFree;
    bool taken = false;
};

// Gives the turn back when the holder leaves, by return or exception.
class HeldTurn {
public:
    explicit HeldTurn(LineTurn &turn) : turn(turn) {}
    ~HeldTurn() { turn.give(); }
    HeldTurn(const HeldTurn &) = delete;
    HeldTurn &operator=(const HeldTurn &) = delete;

private:
    LineTurn &turn;
};

// The object behind Python's Replay. Without startReplay, the lines are read on
// the Python thread of runReplay, and no thread of the replay is left to end the
// run (process the queued lines, then destroy the engine, which writes the map,
// key frames and mesh): whoever stops such a run ends it too, on a Python thread
// and without the GIL, while the callbacks it waits for take the GIL.
class PythonReplay {
public:
    explicit PythonReplay(std::unique_ptr<Replay> replay) : replay(std::move(replay)) {}

    Replay &native() { return *replay; }

    void startReplay() {
        background.exchange(true);
        replay->startReplay();
    }

    // Replays lines until the data ends or close() is called. Ctrl-C ends the run
    // before KeyboardInterrupt reaches the caller, so that the map is written and
    // no callback runs after the exception, and a later call returns at once. The
    // SIGINTs that come within a second of the first are that same Ctrl-C.
    void runReplay() {
        {
            py::gil_scoped_release release;
            lines.take();
        }
        HeldTurn held(lines);
        runWithSignalChecks([this] { return replay->replayOneLine(); }, [this] { endInterruptedRun(); });
    }

    // The native close, then the end of a run that no thread of the replay will
    // end, so that the map, key frames and mesh are written when close returns. A
    // thread that replays lines (runReplay elsewhere) is waited for while it ends
    // the run, except from a callback, which that thread waits for in turn: there
    // the stop is only asked for. Called without the GIL.
    void close() {
        replay->close();
        // The replay thread ended the run, or ends it when the call came from a callback.
        if (background.load()) return;
        if (!insideCallback()) {
            lines.take();
        } else if (!lines.tryTake()) {
            return;
        }
        HeldTurn held(lines);
        endClosedRun();
    }

private:
    // After the native close no line is read: the queued ones are processed and
    // the engine is destroyed on this thread. A run that failed (a file it could
    // not write) prints its error and throws it; an ended run returns at once.
    void endClosedRun() {
        while (replay->replayOneLine()) {
        }
    }

    void endInterruptedRun() {
        // As in the main program, a save that waits for a reader (a FIFO) gives
        // up a few seconds after the Ctrl-C instead of holding the run; later
        // runs of this process wait as long as they need again.
        util::markStopRequest();
        try {
            replay->close();
            endClosedRun();
        } catch (...) {
            // The failed run has printed its error; the interrupt is what the caller gets.
        }
        util::clearStopRequest();
    }

    LineTurn lines;
    // startReplay was called: the replay thread reads the lines and ends the run.
    std::atomic<bool> background{false};
    // Destroyed first: its destructor ends a run still open, and callbacks may run meanwhile.
    std::unique_ptr<Replay> replay;
};

// Replays that Python still holds, so that interpreter exit can end them before
// their threads call into an interpreter that is going away: an engine left to
// the interpreter's own teardown may never be destroyed, and its map never written.
class LiveReplays {
public:
    void add(const std::shared_ptr<PythonReplay> &replay) {
        std::lock_guard<std::mutex> lock(mutex);
        // Entries of replays already destroyed go, so the list never outgrows the live ones.
        replays.erase(std::remove_if(replays.begin(), replays.end(),
                          [](const std::weak_ptr<PythonReplay> &entry) { return entry.expired(); }),
            replays.end());
        replays.push_back(replay);
    }

    // Closes and ends every live replay; called with the GIL held.
    void closeAll() {
        std::vector<std::shared_ptr<PythonReplay>> live;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const std::weak_ptr<PythonReplay> &entry : replays) {
                if (std::shared_ptr<PythonReplay> replay = entry.lock()) live.push_back(std::move(replay));
            }
            replays.clear();
        }
        py::gil_scoped_release release;
        for (const std::shared_ptr<PythonReplay> &replay : live) {
            try {
                replay->close();
            } catch (...) {
                // A run that failed has printed its error; the other replays still end.
            }
        }
        // A replay whose Python object is already gone is destroyed here, still without the GIL.
        live.clear();
    }

private:
    std::mutex mutex;
    std::vector<std::weak_ptr<PythonReplay>> replays;
};

LiveReplays &liveReplays() {
    // Never destroyed: the exit hook may run after static destruction has begun.
    static auto *replays = new LiveReplays();
    return *replays;
}

// How long a replay's build goes on between two runs of Python's signal handlers.
constexpr std::chrono::milliseconds BUILD_SIGNAL_CHECK_INTERVAL{20};

// The build of a native replay on a thread of its own, so that the caller's
// thread can let the GIL go and still run Python's signal handlers, which run
// on the main thread only, while the build probes videos and starts decoders
// for seconds. The build calls into no Python code: the callables it holds
// take the GIL themselves.
class ReplayBuild {
public:
    // The folder and builder must outlive the build.
    ReplayBuild(const std::string &folder, const vexolan::Vio::Builder &engine)
        : thread([this, &folder, &engine] { run(folder, engine); }) {}

    ~ReplayBuild() {
        // The build may take the GIL to copy a callable: it must not be held here.
        if (PyGILState_Check()) {
            py::gil_scoped_release release;
            join();
        } else {
            join();
        }
    }

    ReplayBuild(const ReplayBuild &) = delete;
    ReplayBuild &operator=(const ReplayBuild &) = delete;

    // Waits up to `interval`; whether the build has ended.
    bool waitFor(std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> lock(mutex);
        return ended.wait_for(lock, interval, [this] { return done; });
    }

    // Waits for the end of the build and destroys what it built, dropping what
    // it threw. Called without the GIL.
    void discard() {
        join();
        replay.reset();
        error = nullptr;
    }

    // Waits for the end of the build; the replay, or what the build threw.
    std::unique_ptr<Replay> take() {
        join();
        if (error) std::rethrow_exception(error);
        return std::move(replay);
    }

private:
    void run(const std::string &folder, const vexolan::Vio::Builder &engine) {
        try {
            replay = Replay::builder(folder, engine).build();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        ended.notify_all();
    }

    void join() {
        if (thread.joinable()) thread.join();
    }

    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::unique_ptr<Replay> replay;
    std::exception_ptr error;
    // Last: started once everything it sets exists.
    std::thread thread;
};

// Builds the replay without the GIL, running Python's signal handlers every
// little while. When one raises (Ctrl-C raises KeyboardInterrupt), the build
// is asked to stop as the program's start-up is: it ends before its next video
// probe or decoder start, or a check for ffmpeg or ffprobe that the request has
// outlasted for STOP_REQUEST_PATIENCE_SECONDS, and a replay built meanwhile is
// destroyed. The handler's exception then reaches the caller, and the request
// is taken back for later runs of the process.
std::unique_ptr<Replay> buildReplay(const std::string &folder, const vexolan::Vio::Builder &engine) {
    ReplayBuild build(folder, engine);
    runWithSignalChecks([&build] { return !build.waitFor(BUILD_SIGNAL_CHECK_INTERVAL); },
        [&build] {
            const bool marked = !util::stopRequested();
            util::markStopRequest();
            build.discard();
            if (marked) util::clearStopRequest();
        });
    try {
        return build.take();
    } catch (const util::RunStopped &) {
        // A request to stop (Ctrl-C of a replay on another thread) ended the
        // build: an interruption, as Python's own Ctrl-C reads.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

std::shared_ptr<PythonReplay> makeReplay(const std::string &folder, PythonMapperCallback mapperCallback,
    const py::dict &configuration) {
    // The engine settings of a replay are the configuration override lines alone.
    vexolan::Vio::Builder engine = vexolan::Vio::builder().setConfigurationYAML(configurationText(configuration));
    if (mapperCallback) engine.setMapperCallback(forwardMapperOutputs(std::move(mapperCallback)));
    std::unique_ptr<Replay> built = buildReplay(folder, engine);
    std::shared_ptr<PythonReplay> replay = shareReleasingGil(std::make_unique<PythonReplay>(std::move(built)));
    liveReplays().add(replay);
    return replay;
}

} // namespace

void registerReplay(py::module_ &module) {
    py::class_<PythonReplay, std::shared_ptr<PythonReplay>>(module, "Replay", "Replay previously recorded data")
        .def(py::init(&makeReplay), py::arg("folder"), py::kw_only(), py::arg("mapperCallback") = py::none(),
            py::arg("configuration") = py::dict(), "Build a replay from a given folder containing the dataset")
        .def(py::init(&makeReplay), py::arg("folder"), py::arg("mapperCallback"), py::kw_only(),
            py::arg("configuration") = py::dict(),
            "Build a replay from a given folder containing the dataset with a mapping callback")
        .def(
            "setPlaybackSpeed", [](PythonReplay &replay, double speed) { replay.native().setPlaybackSpeed(speed); },
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0.")
        .def("startReplay", &PythonReplay::startReplay,
            "Starts replaying the data in the background until close() is called or entire session has been "
            "played.")
        .def("runReplay", &PythonReplay::runReplay,
            "Starts replaying the data and blocks until close() is called or the entire session has played out")
        .def("close", &PythonReplay::close, py::call_guard<py::gil_scoped_release>(), "Closes replay.")
        // The setters let the GIL go: the engine's output thread holds the lock
        // they take while a callback of this replay waits for the GIL.
        .def(
            "setOutputCallback",
            [](PythonReplay &replay, PythonOutputCallback callback) {
                replay.native().setOutputCallback(forwardOutputs(std::move(callback)));
            },
            py::call_guard<py::gil_scoped_release>(), "Set a callback that's called for new output")
        .def(
            "setExtendedOutputCallback",
            [](PythonReplay &replay, PythonExtendedOutputCallback callback) {
                replay.native().setExtendedOutputCallback(forwardExtendedOutputs(std::move(callback)));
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
