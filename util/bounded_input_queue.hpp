#ifndef VEXOLAN_UTIL_BOUNDED_INPUT_QUEUE_HPP
#define VEXOLAN_UTIL_BOUNDED_INPUT_QUEUE_HPP

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/allocator.hpp"
#include "util/thread_pool.hpp"

namespace util {

// A read-ahead queue: pooled items are filled in order by jobs on one worker
// thread, at most `capacity` ahead of the consumer, and handed out in the order
// they were started. With capacity 0 there is no thread and each pop fills the
// next item before it returns (one item ahead). pop is for one thread at a time.
template <class T>
class BoundedInputQueue {
public:
    // Fills an item; false when there is nothing more (or it failed).
    using Process = std::function<bool(T &)>;
    // Called for an item that process did not fill, so that the consumer sees it empty.
    using Release = std::function<void(T &)>;

    BoundedInputQueue(std::size_t capacity, Process process, Release release,
        typename Allocator<T>::Factory itemFactory, const std::string &name)
        : process(std::move(process)), release(std::move(release)),
          items(std::move(itemFactory), name, std::max<std::size_t>(capacity, 1)),
          queue(capacity, name), ringSize(std::max<std::size_t>(capacity, 1)) {}

    BoundedInputQueue(const BoundedInputQueue &) = delete;
    BoundedInputQueue &operator=(const BoundedInputQueue &) = delete;

    // The next item in order; the job that filled it has finished.
    std::shared_ptr<T> pop() {
        while (inFlight.empty()) {
            for (std::size_t i = 0; i < ringSize; ++i) {
                inFlight.push_back(items.next());
                startJob(inFlight.back());
            }
        }
        std::shared_ptr<T> result = inFlight[readIndex];
        inFlight[readIndex] = items.next();
        // Pushing into the slot of the result's job waits for that job, so the
        // result is complete once this returns.
        startJob(inFlight[readIndex]);
        readIndex = static_cast<int>((readIndex + 1) % inFlight.size());
        return result;
    }

private:
    void startJob(std::shared_ptr<T> item) {
        queue.push([this, item] {
            // A job must not let an exception reach the worker, which would end
            // the process: a failed fill is an empty item.
            bool filled = false;
            try {
                filled = process(*item);
            } catch (...) {
                filled = false;
            }
            if (!filled) release(*item);
        });
    }

    // Fills an item.
    Process process;
    // Empties an item that process did not fill.
    Release release;
    // The items, reused once the consumer has dropped them.
    Allocator<T> items;
    // Items being filled ahead, consumed in order from readIndex.
    std::vector<std::shared_ptr<T>> inFlight;
    int readIndex = 0;
    // Declared last so that it is destroyed first: its worker stops before the
    // items and functions that running jobs use go away.
    BoundedProcessingQueue queue;
    // Number of items kept in flight, max(capacity, 1).
    std::size_t ringSize;
};

} // namespace util

#endif
