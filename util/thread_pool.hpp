#ifndef VEXOLAN_UTIL_THREAD_POOL_HPP
#define VEXOLAN_UTIL_THREAD_POOL_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace util {

// The waitable handle of a queued task. Copies share the same state.
class Future {
public:
    // The completion side that wait() blocks on.
    struct State {
        virtual ~State();
        virtual void wait() = 0;
    };

    explicit Future(std::shared_ptr<State> state);
    // Blocks until the task has returned, or until the pool discarded it
    // unrun at shutdown; returns at once when that has already happened.
    void wait() const;

private:
    // Shared with the task and with every copy of this future.
    std::shared_ptr<State> state;
};

// A task processor over a fixed set of worker threads sharing one
// first-in first-out queue. Tasks handle their own errors: an exception that
// leaves a task ends the process.
struct Processor {
    virtual ~Processor();
    // Queues the task and returns at once; callable from any thread,
    // including a worker of the same pool.
    virtual Future enqueue(std::function<void()> task) = 0;

    // Destroying the pool lets running tasks finish and discards queued ones.
    // It must never be destroyed from one of its own tasks.
    static std::unique_ptr<Processor> buildThreadPool(int threads);
};

// Runs tasks in push order on one worker thread while never letting more than
// `capacity` of them be outstanding: a push waits for the task pushed
// `capacity` pushes earlier. With capacity 0 tasks run on the pushing thread.
class BoundedProcessingQueue {
public:
    BoundedProcessingQueue(std::size_t capacity, const std::string &threadName);
    ~BoundedProcessingQueue();
    BoundedProcessingQueue(const BoundedProcessingQueue &) = delete;
    BoundedProcessingQueue &operator=(const BoundedProcessingQueue &) = delete;

    // With wait set, returns only once this task has run. A task must not
    // push into its own queue.
    void push(std::function<void()> task, bool wait = false);

private:
    // Guards the slots and the cursor.
    std::mutex mutex;
    // Slot k holds the future of the most recent task pushed into it.
    std::vector<std::shared_ptr<Future>> slots;
    // Index of the slot the next push uses.
    std::size_t next = 0;
    // Present only when the capacity is greater than 0.
    std::unique_ptr<Processor> processor;
};

} // namespace util

#endif
