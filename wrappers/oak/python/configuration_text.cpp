#include "wrappers/oak/python/configuration_text.hpp"

namespace binding {

namespace py = pybind11;

namespace {

// YAML breaks lines at a line feed and at a carriage return.
bool holdsLineBreak(const std::string &text) { return text.find_first_of("\n\r") != std::string::npos; }

} // namespace

std::string configurationText(const py::dict &configuration) {
    std::string text;
    for (const auto &[key, value] : configuration) {
        const std::string name = py::cast<std::string>(key);
        const std::string printed = py::str(value);
        if (holdsLineBreak(name) || holdsLineBreak(printed)) {
            throw py::value_error("The configuration key " + py::repr(key).cast<std::string>() +
                                  " or its value holds a line break.");
        }
        text += name + ": " + printed + "\n";
    }
    return text;
}

} // namespace binding
