/*
 * Checks a module's parameter names on construction and converts the texts on request, with flag
 * built on integer and integer on number. Failures throw InvalidElement naming the module and the
 * parameter.
 */
#include "slam/pm/module_parameters.hpp"

#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "slam/pm/errors.hpp"

namespace slam::pm {

ModuleParameters::ModuleParameters(const std::string &module, const Parameters &given,
    std::initializer_list<const char *> known)
    : module(module), given(given) {
    for (const auto &entry : given) {
        bool found = false;
        for (const char *name : known) found = found || entry.first == name;
        if (!found) throw InvalidElement(module + ": unknown parameter \"" + entry.first + "\"");
    }
}

double ModuleParameters::number(const std::string &name, double fallback) const {
    const auto it = given.find(name);
    if (it == given.end()) return fallback;
    // The classic locale fixes the decimal point as a dot whatever the global locale. The whole
    // text must be used up: "0.5m", "0.5 " and an empty text are all refused.
    std::istringstream stream(it->second);
    stream.imbue(std::locale::classic());
    double value = 0;
    stream >> value;
    if (stream.fail() || !stream.eof())
        throw InvalidElement(module + ": parameter \"" + name + "\" is not a number: \"" + it->second + "\"");
    return value;
}

int ModuleParameters::integer(const std::string &name, int fallback) const {
    const double value = number(name, fallback);
    // The bound lies below the largest 32-bit int, 2147483647, so the cast cannot overflow. "1e3"
    // gives 1000, while "2.5" throws.
    if (value != std::floor(value) || std::abs(value) > 2e9)
        throw InvalidElement(module + ": parameter \"" + name + "\" is not an integer");
    return static_cast<int>(value);
}

bool ModuleParameters::flag(const std::string &name, bool fallback) const {
    // Since the text goes through number, "true" is refused as not a number.
    const int value = integer(name, fallback ? 1 : 0);
    if (value != 0 && value != 1) throw InvalidElement(module + ": parameter \"" + name + "\" is not 0 or 1");
    return value == 1;
}

} // namespace slam::pm
