#ifndef VEXOLAN_PYTHON_VERSION_CHECK_HPP
#define VEXOLAN_PYTHON_VERSION_CHECK_HPP

#include <string>

namespace binding {

// "major.minor" of the Python headers the module was compiled against.
const char *compiledPythonVersion();

// Empty when the interpreter's version text (as Py_GetVersion gives it) starts with
// compiledFor followed by a non-digit, so "3.11.2" passes for "3.11" while "3.110"
// and "3.8.1" do not; otherwise the ImportError message for the mismatch.
std::string interpreterVersionMismatch(const std::string &compiledFor, const std::string &interpreterVersion);

} // namespace binding

#endif
