#ifndef VEXOLAN_SLAM_PM_ERRORS_HPP
#define VEXOLAN_SLAM_PM_ERRORS_HPP

#include <stdexcept>
#include <string>

namespace slam::pm {

// A module name or parameter that no registrar knows, or a parameter text that
// does not parse.
struct InvalidElement : std::runtime_error {
    explicit InvalidElement(const std::string &what) : std::runtime_error(what) {}
};

// A cloud lacks a feature or descriptor that a module needs, or two clouds to
// be joined carry different labels.
struct InvalidField : std::runtime_error {
    explicit InvalidField(const std::string &what) : std::runtime_error(what) {}
};

// A transformation that is not rigid was asked to move a cloud.
struct TransformationError : std::runtime_error {
    explicit TransformationError(const std::string &what) : std::runtime_error(what) {}
};

// The iterations cannot give a usable result: no weighted match, or a motion
// beyond the bounds.
struct ConvergenceError : std::runtime_error {
    explicit ConvergenceError(const std::string &what) : std::runtime_error(what) {}
};

} // namespace slam::pm

#endif
