#ifndef VEXOLAN_PYTHON_CONFIGURATION_TEXT_HPP
#define VEXOLAN_PYTHON_CONFIGURATION_TEXT_HPP

#include <string>

#include <pybind11/pybind11.h>

namespace binding {

// The YAML lines a replay's configuration dict overrides the recording's
// configuration with: "key: value\n" per entry in the dict's order, the key as
// text (str, or bytes taken byte for byte; anything else raises the cast error as
// RuntimeError) and the value as Python's str() prints it, unquoted, so True is a
// YAML boolean and a list a YAML sequence. A key or value holding a line break
// raises ValueError: its next line would set other keys.
std::string configurationText(const pybind11::dict &configuration);

} // namespace binding

#endif
