#ifndef VEXOLAN_TEST_DAI_PLUGIN_EMBEDDED_PYTHON_HPP
#define VEXOLAN_TEST_DAI_PLUGIN_EMBEDDED_PYTHON_HPP

// The device plugin drives the `depthai` package through Python: its tests run an
// embedded interpreter in which `depthai` is the recording fake of
// test/wrappers/oak/fake_depthai.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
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

// Lets a session's reader run until the fake device's queues are empty (bounded,
// so that a broken reader cannot hang the test). The caller holds the GIL.
inline void drain(const py::object &device) {
    for (int i = 0; i < 10000; ++i) {
        bool empty = true;
        for (auto item : py::dict(device.attr("outputQueues"))) {
            if (item.second.attr("pending")().cast<int>() > 0) empty = false;
        }
        if (empty) return;
        py::gil_scoped_release release;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the reader left messages in the device queues";
}

} // namespace test_support

#endif
