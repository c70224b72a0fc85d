/*
 * Resolves the attributes of DepthAI nodes through the tables below and keeps the results, so
 * later graph code works on stored objects. `create` fetches the ports its kind lists, while
 * Script ports have no table and are fetched by `ScriptIo` when first indexed. `port` searches
 * what `create` stored and never asks Python again.
 */
#include "wrappers/oak/src/node_handle.hpp"

#include <stdexcept>

namespace vexolan::daiPlugin {

namespace py = pybind11;

const NodeKind imuKind{nullptr, {"out"}, false};
const NodeKind monoCameraKind{nullptr, {"out", "inputControl"}, false};
const NodeKind colorCameraKind{"initialControl", {"isp", "video", "preview", "inputControl"}, false};
const NodeKind imageManipKind{"initialConfig", {"inputImage", "out"}, false};
const NodeKind stereoDepthKind{
    "initialConfig", {"left", "right", "syncedLeft", "syncedRight", "depth", "rectifiedLeft", "rectifiedRight"}, false};
const NodeKind featureTrackerKind{nullptr, {"inputImage", "passthroughInputImage", "outputFeatures"}, false};
const NodeKind scriptKind{nullptr, {}, true};
const NodeKind xlinkOutKind{nullptr, {"input"}, false};
const NodeKind xlinkInKind{nullptr, {"out"}, false};

py::object ScriptIo::operator[](const std::string &name) {
    auto found = ports.find(name);
    // The item access runs before the insertion, so a Python error leaves no empty entry and the
    // next call tries again.
    if (found == ports.end()) found = ports.emplace(name, io[py::str(name)]).first;
    return found->second;
}

NodeHandle NodeHandle::create(py::object node, const NodeKind &kind) {
    NodeHandle handle;
    handle.node = std::move(node);
    handle.created = true;
    if (kind.configurationName) handle.configuration = handle.node.attr(kind.configurationName);
    for (const char *name : kind.portNames) handle.ports.emplace_back(name, NodePort{handle.node.attr(name), true});
    // The script kind lists no ports, so `port` throws for Script nodes; callers index `inputs`
    // and `outputs` instead.
    if (kind.script) {
        handle.inputs.io = handle.node.attr("inputs");
        handle.inputs.set = true;
        handle.outputs.io = handle.node.attr("outputs");
        handle.outputs.set = true;
    }
    return handle;
}

py::object NodeHandle::port(const std::string &name) const {
    for (const auto &[portName, port] : ports) {
        if (portName == name && port.set) return port.port;
    }
    throw std::logic_error("device node has no port " + name);
}

} // namespace vexolan::daiPlugin
