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
    // Which free element next() hands out. IN_TURN starts the search after the
    // element handed out last, so elements released in the order they were
    // taken are handed out in turn. FIRST_FREE takes the free element made
    // earliest: a pool of large buffers then keeps reusing the few that are
    // in use at once, warm in the cache, and never writes (and so never pages
    // in) the elements a growth step adds beyond them.
    enum class Order { IN_TURN, FIRST_FREE };

    Allocator(Factory factory, std::string name, std::size_t initialCount, Order order = Order::IN_TURN)
        : factory(std::move(factory)), name(std::move(name)), order(order) {
        if (!this->factory) std::abort();
        while (elements.size() < initialCount) elements.emplace_back(this->factory());
    }

    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    // A free element in the pool's order, growing the pool when none is free.
    std::shared_ptr<T> next() {
        if (elements.empty()) grow();
        while (true) {
            if (std::shared_ptr<T> free = findFree()) return free;
            grow();
        }
    }

    // Like next(), but a pool that is full at its capacity with every element held gives null
    // instead of stopping the program.
    std::shared_ptr<T> tryNext() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (std::shared_ptr<T> free = findFree()) return free;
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
    // A free element, or null when every element is held.
    std::shared_ptr<T> findFree() {
        const std::size_t count = elements.size();
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t index = order == Order::FIRST_FREE ? i : (cursor + 1 + i) % count;
            if (elements[index].use_count() == 1) {
                cursor = index;
                return elements[index];
            }
        }
        return nullptr;
    }

    // Makes one new element.
    Factory factory;
    // The pool's own reference to every element it made, in creation order.
    std::vector<std::shared_ptr<T>> elements;
    // Index of the element handed out last; where an IN_TURN search starts.
    std::uint64_t cursor = 0;
    // Used only in the capacity message.
    std::string name;
    Order order;
    static constexpr std::uint64_t growthStep = 5;
    static constexpr std::uint64_t capacity = 100;
};

} // namespace util

#endif
