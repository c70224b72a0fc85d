#ifndef VEXOLAN_SLAM_PM_MODULE_PARAMETERS_HPP
#define VEXOLAN_SLAM_PM_MODULE_PARAMETERS_HPP

#include <initializer_list>
#include <string>

#include "slam/pm/modules.hpp"

namespace slam::pm {

// A module's text parameters checked against the names it knows, read as numbers.
class ModuleParameters {
public:
    // Throws InvalidElement when a given name is not among `known`.
    ModuleParameters(const std::string &module, const Parameters &given,
        std::initializer_list<const char *> known);
    // The parameter as a number, or the fallback when it was not given.
    double number(const std::string &name, double fallback) const;
    int integer(const std::string &name, int fallback) const;
    bool flag(const std::string &name, bool fallback) const;

private:
    std::string module;
    Parameters given;
};

} // namespace slam::pm

#endif
