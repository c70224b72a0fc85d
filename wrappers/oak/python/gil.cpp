#include "wrappers/oak/python/gil.hpp"

namespace binding {

void reportCallbackError(py::error_already_set &error, const char *where) {
    py::gil_scoped_acquire acquire;
    error.discard_as_unraisable(where);
}

void runWithSignalChecks(const std::function<bool()> &step) {
    bool interrupted = false;
    {
        py::gil_scoped_release release;
        while (step()) {
            py::gil_scoped_acquire acquire;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                break;
            }
        }
    }
    // The handler's exception is still set on this thread; hand it to the caller.
    if (interrupted) throw py::error_already_set();
}

} // namespace binding
