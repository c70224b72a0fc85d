/*
 * Gives vectors, arrays, maps and unordered maps one overloaded at() that returns a reference to
 * an existing element or ends in throwOutOfRange. The const and mutable overloads differ only in
 * whether the element can be changed through the result. A lookup never inserts, unlike operator[]
 * on the maps, so a missing key leaves the container as it was.
 */
#ifndef VEXOLAN_UTIL_CHECKED_ACCESS_HPP
#define VEXOLAN_UTIL_CHECKED_ACCESS_HPP

// Element access that throws the standard exceptions with fixed messages, so that
// callers (and the Python bindings) see the same text whatever the standard library.

#include <array>
#include <cstddef>
#include <map>
#include <unordered_map>
#include <vector>

namespace util {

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

// The accessors rely on this not returning: otherwise they would go on to read past the end or
// dereference an end iterator.
[[noreturn]] void throwOutOfRange(const char *what);

template <class T, class A>
const T &at(const std::vector<T, A> &v, std::size_t i) {
    // The index is unsigned, so a negative int passed by a caller becomes a huge value and is
    // caught here too. An empty vector rejects every index.
    if (i >= v.size()) throwOutOfRange("invalid vector subscript");
    return v[i];
}
// The reference is lost when the vector reallocates, so do not keep it across a push_back.
template <class T, class A>
T &at(std::vector<T, A> &v, std::size_t i) {
    if (i >= v.size()) throwOutOfRange("invalid vector subscript");
    return v[i];
}
template <class T, std::size_t N>
const T &at(const std::array<T, N> &a, std::size_t i) {
    // The message is fixed text; T and N are not replaced by the actual type and size.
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
    // One search serves both the test and the access, and find also works on a const map, where
    // operator[] does not.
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
// The reference survives a rehash but not the erasure of its element.
template <class K, class T, class H, class E, class A>
T &at(std::unordered_map<K, T, H, E, A> &m, const K &key) {
    auto it = m.find(key);
    if (it == m.end()) throwOutOfRange("invalid unordered_map<K, T> key");
    return it->second;
}

} // namespace util

#endif
