#include "wrappers/oak/python/gil.hpp"

#include <optional>

namespace binding {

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
