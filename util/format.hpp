#ifndef VEXOLAN_UTIL_FORMAT_HPP
#define VEXOLAN_UTIL_FORMAT_HPP

#include <string>

namespace util {

// printf-style formatting of C arguments (no std::string arguments: pass c_str()).
std::string formatCString(const char *format, ...);

// printf-style formatting into a string of any length.
template <class... Args>
std::string format(const std::string &format, const Args &...args) {
    return formatCString(format.c_str(), args...);
}

} // namespace util

#endif
