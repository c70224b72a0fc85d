#ifndef VEXOLAN_UTIL_ERROR_HPP
#define VEXOLAN_UTIL_ERROR_HPP

// The three error tiers of the engine: fatal errors abort (broken invariants,
// unsupported configuration) and warnings continue. The checked-access helpers,
// which throw the standard exceptions that callers may handle, are in
// util/checked_access.hpp so that this header stays light.

#include <atomic>
#include <cstddef>
#include <string>

namespace util {

// Formats the message into a 256-byte buffer, prints "Vexolan ERROR: <message>"
// to standard error and aborts. Outside text must be passed as an argument,
// never as the format.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Internal consistency failure: prints "Vexolan ERROR: x:<line>" and aborts. The
// line numbers are fixed identifiers of each check, not source positions.
[[noreturn]] void checkFailed(int line);

// Prints "Vexolan WARN: <message>" to standard error and returns.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes the text to standard error unchanged, for messages that carry their own prefix.
void printError(const std::string &text);

// std::stoi / std::stod with messages that do not depend on the standard library build.
int stoi(const std::string &text, std::size_t *position = nullptr, int base = 10);
double stod(const std::string &text, std::size_t *position = nullptr);

} // namespace util

// Aborts with "x:<line>" unless the condition holds. Unlike assert() it is never compiled out.
#define VEXOLAN_CHECK(condition, line)                                                          \
    do {                                                                                        \
        if (!(condition)) ::util::checkFailed(line);                                            \
    } while (false)

// A warning printed at most once per call site for the life of the process.
#define VEXOLAN_WARN_ONCE(...)                                                                  \
    do {                                                                                        \
        static std::atomic_flag vexolanWarnOnceFlag = ATOMIC_FLAG_INIT;                         \
        if (!vexolanWarnOnceFlag.test_and_set()) ::util::warn(__VA_ARGS__);                      \
    } while (false)

#endif
