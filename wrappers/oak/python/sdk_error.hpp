#ifndef VEXOLAN_PYTHON_SDK_ERROR_HPP
#define VEXOLAN_PYTHON_SDK_ERROR_HPP

namespace binding {

// Throws std::runtime_error "Vexolan SDK:  error: " followed by the printf-style
// message, formatted into 256 bytes (longer messages are cut). Python sees it as
// RuntimeError with that text. Outside text goes in as an argument, never as the format.
[[noreturn]] void throwSdkError(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace binding

#endif
