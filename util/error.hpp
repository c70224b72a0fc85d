#ifndef VEXOLAN_UTIL_ERROR_HPP
#define VEXOLAN_UTIL_ERROR_HPP

// The three error tiers of the engine: fatal errors abort (broken invariants,
// unsupported configuration), warnings continue, and the checked-access helpers
// throw the standard exceptions that callers may handle.

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

// Checked element access with fixed messages.
template <class T, class A>
const T &at(const std::vector<T, A> &v, std::size_t i);
template <class T, class A>
T &at(std::vector<T, A> &v, std::size_t i);
template <class T, std::size_t N>
const T &at(const std::array<T, N> &a, std::size_t i);
template <class T, std::size_t N>
T &at(std::array<T, N> &a, std::size_t i);
template <class K, class T, class C, class A>
const T &at(const std::map<K, T, C, A> &m, const K &key);
template <class K, class T, class C, class A>
T &at(std::map<K, T, C, A> &m, const K &key);
template <class K, class T, class H, class E, class A>
const T &at(const std::unordered_map<K, T, H, E, A> &m, const K &key);
template <class K, class T, class H, class E, class A>
T &at(std::unordered_map<K, T, H, E, A> &m, const K &key);

// Throws std::length_error("vector too long") when a vector would grow past its maximum size.
void checkVectorLength(std::size_t requested, std::size_t maxSize);

[[noreturn]] void throwOutOfRange(const char *what);

template <class T, class A>
const T &at(const std::vector<T, A> &v, std::size_t i) {
    if (i >= v.size()) throwOutOfRange("invalid vector subscript");
    return v[i];
}
template <class T, class A>
T &at(std::vector<T, A> &v, std::size_t i) {
    if (i >= v.size()) throwOutOfRange("invalid vector subscript");
    return v[i];
}
template <class T, std::size_t N>
const T &at(const std::array<T, N> &a, std::size_t i) {
    if (i >= N) throwOutOfRange("invalid array<T, N> subscript");
    return a[i];
}
template <class T, std::size_t N>
T &at(std::array<T, N> &a, std::size_t i) {
    if (i >= N) throwOutOfRange("invalid array<T, N> subscript");
    return a[i];
}
template <class K, class T, class C, class A>
const T &at(const std::map<K, T, C, A> &m, const K &key) {
    auto it = m.find(key);
    if (it == m.end()) throwOutOfRange("invalid map<K, T> key");
    return it->second;
}
template <class K, class T, class C, class A>
T &at(std::map<K, T, C, A> &m, const K &key) {
    auto it = m.find(key);
    if (it == m.end()) throwOutOfRange("invalid map<K, T> key");
    return it->second;
}
template <class K, class T, class H, class E, class A>
const T &at(const std::unordered_map<K, T, H, E, A> &m, const K &key) {
    auto it = m.find(key);
    if (it == m.end()) throwOutOfRange("invalid unordered_map<K, T> key");
    return it->second;
}
template <class K, class T, class H, class E, class A>
T &at(std::unordered_map<K, T, H, E, A> &m, const K &key) {
    auto it = m.find(key);
    if (it == m.end()) throwOutOfRange("invalid unordered_map<K, T> key");
    return it->second;
}

} // namespace util

// Aborts with "x:<line>" unless the condition holds. Unlike assert() it is never compiled out.
#define VEXOLAN_CHECK(condition, line)                                                          \
    do {                                                                                        \
        if (!(condition)) ::util::checkFailed(line);                                            \
    } while (false)

// A warning printed at most once per call site for the life of the process.
#define VEXOLAN_WARN_ONCE(...)                                                                  \
    do {                                                                                        \
        static std::once_flag vexolanWarnOnceFlag;                                              \
        std::call_once(vexolanWarnOnceFlag, [&] { ::util::warn(__VA_ARGS__); });                \
    } while (false)

#endif
