/*
 * Turns a Python dict into YAML text, one line per entry. configurationText() checks each entry
 * for line breaks, then writes the key through yamlKey() and the value through yamlValue(), which
 * calls itself for the items of lists, tuples and dicts.
 */
#include "wrappers/oak/python/configuration_text.hpp"

#include "util/parameter_parser.hpp"

namespace binding {

namespace py = pybind11;

namespace {

// YAML breaks lines at a line feed and at a carriage return.
bool holdsLineBreak(const std::string &text) { return text.find_first_of("\n\r") != std::string::npos; }

// Exactly the built-in types, whose printed forms are YAML numbers and booleans;
// a subclass may print anything.
bool printsAsYamlScalar(const py::handle &value) {
    // Python's bool cannot be subclassed, so its plain check is already exact. It is needed
    // because the exact integer check rejects True.
    return PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr());
}

// The value [1, (2, True)] becomes "[1, [2, True]]".
std::string yamlValue(const py::handle &value) {
    if (printsAsYamlScalar(value)) return py::str(value);
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        std::string text = "[";
        bool first = true;
        for (const py::handle item : value) {
            text += (first ? "" : ", ") + yamlValue(item);
            first = false;
        }
        return text + "]";
    }
    if (py::isinstance<py::dict>(value)) {
        std::string text = "{";
        bool first = true;
        // Nested keys may have any type and are always quoted, so the key 1 is written as text.
        for (const auto &[key, item] : py::reinterpret_borrow<py::dict>(value)) {
            text += (first ? "" : ", ") + quotedYamlScalar(py::str(key)) + ": " + yamlValue(item);
            first = false;
        }
        return text + "}";
    }
    return quotedYamlScalar(py::str(value));
}

} // namespace

std::string yamlKey(const std::string &key) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == '.';
    };
    // An empty key or a leading "-" or "." forces quoting: "a-b" stays plain, "-b" does not.
    bool word = !key.empty() && key.front() != '-' && key.front() != '.';
    for (const char c : key) word = word && plain(c);
    return word ? key : quotedYamlScalar(key);
}

std::string configurationText(const py::dict &configuration) {
    std::string text;
    for (const auto &[key, value] : configuration) {
        const std::string name = py::cast<std::string>(key);
        const std::string printed = py::str(value);
        // Throwing here discards the lines already built, so a caller never gets partial text.
        if (holdsLineBreak(name) || holdsLineBreak(printed)) {
            throw py::value_error("The configuration key " + py::repr(key).cast<std::string>() +
                                  " or its value holds a line break.");
        }
        text += yamlKey(name) + ": " + yamlValue(value) + "\n";
    }
    return text;
}

} // namespace binding
