#ifndef VEXOLAN_DAI_PLUGIN_NODE_HANDLE_HPP
#define VEXOLAN_DAI_PLUGIN_NODE_HANDLE_HPP

// Handles of the nodes a pipeline creates in the caller's `depthai.Pipeline`: the
// node's Python object and the objects of the ports the graph uses. Copying a
// handle shares its Python objects.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace vexolan::daiPlugin {

// One port of a node; `set` once it was fetched.
struct NodePort {
    pybind11::object port;
    bool set = false;
};

// A Script node's "inputs" or "outputs": ports by name, each fetched once.
struct ScriptIo {
    pybind11::object io;
    bool set = false;
    std::map<std::string, pybind11::object> ports;

    // The port of that name, fetched from the io object (item access) on first use.
    pybind11::object operator[](const std::string &name);
};

// What a node kind holds: its configuration object's attribute ("initialConfig",
// "initialControl" or none) and the ports the graph uses, in fetching order.
struct NodeKind {
    const char *configurationName;
    std::vector<const char *> portNames;
    bool script;
};

extern const NodeKind imuKind, monoCameraKind, colorCameraKind, imageManipKind, stereoDepthKind, featureTrackerKind,
    scriptKind, xlinkOutKind, xlinkInKind;

// A node of the device graph. `created` is false, and every object empty, until
// `create` stores a node.
struct NodeHandle {
    bool created = false;
    pybind11::object node;
    // "initialConfig" or "initialControl" where the kind has one.
    pybind11::object configuration;
    std::vector<std::pair<std::string, NodePort>> ports;
    // Script nodes only.
    ScriptIo inputs;
    ScriptIo outputs;

    // Stores the node the factory returned and fetches its configuration object and
    // ports in the kind's order.
    static NodeHandle create(pybind11::object node, const NodeKind &kind);

    // A fetched port; throws std::logic_error for a port the kind does not fetch.
    pybind11::object port(const std::string &name) const;
};

using ImuNode = NodeHandle;
using MonoCameraNode = NodeHandle;
using ColorCameraNode = NodeHandle;
using ImageManipNode = NodeHandle;
using StereoDepthNode = NodeHandle;
using FeatureTrackerNode = NodeHandle;
using ScriptNode = NodeHandle;
using XLinkNode = NodeHandle;

} // namespace vexolan::daiPlugin

#endif
