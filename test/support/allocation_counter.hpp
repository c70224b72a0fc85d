#pragma once

// Counts the heap allocations made during one call. Include it from exactly one
// source file of a test executable: it takes over malloc for the whole program.

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>

namespace allocation_counter {
inline std::atomic<bool> counting{false};
inline std::atomic<long> allocations{0};
inline std::atomic<std::size_t> largestCounted{std::numeric_limits<std::size_t>::max()};

inline void count(std::size_t size) {
    if (counting.load(std::memory_order_relaxed) && size <= largestCounted.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

// Allocations larger than `largestCounted` are left out, for kernels whose own
// workspace comes from the heap above a size limit.
inline long allocationsOf(const std::function<void()> &call,
    std::size_t largest = std::numeric_limits<std::size_t>::max()) {
    largestCounted = largest;
    allocations = 0;
    counting = true;
    call();
    counting = false;
    return allocations;
}
} // namespace allocation_counter

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer owns malloc; its runtime reports every allocation to a hook instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, std::size_t),
    void (*freeHook)(const volatile void *));

namespace allocation_counter {
inline void allocationHook(const volatile void *, std::size_t size) { count(size); }
inline void freeHook(const volatile void *) {}
inline const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(allocationHook, freeHook);
} // namespace allocation_counter
#else
extern "C" void *__libc_malloc(std::size_t size);

extern "C" void *malloc(std::size_t size) {
    allocation_counter::count(size);
    return __libc_malloc(size);
}
#endif
