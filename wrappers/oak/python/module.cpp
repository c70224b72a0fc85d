// The entry point of the extension module `vexolan`: the interpreter check, the
// module object (no docstring, no functions) and the module body.

#include <Python.h>

#include <exception>
#include <string>

#include <pybind11/pybind11.h>

#include "wrappers/oak/python/registration.hpp"
#include "wrappers/oak/python/version_check.hpp"

namespace {

// Filled by create_extension_module; single-phase initialisation keeps global state.
PyModuleDef moduleDefinition;

} // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_vexolan() {
    // The C API differs between minor versions: a module built for another one
    // must refuse to load rather than crash later.
    const std::string mismatch = binding::interpreterVersionMismatch(binding::compiledPythonVersion(), Py_GetVersion());
    if (!mismatch.empty()) {
        PyErr_SetString(PyExc_ImportError, mismatch.c_str());
        return nullptr;
    }
    PYBIND11_ENSURE_INTERNALS_READY
    auto module = pybind11::module_::create_extension_module("vexolan", nullptr, &moduleDefinition);
    try {
        binding::registerModule(module);
        return module.ptr();
    } catch (pybind11::error_already_set &error) {
        pybind11::raise_from(error, PyExc_ImportError, "initialization failed");
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    // create_extension_module keeps the creation's reference for the caller; drop
    // it so the partly filled module goes with the local handle.
    Py_DECREF(module.ptr());
    return nullptr;
}
