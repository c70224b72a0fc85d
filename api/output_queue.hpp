#ifndef VEXOLAN_API_OUTPUT_QUEUE_HPP
#define VEXOLAN_API_OUTPUT_QUEUE_HPP

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace api {

// A fixed ring of shared pointers between producers and one consumer. Its slots
// are allocated once, so pushing and popping allocate nothing.
template <class T>
class OutputQueue {
public:
    OutputQueue(int capacity, bool dropOldest) : slots(static_cast<std::size_t>(capacity)), dropOldest(dropOldest) {}

    // Stores the item. With drop-oldest a full queue gives up its oldest item,
    // which is moved into `discarded`; without it the call waits for room. On a
    // closed queue (also one closed while waiting) the item is handed back in
    // `rejected` instead of being stored.
    void push(std::shared_ptr<T> item, std::shared_ptr<T> &discarded, std::shared_ptr<T> &rejected) {
        std::unique_lock<std::mutex> lock(mutex);
        const int capacity = static_cast<int>(slots.size());
        if (!dropOldest) condition.wait(lock, [&] { return closed || count < capacity; });
        if (closed) {
            rejected = std::move(item);
            return;
        }
        if (count == capacity) {
            discarded = std::move(slots[static_cast<std::size_t>(readIndex)]);
            readIndex = (readIndex + 1) % capacity;
        } else {
            ++count;
        }
        slots[static_cast<std::size_t>(writeIndex)] = std::move(item);
        writeIndex = (writeIndex + 1) % capacity;
        lock.unlock();
        condition.notify_all();
    }

    // Without drop-oldest, waits until a push would store its item at once or the
    // queue is closed; with drop-oldest it returns at once.
    void waitForRoom() {
        if (dropOldest) return;
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return closed || count < static_cast<int>(slots.size()); });
    }

    // The oldest item, waiting while the queue is open and empty; null once the
    // queue is closed, even when items remain in it.
    std::shared_ptr<T> pop() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return closed || count > 0; });
        if (closed) return nullptr;
        std::shared_ptr<T> item = std::move(slots[static_cast<std::size_t>(readIndex)]);
        readIndex = (readIndex + 1) % static_cast<int>(slots.size());
        --count;
        lock.unlock();
        condition.notify_all();
        return item;
    }

    // Waits until every queued item has been taken out, or the queue is closed.
    void waitUntilEmpty() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return closed || count == 0; });
    }

    // True when pop() would return at once.
    bool ready() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed || count > 0;
    }

    // Wakes every waiter; pushes and pops fail from now on.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        condition.notify_all();
    }

    // Takes out the items still queued, oldest first.
    std::vector<std::shared_ptr<T>> drain() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::shared_ptr<T>> items;
        for (; count > 0; --count) {
            items.push_back(std::move(slots[static_cast<std::size_t>(readIndex)]));
            readIndex = (readIndex + 1) % static_cast<int>(slots.size());
        }
        return items;
    }

private:
    std::vector<std::shared_ptr<T>> slots;
    int writeIndex = 0;
    int readIndex = 0;
    int count = 0;
    bool closed = false;
    const bool dropOldest;
    std::mutex mutex;
    // Producers wait for room and the consumer for items on the same variable,
    // hence notify_all.
    std::condition_variable condition;
};

} // namespace api

#endif
