/*
 * Builds the "major.minor" text of the compiled-against Python from its header macros and tests an
 * interpreter's version text against such a prefix.
 */
#include "wrappers/oak/python/version_check.hpp"

#include <Python.h>

namespace binding {

// The # operator does not expand its argument, so the outer macro first turns PY_MAJOR_VERSION
// into its number.
#define VEXOLAN_STRINGIFY_VALUE(x) #x
#define VEXOLAN_STRINGIFY(x) VEXOLAN_STRINGIFY_VALUE(x)

const char *compiledPythonVersion() {
    return VEXOLAN_STRINGIFY(PY_MAJOR_VERSION) "." VEXOLAN_STRINGIFY(PY_MINOR_VERSION);
}

std::string interpreterVersionMismatch(const std::string &compiledFor, const std::string &interpreterVersion) {
    // compare clamps the count to the text's length, so a shorter version is unequal and does not
    // throw.
    const bool samePrefix = interpreterVersion.compare(0, compiledFor.size(), compiledFor) == 0;
    // A digit right after the prefix means another minor version (3.1 against 3.11).
    const bool digitFollows = interpreterVersion.size() > compiledFor.size() &&
                              interpreterVersion[compiledFor.size()] >= '0' &&
                              interpreterVersion[compiledFor.size()] <= '9';
    if (samePrefix && !digitFollows) return "";
    return "Python version mismatch: module was compiled for Python " + compiledFor +
           ", but the interpreter version is incompatible: " + interpreterVersion + ".";
}

} // namespace binding
