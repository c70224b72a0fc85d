#ifndef VEXOLAN_UTIL_FORMAT_HPP
#define VEXOLAN_UTIL_FORMAT_HPP

#include <string>
#include <type_traits>

namespace util {

// printf-style formatting of C arguments (no std::string arguments: pass c_str()).
std::string formatCString(const char *format, ...);

// printf-style formatting into a string of any length.
template <class... Args>
std::string format(const std::string &format, const Args &...args) {
    // A class object passed through C varargs would compile and print garbage.
    static_assert(((std::is_arithmetic<std::decay_t<Args>>::value || std::is_enum<std::decay_t<Args>>::value ||
                       std::is_pointer<std::decay_t<Args>>::value) && ...),
        "util::format takes numbers and C strings: pass a std::string through c_str()");
    return formatCString(format.c_str(), args...);
}

} // namespace util

#endif
