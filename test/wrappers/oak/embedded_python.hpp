#ifndef VEXOLAN_TEST_DAI_PLUGIN_EMBEDDED_PYTHON_HPP
#define VEXOLAN_TEST_DAI_PLUGIN_EMBEDDED_PYTHON_HPP

// The device plugin drives the `depthai` package through Python: its tests run an
// embedded interpreter in which `depthai` is the recording fake of
// test/wrappers/oak/fake_depthai.

#include <pybind11/embed.h>

namespace test_support {

namespace py = pybind11;

// Starts the interpreter once per test program (it is never finalised: Python
// objects held by static test data must not outlive it) and puts the fake package
// first on the module path. The calling thread holds the GIL afterwards.
inline void startPythonWithFakeDepthai() {
    static py::scoped_interpreter *interpreter = nullptr;
    if (interpreter) return;
    interpreter = new py::scoped_interpreter();
    py::module_::import("sys").attr("dont_write_bytecode") = true;
    py::module_::import("sys").attr("path").attr("insert")(0, VEXOLAN_FAKE_DEPTHAI_PATH);
}

// The fake `depthai` module.
inline py::module_ depthai() { return py::module_::import("depthai"); }

} // namespace test_support

#endif
