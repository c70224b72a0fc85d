#include "api/output_processor.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/output_queue.hpp"
#include "util/error.hpp"
#include "util/system.hpp"
#include "util/thread_failure.hpp"

namespace api {

namespace {

using VioOutputPtr = std::shared_ptr<const vexolan::VioOutput>;

// A mapper task that leaves the processor undelivered still completes, so that
// whatever the mapper holds for delivery is released.
void completeUndelivered(const std::shared_ptr<MapperOutputTask> &task) {
    if (task && task->onDelivered) task->onDelivered();
}

class OutputProcessorImpl : public OutputProcessor {
public:
    OutputProcessorImpl(int outputCapacity, int mapperCapacity, bool dropOldest, bool separateThreads)
        : vioQueue(outputCapacity, dropOldest), mapperQueue(mapperCapacity, dropOldest),
          separateThreads(separateThreads) {
        if (separateThreads) {
            threads.emplace_back([this] { runGuarded("vioOutput", [this] { while (deliverVio()) {} }); });
            threads.emplace_back([this] { runGuarded("mapperOutput", [this] { while (deliverMapper()) {} }); });
        } else {
            threads.emplace_back([this] { runGuarded("allOutput", [this] { runShared(); }); });
        }
    }

    ~OutputProcessorImpl() override {
        {
            std::lock_guard<std::mutex> lock(sharedMutex);
            vioQueue.close();
            mapperQueue.close();
            sharedCondition.notify_all();
        }
        for (std::thread &thread : threads) thread.join();
        for (const std::shared_ptr<MapperOutputTask> &task : mapperQueue.drain()) completeUndelivered(task);
    }

    void addOutput(std::shared_ptr<const vexolan::VioOutput> output) override {
        // Room is awaited before the callback mutex is taken: a replacement of the
        // callback holds the delivery mutex while it waits for the callback mutex,
        // so a producer that waited with it held could wait for a delivery that
        // never starts. Output assembly is the only producer, so the room stays.
        // With drop-oldest nothing waits: the user's callback runs without the
        // callback mutex, so a slow callback never holds up the producer.
        vioQueue.waitForRoom();
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (!outputCallback) return;
        std::shared_ptr<const vexolan::VioOutput> discarded, rejected;
        vioQueue.push(std::move(output), discarded, rejected);
        if (discarded) util::warn("Discarding output! You are not reading outputs fast enough.");
        wakeSharedThread();
    }

    void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
        if (!hasMapperCallback()) {
            completeUndelivered(task);
            return;
        }
        std::shared_ptr<MapperOutputTask> discarded, rejected;
        mapperQueue.push(std::move(task), discarded, rejected);
        if (discarded) util::warn("Discarding mapper output! You are not reading outputs fast enough.");
        wakeSharedThread();
        completeUndelivered(discarded);
        completeUndelivered(rejected);
    }

    void setOutputCallback(OutputCallback callback) override {
        // The delivery mutex first: a running callback finishes before it is replaced.
        std::lock_guard<std::mutex> delivering(deliveryMutex);
        std::lock_guard<std::mutex> lock(callbackMutex);
        outputCallback = std::move(callback);
    }

    void setMapperCallback(MapperCallback callback) override {
        std::lock_guard<std::mutex> lock(mapperCallbackMutex);
        mapperCallback = std::move(callback);
    }

    bool hasMapperCallback() const override {
        std::lock_guard<std::mutex> lock(mapperCallbackMutex);
        return static_cast<bool>(mapperCallback);
    }

    void waitForDelivery() override { vioQueue.waitUntilEmpty(); }

    void rethrowFailure() override { failure.rethrowOnce(); }

private:
    // An exception escaping the thread would end the process, where nobody
    // could catch it: it is kept for the caller instead, and the thread goes on
    // emptying its queues without delivering.
    template <class Body>
    void runGuarded(const char *name, Body body) {
        util::setThreadName(name);
        for (;;) {
            try {
                body();
                return;
            } catch (...) {
                failure.keep(std::current_exception());
            }
        }
    }

    // Delivers one output; false once the queue is closed. The callback runs
    // under the delivery mutex only, which producers never take: the callback
    // cannot be replaced while it runs, since replacing it takes both mutexes.
    bool deliverVio() {
        VioOutputPtr output = vioQueue.pop();
        if (!output) return false;
        std::lock_guard<std::mutex> delivering(deliveryMutex);
        try {
            if (outputCallback && !failure.failed()) outputCallback(std::move(output));
        } catch (...) {
            failure.keep(std::current_exception());
        }
        return true;
    }

    // Delivers one mapper output; false once the queue is closed. The mapper
    // callback runs without the output callback's mutex, so a slow mapper
    // callback never holds up output producers.
    bool deliverMapper() {
        std::shared_ptr<MapperOutputTask> task = mapperQueue.pop();
        if (!task) return false;
        MapperCallback callback;
        {
            std::lock_guard<std::mutex> lock(mapperCallbackMutex);
            callback = mapperCallback;
        }
        try {
            if (callback && !failure.failed()) callback(task->output);
        } catch (...) {
            failure.keep(std::current_exception());
        }
        // The mapper waits for the completion, delivered or not.
        task->onDelivered();
        return true;
    }

    // One thread for both queues: at most one item of each kind per pass.
    void runShared() {
        bool vioActive = true;
        bool mapperActive = true;
        while (vioActive || mapperActive) {
            {
                std::unique_lock<std::mutex> lock(sharedMutex);
                sharedCondition.wait(lock, [&] { return vioQueue.ready() || mapperQueue.ready(); });
            }
            if (vioActive && vioQueue.ready()) vioActive = deliverVio();
            if (mapperActive && mapperQueue.ready()) mapperActive = deliverMapper();
        }
    }

    void wakeSharedThread() {
        if (separateThreads) return;
        // Taking the mutex orders the push before the waiter's check, so the wake cannot be lost.
        std::lock_guard<std::mutex> lock(sharedMutex);
        sharedCondition.notify_all();
    }

    OutputQueue<const vexolan::VioOutput> vioQueue;
    OutputQueue<MapperOutputTask> mapperQueue;
    const bool separateThreads;
    // Held by the delivery thread while the output callback runs, and while it is replaced.
    std::mutex deliveryMutex;
    // Held while the output callback is replaced or read for queuing. Taken
    // after the delivery mutex where both are held.
    std::mutex callbackMutex;
    OutputCallback outputCallback;
    mutable std::mutex mapperCallbackMutex;
    MapperCallback mapperCallback;
    // Only for the shared thread's wait; queue contents have their own mutexes.
    std::mutex sharedMutex;
    std::condition_variable sharedCondition;
    // What a callback threw; from then on nothing is delivered.
    util::ThreadFailure failure;
    std::vector<std::thread> threads;
};

} // namespace

std::unique_ptr<OutputProcessor> OutputProcessor::build(int outputCapacity, int mapperCapacity, bool dropOldest,
    bool separateThreads) {
    if (outputCapacity < 1) util::fatal("`outputQueueSize` must be at least 1, not %d", outputCapacity);
    if (mapperCapacity < 1) util::fatal("`mapperOutputQueueSize` must be at least 1, not %d", mapperCapacity);
    return std::make_unique<OutputProcessorImpl>(outputCapacity, mapperCapacity, dropOldest, separateThreads);
}

} // namespace api
