// The OAK device from Python: the hooks a pipeline hands its session, the
// pipeline built into the caller's `depthai.Pipeline`, and the live session.
// DepthAI objects pass through as plain Python objects, unchecked either way.
// Callables are declared without argument names, so every argument is positional.

#include <memory>
#include <utility>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "vexolan/output.hpp"
#include "wrappers/oak/python/conversions.hpp"
#include "wrappers/oak/python/live_sessions.hpp"
#include "wrappers/oak/python/output_callbacks.hpp"
#include "wrappers/oak/python/registration.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/session.hpp"

namespace binding {

namespace py = pybind11;
using vexolan::daiPlugin::Configuration;
using vexolan::daiPlugin::Hooks;
using vexolan::daiPlugin::NodeHandle;
using vexolan::daiPlugin::Pipeline;
using vexolan::daiPlugin::Session;

namespace {

// The keywords are applied by Configuration.update on a Python view of a record
// on the stack, so they go through the same setters and fail the same way; the
// view neither copies nor owns the record and is gone before it is.
std::unique_ptr<Pipeline> makePipelineFromKwargs(py::object pipeline, const py::kwargs &kwargs) {
    Configuration configuration;
    {
        py::object view = py::cast(&configuration, py::return_value_policy::reference);
        view.attr("update")(**kwargs);
    }
    return std::make_unique<Pipeline>(Pipeline(std::move(pipeline), configuration));
}

// A node slot reads as its node once created, else None. Assigning stores the
// node and marks it created; the handle's port objects stay as they are.
void addNodeSlot(py::class_<Pipeline> &pipeline, const char *name, NodeHandle Pipeline::*slot, const char *doc = "") {
    pipeline.def_property(
        name,
        [slot](const Pipeline &self) -> py::object {
            const NodeHandle &handle = self.*slot;
            return handle.created ? handle.node : py::none();
        },
        [slot](Pipeline &self, py::object node) {
            NodeHandle &handle = self.*slot;
            handle.node = std::move(node);
            handle.created = true;
        },
        doc);
}

} // namespace

void registerHooks(py::module_ &module) {
    // No constructor: Python only sees the hooks of a pipeline. An empty slot holds
    // no object at all, so reading it raises TypeError; None is a value like any other.
    py::class_<Hooks, std::shared_ptr<Hooks>>(module, "Hooks", "DepthAI data hooks")
        .def_readwrite("imu", &Hooks::imu, "DepthAI IMU data")
        .def_readwrite("monoPrimary", &Hooks::monoPrimary, "DepthAI primary monocular camera images")
        .def_readwrite("monoSecondary", &Hooks::monoSecondary, "DepthAI secondary monocular camera images")
        .def_readwrite("depth", &Hooks::depth, "DepthAI depth images")
        .def_readwrite("color", &Hooks::color, "DepthAI color images")
        .def_readwrite("trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");
}

void registerPipeline(py::module_ &module) {
    py::class_<Pipeline> pipeline(module, "Pipeline",
        "Vexolan pipeline for Depth AI API. It is recommended to build this using the constructors provided, but it "
        "is also possible to replace or configure all parts manually. The class properties correspond to Depth AI "
        "objects created by the Vexolan SDK and it is possbile to share them, e.g., by creating new output links "
        "from them, but modifying their settings (e.g., changing camera FPS), might affect VIO performance.");
    // Tried in this order: a DepthAI pipeline alone takes the first overload, not the keyword one.
    pipeline
        .def(py::init([](py::object daiPipeline) { return std::make_unique<Pipeline>(std::move(daiPipeline)); }))
        .def(py::init([](py::object daiPipeline, const Configuration &configuration) {
            return std::make_unique<Pipeline>(std::move(daiPipeline), configuration);
        }),
            "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`")
        .def(py::init([](py::object daiPipeline, const Configuration &configuration,
                          PythonMapperCallback onMapperOutput) {
            // None gives an empty callback, which is no callback at all.
            return std::make_unique<Pipeline>(
                std::move(daiPipeline), configuration, forwardMapperOutputs(std::move(onMapperOutput)));
        }),
            "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a mapper callback "
            "function")
        .def(py::init(&makePipelineFromKwargs),
            "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)");

    pipeline
        .def(
            "startSession",
            [](Pipeline &self, py::object device) { return holdSession(self.startSession(std::move(device))); },
            "Start a VIO session. The argument must be a ``depthai.Device``")
        // A view of the pipeline's own record that keeps the pipeline alive.
        .def_property_readonly(
            "hooks", [](Pipeline &self) -> Hooks & { return self.hooks; },
            "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth frames")
        // Read as a new nested list; assigning takes exactly four rows of four.
        .def_readwrite("imuToCameraLeft", &Pipeline::imuToCameraLeft, "IMU to left camera extrinsic matrix")
        .def_readwrite("vexolanConfigurationYAML", &Pipeline::vexolanConfigurationYAML,
            "SDK internal override parameters (do not touch)");

    addNodeSlot(pipeline, "imu", &Pipeline::imu, "DepthAI IMU node");
    addNodeSlot(pipeline, "monoLeft", &Pipeline::monoLeft, "DepthAI left monocular camera node");
    addNodeSlot(pipeline, "monoRight", &Pipeline::monoRight, "DepthAI right monocular camera node");
    addNodeSlot(pipeline, "monoPrimary", &Pipeline::monoPrimary, "DepthAI primary monocular camera node");
    addNodeSlot(pipeline, "monoSecondary", &Pipeline::monoSecondary, "DepthAI secondary monocular camera node");
    addNodeSlot(pipeline, "color", &Pipeline::color,
        "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see :class:`.Configuration`).");
    addNodeSlot(pipeline, "stereo", &Pipeline::stereo, "DepthAI stereo depth node");
    addNodeSlot(pipeline, "featureTracker", &Pipeline::featureTracker, "DepthAI feature tracker node");
    addNodeSlot(pipeline, "xoutImu", &Pipeline::xoutImu);
    addNodeSlot(pipeline, "xoutLeft", &Pipeline::xoutLeft);
    addNodeSlot(pipeline, "xoutRight", &Pipeline::xoutRight);
    addNodeSlot(pipeline, "xoutFeatures", &Pipeline::xoutFeatures);
    addNodeSlot(pipeline, "xoutDepth", &Pipeline::xoutDepth);
}

void registerSession(py::module_ &module) {
    // Every call goes through the session interface; the waits and close release
    // the GIL inside the session itself.
    py::class_<Session, SessionHolder>(
        module, "Session", "VIO session. Should be created via :func:`vexolan.depthai.Pipeline.startSession`")
        .def("hasOutput", &Session::hasOutput, "Check if there is new output available")
        .def(
            "work",
            [](Session &self) {
                self.work();
                return false;
            },
            "DEPRECATED")
        .def(
            "getOutput", [](Session &self) { return shareWithPython(self.getOutput()); },
            "Removes the first unread output from an internal queue and returns it")
        .def(
            "waitForOutput", [](Session &self) { return shareWithPython(self.waitForOutput()); },
            "Waits until there is new output available and returns it")
        .def("addTrigger", &Session::addTrigger,
            "Add an external trigger input. Causes additional output corresponding to a certain timestamp to be "
            "generated. ")
        .def("addAbsolutePose", &Session::addAbsolutePose,
            "Add external pose information.VIO will correct its estimates to match the pose.")
        .def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)")
        .def("getRgbCameraPose", &Session::getRgbCameraPose,
            "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain :class:`.VioOutput`. ")
        .def("close", &Session::close,
            "Close VIO session and free resources. Also consider using the ``with`` statement")
        .def("__enter__", [](py::object self) { return self; })
        // Returns None, so an exception raised in the with block goes on.
        .def("__exit__", [](Session &self, py::object, py::object, py::object) { self.close(); });
}

} // namespace binding
