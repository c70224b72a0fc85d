#ifndef VEXOLAN_PYTHON_GIL_HPP
#define VEXOLAN_PYTHON_GIL_HPP

// How the bindings hold and let go of the GIL. Python code holds it; calls that
// wait for engine threads release it, and every Python callback takes it per call,
// so a wait that kept it would deadlock against the callback it waits for.

#include <functional>
#include <memory>

#include <pybind11/pybind11.h>

namespace binding {

namespace py = pybind11;

// Prints a Python exception that escaped a callback, with its traceback, through
// the interpreter's unraisable-exception hook ("Exception ignored in: <where>").
// Takes the GIL itself.
void reportCallbackError(py::error_already_set &error, const char *where);

// Marks the calling thread, for the scope's lifetime, as one that runs a Python
// callback for an engine thread.
class CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
};

// Whether the calling thread runs a Python callback: a call made from there must
// not wait for the engine's threads, which wait for the callback to return.
bool insideCallback();

// Wraps a callback converted from a Python callable (pybind11/functional.h takes
// the GIL for each call and for each copy or destruction) so that a Python
// exception raised in it is reported and the engine thread that called it goes on
// with its next output. An empty callback (None) stays empty, for callers that
// read None as "no callback".
template <class... Args>
std::function<void(Args...)> guardCallback(std::function<void(Args...)> callback, const char *where) {
    if (!callback) return {};
    return [callback = std::move(callback), where](Args... args) {
        CallbackScope scope;
        try {
            callback(args...);
        } catch (py::error_already_set &error) {
            reportCallbackError(error, where);
        }
    };
}

// Deletes the object, with the GIL released when the calling thread holds it:
// Python drops its last reference with the GIL held, and a destructor that joins
// engine threads must let their callbacks take the GIL meanwhile.
template <class T>
void deleteReleasingGil(T *object) {
    if (PyGILState_Check()) {
        py::gil_scoped_release release;
        delete object;
    } else {
        delete object;
    }
}

// Shares a native object with Python under a deleter that releases the GIL.
template <class T>
std::shared_ptr<T> shareReleasingGil(std::unique_ptr<T> object) {
    return std::shared_ptr<T>(object.release(), [](T *pointer) { deleteReleasingGil(pointer); });
}

// Calls step with the GIL released until it returns false. Between two steps it
// takes the GIL and runs pending signal handlers; when one raises (Ctrl-C raises
// KeyboardInterrupt) the loop stops, `finish` (when given) runs, still with the GIL
// released so that callbacks can take it meanwhile, and then the handler's
// exception reaches the caller. Without `finish` a later call goes on with the
// next step. The exception is taken from the interpreter while the GIL is held,
// so nothing that runs during `finish` can clear or replace it; an exception that
// `finish` throws does replace it.
// With `finish`, on the main thread, Ctrl-C is one request however many SIGINTs
// carry it: one that comes within a second of the first of the call never reaches
// Python, and the exception reaches the caller no sooner than a second after that
// first one, so that none can raise a second KeyboardInterrupt in the caller's
// handler of the first. A later SIGINT reaches Python as any other.
void runWithSignalChecks(const std::function<bool()> &step, const std::function<void()> &finish = {});

} // namespace binding

#endif
