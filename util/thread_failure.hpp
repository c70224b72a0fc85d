#ifndef VEXOLAN_UTIL_THREAD_FAILURE_HPP
#define VEXOLAN_UTIL_THREAD_FAILURE_HPP

#include <atomic>
#include <exception>
#include <mutex>

namespace util {

// The first error that escaped the body of a worker thread. The worker keeps it
// and stops its work; its owner throws it on the caller's side, once, so that
// the failure ends the run as an error the caller can report, instead of ending
// the process on a thread where nobody could catch it.
class ThreadFailure {
public:
    // Keeps the error unless an earlier one is kept; later ones followed from it.
    void keep(std::exception_ptr error);
    // An error is kept, thrown or not.
    bool failed() const { return hasFailed.load(std::memory_order_acquire); }
    // Throws the kept error unless a call has thrown it already.
    void rethrowOnce();

private:
    std::atomic<bool> hasFailed{false};
    std::mutex mutex;
    std::exception_ptr error;
    bool thrown = false;
};

} // namespace util

#endif
