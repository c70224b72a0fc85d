#include "wrappers/oak/python/sdk_error.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace binding {

void throwSdkError(const char *format, ...) {
    char message[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    // Two blanks before "error:": callers match the text exactly.
    throw std::runtime_error(std::string("Vexolan SDK:  error: ") + message);
}

} // namespace binding
