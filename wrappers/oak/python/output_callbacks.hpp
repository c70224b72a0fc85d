#ifndef VEXOLAN_PYTHON_OUTPUT_CALLBACKS_HPP
#define VEXOLAN_PYTHON_OUTPUT_CALLBACKS_HPP

// Output callbacks from Python callables. Python classes hold non-const objects
// (pybind11 holders), the engine hands out const ones; Python never changes them.

#include <functional>
#include <memory>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "vexolan/frame.hpp"
#include "vexolan/mapping.hpp"
#include "vexolan/output.hpp"
#include "vexolan/replay.hpp"

namespace binding {

// A Python callable taking one VioOutput, as pybind11 converts it: each call and
// each copy or destruction takes the GIL. None gives an empty function.
using PythonOutputCallback = std::function<void(std::shared_ptr<vexolan::VioOutput>)>;
// A Python callable taking a VioOutput and a list of Frame.
using PythonExtendedOutputCallback =
    std::function<void(std::shared_ptr<vexolan::VioOutput>, std::vector<std::shared_ptr<vexolan::Frame>>)>;

// A Python callable taking one mapping MapperOutput.
using PythonMapperCallback = std::function<void(std::shared_ptr<vexolan::mapping::MapperOutput>)>;
// The native mapper callback type.
using MapperCallback = std::function<void(std::shared_ptr<const vexolan::mapping::MapperOutput>)>;

// The native callback that hands each output to the callable as an unpooled copy
// (a script may keep outputs as long as it likes), made on the engine's thread
// before the GIL is taken. A Python exception raised by the callable is printed
// with its traceback and the next output is delivered as usual. An empty
// callable gives an empty callback.
vexolan::Replay::OutputCallback forwardOutputs(PythonOutputCallback callback);

// The same for the extended callback; the frames go into a new list in their order.
vexolan::Replay::ExtendedOutputCallback forwardExtendedOutputs(PythonExtendedOutputCallback callback);

// The native mapper callback: each output is shared with Python as it is (the
// mapper never changes an output once delivered), and a Python exception raised by
// the callable is printed with its traceback. An empty callable gives an empty callback.
MapperCallback forwardMapperOutputs(PythonMapperCallback callback);

} // namespace binding

#endif
