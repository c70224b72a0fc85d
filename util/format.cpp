/*
 * Formats printf-style arguments in two passes, one to measure the text and one to write it.
 */
#include "util/format.hpp"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "util/error.hpp"

namespace util {

std::string formatCString(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up `arguments`, so the writing pass needs a copy taken before it.
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length < 0 || length == INT_MAX) {
        va_end(copy);
        checkFailed(80);
    }
    // One byte more for the terminating null, which the result leaves out: 42 as "%d" measures 2
    // and takes 3.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

} // namespace util
