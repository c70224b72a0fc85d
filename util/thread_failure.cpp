/*
 * An atomic flag lets the owner poll without locking until a worker's error is kept.
 */
#include "util/thread_failure.hpp"

#include <utility>

namespace util {

void ThreadFailure::keep(std::exception_ptr failure) {
    if (!failure) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (error) return;
    error = std::move(failure);
    // Set last, so whoever sees true finds error stored.
    hasFailed.store(true, std::memory_order_release);
}

void ThreadFailure::rethrowOnce() {
    if (!failed()) return;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (thrown) return;
        thrown = true;
        // Copied, so error stays kept after the throw.
        failure = error;
    }
    std::rethrow_exception(failure);
}

} // namespace util
