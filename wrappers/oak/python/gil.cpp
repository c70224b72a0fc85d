#include "wrappers/oak/python/gil.hpp"

#include <optional>

namespace binding {

namespace {

// How many Python callbacks the thread is running; more than one when a callback calls another.
thread_local int callbackDepth = 0;

} // namespace

CallbackScope::CallbackScope() { ++callbackDepth; }

CallbackScope::~CallbackScope() { --callbackDepth; }

bool insideCallback() { return callbackDepth > 0; }

void reportCallbackError(py::error_already_set &error, const char *where) {
    py::gil_scoped_acquire acquire;
    error.discard_as_unraisable(where);
}

void runWithSignalChecks(const std::function<bool()> &step, const std::function<void()> &finish) {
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
        if (interrupt && finish) finish();
    }
    if (interrupt) throw *interrupt;
}

} // namespace binding
