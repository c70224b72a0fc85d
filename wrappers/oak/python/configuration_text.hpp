#ifndef VEXOLAN_PYTHON_CONFIGURATION_TEXT_HPP
#define VEXOLAN_PYTHON_CONFIGURATION_TEXT_HPP

#include <string>

#include <pybind11/pybind11.h>

namespace binding {

// A key as it goes before ": ": as it is when it is a plain word (letters,
// digits, "_", "-", "."), which every configuration key is, else quoted
// (quotedYamlScalar).
std::string yamlKey(const std::string &key);

// The YAML lines a replay's configuration dict overrides the recording's
// configuration with: "key: value\n" per entry in the dict's order, the key as
// text (str, or bytes taken byte for byte; anything else raises the cast error as
// RuntimeError). Booleans, integers and floats are written as Python prints them,
// so True is a YAML boolean; lists and tuples become YAML flow sequences and dicts
// flow maps of values written by the same rule; every other value is written as
// the quoted scalar of the text Python's str() gives it, so a string is always
// read as that string. A key or value whose text holds a line break raises
// ValueError.
std::string configurationText(const pybind11::dict &configuration);

} // namespace binding

#endif
