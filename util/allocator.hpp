#ifndef VEXOLAN_UTIL_ALLOCATOR_HPP
#define VEXOLAN_UTIL_ALLOCATOR_HPP

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace util {

// A named pool that recycles large per-frame objects. An element is free again
// once every holder outside the pool has dropped its shared pointer; there is
// no release call and the pool never resets an element, so whoever takes one
// overwrites what it needs. The pool has no lock: next() must be called from
// one thread at a time, while holders may drop their pointers from any thread.
template <class T>
class Allocator {
public:
    // Makes one new element.
    using Factory = std::function<std::unique_ptr<T>()>;

    Allocator(Factory factory, std::string name, std::size_t initialCount)
        : factory(std::move(factory)), name(std::move(name)) {
        if (!this->factory) std::abort();
        while (elements.size() < initialCount) elements.emplace_back(this->factory());
    }

    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    // A free element, growing the pool when none is free. The search starts
    // after the element handed out last, so elements released in the order
    // they were taken are handed out in turn.
    std::shared_ptr<T> next() {
        if (elements.empty()) grow();
        while (true) {
            for (std::size_t i = 0; i < elements.size(); ++i) {
                cursor = (cursor + 1) % elements.size();
                if (elements[cursor].use_count() == 1) return elements[cursor];
            }
            grow();
        }
    }

    // Like next(), but a pool that is full at its capacity with every element held gives null
    // instead of stopping the program.
    std::shared_ptr<T> tryNext() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            for (std::size_t i = 0; i < elements.size(); ++i) {
                cursor = (cursor + 1) % elements.size();
                if (elements[cursor].use_count() == 1) return elements[cursor];
            }
            if (elements.size() + growthStep > capacity) return nullptr;
            grow();
        }
        return nullptr;
    }

    // Adds growthStep new elements; more than capacity elements is fatal,
    // since it means objects are leaking or held far longer than a frame.
    void grow() {
        for (std::uint64_t i = 0; i < growthStep; ++i) elements.emplace_back(factory());
        if (elements.size() > capacity) {
            fatal("Allocator `%s` reached max capacity: %zu.", name.c_str(),
                static_cast<std::size_t>(capacity));
        }
    }

private:
    // Makes one new element.
    Factory factory;
    // The pool's own reference to every element it made, in creation order.
    std::vector<std::shared_ptr<T>> elements;
    // Index of the element handed out last.
    std::uint64_t cursor = 0;
    // Used only in the capacity message.
    std::string name;
    static constexpr std::uint64_t growthStep = 5;
    static constexpr std::uint64_t capacity = 100;
};

} // namespace util

#endif
