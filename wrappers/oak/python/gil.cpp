#include "wrappers/oak/python/gil.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <signal.h>

namespace binding {

namespace {

// How many Python callbacks the thread is running; more than one when a callback calls another.
thread_local int callbackDepth = 0;

// Ctrl-C is one request however many SIGINTs carry it, as for the main program:
// a terminal and a script that passes the request on both send one.
constexpr long long sameRequestNanoseconds = 1000000000LL;

// Never 0, which stands for "no SIGINT yet". Async-signal-safe.
long long monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::max(1LL, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

// When the run's first SIGINT came, or, when a handler stopped the run before
// any SIGINT reached the gate, when it stopped; 0 before either.
std::atomic<long long> firstInterrupt{0};
// The SIGINT action (Python's) that InterruptGate stands in front of.
struct sigaction passedOn {};

// Passes a SIGINT on, unless it came within a second of the run's first one.
void onInterrupt(int number, siginfo_t *info, void *context) {
    const int savedErrno = errno;
    const long long now = monotonicNanoseconds();
    long long first = 0;
    const bool sameRequest =
        !firstInterrupt.compare_exchange_strong(first, now) && now - first < sameRequestNanoseconds;
    errno = savedErrno;
    if (sameRequest) return;
    if ((passedOn.sa_flags & SA_SIGINFO) != 0) {
        passedOn.sa_sigaction(number, info, context);
    } else {
        passedOn.sa_handler(number);
    }
}

bool gateInstalled() {
    struct sigaction current {};
    return sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
           current.sa_sigaction == onInterrupt;
}

// For the lifetime of a run that an interrupt ends, puts onInterrupt in front of
// Python's SIGINT handler. Python only trips a flag when a signal arrives and runs
// the handler, which raises KeyboardInterrupt, the next time the main thread runs
// Python code: a second Ctrl-C that reached it while the run ends would raise a
// second KeyboardInterrupt inside the caller's handler of the first. Only on the
// main thread, where Python runs its handlers, and only in front of a handler: a
// SIGINT that is ignored or kills stays so. A handler that Python code changes
// meanwhile (signal.signal in a handler) replaces the gate and is kept.
class InterruptGate {
public:
    // Called with the GIL held.
    InterruptGate() {
        py::module_ threading = py::module_::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        struct sigaction previous {};
        if (sigaction(SIGINT, nullptr, &previous) != 0) return;
        const bool handled = (previous.sa_flags & SA_SIGINFO) != 0 ||
                             (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL);
        if (!handled) return;
        // A run started from a handler while another run ends keeps the outer gate.
        if (gateInstalled()) return;
        passedOn = previous;
        firstInterrupt.store(0);
        struct sigaction gate = previous;
        gate.sa_sigaction = onInterrupt;
        gate.sa_flags = (previous.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
        installed = sigaction(SIGINT, &gate, nullptr) == 0;
    }

    ~InterruptGate() {
        if (installed && gateInstalled()) sigaction(SIGINT, &passedOn, nullptr);
    }

    InterruptGate(const InterruptGate &) = delete;
    InterruptGate &operator=(const InterruptGate &) = delete;

    // The run stops on a handler's exception. When no SIGINT reached the gate
    // (Python took the Ctrl-C just before the run, or another signal's handler
    // raised), the second of the request starts now.
    void noteStop() {
        long long none = 0;
        firstInterrupt.compare_exchange_strong(none, monotonicNanoseconds());
    }

    // Waits, without the GIL, until a second has passed since the first Ctrl-C:
    // once the gate is gone, a SIGINT of the same request would reach Python.
    void waitOutRequest() {
        const long long first = firstInterrupt.load();
        if (!installed || first == 0 || !gateInstalled()) return;
        const long long end = first + sameRequestNanoseconds;
        const timespec deadline{static_cast<time_t>(end / 1000000000LL), static_cast<long>(end % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
    }

private:
    bool installed = false;
};

} // namespace

CallbackScope::CallbackScope() { ++callbackDepth; }

CallbackScope::~CallbackScope() { --callbackDepth; }

bool insideCallback() { return callbackDepth > 0; }

void reportCallbackError(py::error_already_set &error, const char *where) {
    py::gil_scoped_acquire acquire;
    error.discard_as_unraisable(where);
}

void runWithSignalChecks(const std::function<bool()> &step, const std::function<void()> &finish) {
    std::optional<InterruptGate> gate;
    if (finish) gate.emplace();
    std::optional<py::error_already_set> interrupt;
    {
        py::gil_scoped_release release;
        while (step()) {
            py::gil_scoped_acquire acquire;
            if (PyErr_CheckSignals() != 0) {
                interrupt.emplace();
                break;
            }
        }
        if (interrupt && finish) {
            gate->noteStop();
            finish();
            gate->waitOutRequest();
        }
    }
    if (interrupt) throw *interrupt;
}

} // namespace binding
