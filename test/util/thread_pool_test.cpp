/*
 * Exercises a thread pool and a bounded queue: the order of execution, waiting on futures, and
 * what becomes of queued tasks at destruction. Gates hold a task at a known point while another
 * thread acts. Shared trackers count calls and destructions of the task functions and outlive the
 * pool, so the counts can be read after it is gone.
 */
#include "util/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A gate a task blocks on until the test opens it.
class Gate {
public:
    void open() {
        {
            // The flag changes under the mutex so that a waiter cannot miss it between testing the
            // predicate and going to sleep.
            std::lock_guard<std::mutex> lock(mutex);
            opened = true;
        }
        condition.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate handles spurious wakeups as well as an open that came before the wait.
        // Since opened is never reset, later waits pass straight through.
        condition.wait(lock, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool opened = false;
};

// Counts calls and destructions of the functions that capture it.
struct Tracker {
    std::atomic<int> called{0};
    std::atomic<int> destroyed{0};
};

struct Tracked {
    explicit Tracked(std::shared_ptr<Tracker> tracker) : tracker(std::move(tracker)) {}
    ~Tracked() {
        // A moved-from object holds a null pointer, so a move does not count as a destruction.
        if (tracker) tracker->destroyed++;
    }
    Tracked(const Tracked &other) = delete;
    Tracked(Tracked &&other) noexcept : tracker(std::move(other.tracker)) {}
    std::shared_ptr<Tracker> tracker;
};

std::function<void()> trackedTask(const std::shared_ptr<Tracker> &tracker) {
    // std::function needs a copyable callable and Tracked cannot be copied, so the lambda holds it
    // through a shared_ptr. Copies of the function share that one object, and destroyed rises by
    // one when the last copy goes, however often the function is copied on the way.
    auto tracked = std::make_shared<Tracked>(tracker);
    return [tracked] { tracked->tracker->called++; };
}

TEST(ThreadPoolTest, OneThreadKeepsTheOrderOfAHundredTasks) {
    std::vector<int> order;
    std::vector<util::Future> futures;
    {
        auto pool = util::Processor::buildThreadPool(1);
        for (int i = 0; i < 100; ++i) futures.push_back(pool->enqueue([&order, i] { order.push_back(i); }));
        // With a single worker taking tasks in order, waiting for the last future covers the 99
        // before it. The vector needs no lock because that worker is its only writer.
        futures.back().wait();
    }
    std::vector<int> expected;
    for (int i = 0; i < 100; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(ThreadPoolTest, SeveralThreadsRunEveryTask) {
    std::atomic<int> sum{0};
    auto pool = util::Processor::buildThreadPool(4);
    std::vector<util::Future> futures;
    for (int i = 1; i <= 200; ++i) futures.push_back(pool->enqueue([&sum, i] { sum += i; }));
    for (const util::Future &future : futures) future.wait();
    // The sum is 20100, so a task that was lost or run twice would change it.
    EXPECT_EQ(sum.load(), 200 * 201 / 2);
}

TEST(ThreadPoolTest, WaitReturnsAgainForAFinishedTask) {
    auto pool = util::Processor::buildThreadPool(2);
    bool ran = false;
    util::Future future = pool->enqueue([&ran] { ran = true; });
    future.wait();
    EXPECT_TRUE(ran);
    util::Future copy = future;
    copy.wait();
    future.wait();
}

TEST(ThreadPoolTest, TaskMayEnqueueIntoItsOwnPool) {
    auto pool = util::Processor::buildThreadPool(1);
    std::promise<void> innerRan;
    auto innerDone = innerRan.get_future();
    // The outer wait ends once the inner enqueue has returned, not once the inner task has run, so
    // a promise reports the latter. With one thread, the inner task can start only after the outer
    // one has ended.
    pool->enqueue([&] { pool->enqueue([&innerRan] { innerRan.set_value(); }); }).wait();
    // The time limit turns an inner task that never runs into a failed expectation instead of an
    // endless wait.
    EXPECT_EQ(innerDone.wait_for(10s), std::future_status::ready);
}

TEST(ThreadPoolTest, ZeroThreadsNeverRunAndDiscardOnDestruction) {
    auto tracker = std::make_shared<Tracker>();
    auto pool = util::Processor::buildThreadPool(0);
    // The function is passed as a temporary and the test keeps no copy, so dropping the pool must
    // bring destroyed to 1.
    util::Future future = pool->enqueue(trackedTask(tracker));
    pool.reset();
    EXPECT_EQ(tracker->called.load(), 0);
    EXPECT_EQ(tracker->destroyed.load(), 1);
    // The discarded task's future is ready, so nobody waits on it forever.
    future.wait();
}

TEST(ThreadPoolTest, DestructionFinishesTheRunningTaskAndDiscardsTheRest) {
    auto tracker = std::make_shared<Tracker>();
    Gate started, release;
    std::atomic<bool> firstFinished{false};
    auto pool = util::Processor::buildThreadPool(1);
    util::Future first = pool->enqueue([&] {
        started.open();
        release.wait();
        firstFinished = true;
    });
    std::vector<util::Future> rest;
    for (int i = 0; i < 9; ++i) rest.push_back(pool->enqueue(trackedTask(tracker)));
    // The pool may be destroyed only after the first task has begun; otherwise that task could be
    // discarded like the rest and firstFinished would stay false.
    started.wait();
    std::thread destroyer([&] { pool.reset(); });
    // Stopping is not observable from outside; give the destroyer ample time to
    // set stop while the first task still runs, so the second never starts.
    std::this_thread::sleep_for(200ms);
    release.open();
    destroyer.join();
    EXPECT_TRUE(firstFinished.load());
    EXPECT_EQ(tracker->called.load(), 0);
    // The nine functions share one Tracker but each owns its own Tracked, hence nine destructions.
    EXPECT_EQ(tracker->destroyed.load(), 9);
    first.wait();
    for (const util::Future &future : rest) future.wait();
}

TEST(ThreadPoolTest, DestroyingRightAfterBuildingStopsCleanly) {
    // The workers may not have reached their loop yet; destruction must wait
    // for them, then either run or discard the task, never lose its future.
    for (int i = 0; i < 20; ++i) {
        auto tracker = std::make_shared<Tracker>();
        auto pool = util::Processor::buildThreadPool(8);
        util::Future future = pool->enqueue(trackedTask(tracker));
        pool.reset();
        future.wait();
        // The count is 0 if the task was discarded and 1 if it ran; in both cases its function is
        // destroyed exactly once.
        EXPECT_LE(tracker->called.load(), 1);
        EXPECT_EQ(tracker->destroyed.load(), 1);
    }
}

TEST(ThreadPoolDeathTest, ExceptionLeavingATaskEndsTheProcess) {
    // The pool is built inside the lambda because a death test runs its statement in a child
    // process, and the worker thread has to exist there. An exception that leaves a thread's
    // function ends in std::terminate.
    auto run = [] {
        auto pool = util::Processor::buildThreadPool(1);
        pool->enqueue([] { throw std::runtime_error("task failed"); }).wait();
    };
    EXPECT_DEATH(run(), "");
}

TEST(BoundedProcessingQueueTest, RunsTasksInPushOrder) {
    std::vector<int> order;
    {
        util::BoundedProcessingQueue queue(4, "testQueue");
        // The last argument is true for the final task alone, and the size check below relies on
        // that push returning after all 50 tasks have run.
        for (int i = 0; i < 50; ++i) queue.push([&order, i] { order.push_back(i); }, i == 49);
        ASSERT_EQ(order.size(), 50u);
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(BoundedProcessingQueueTest, PushWaitsForTheTaskCapacityPushesEarlier) {
    util::BoundedProcessingQueue queue(2, "testQueue");
    Gate release;
    std::atomic<int> pushed{0};
    // With capacity 2, the blocked task and the empty one after it fill both slots, so neither of
    // these pushes has to wait.
    queue.push([&release] { release.wait(); });
    queue.push([] {});
    pushed = 2;
    // The third push reuses the first slot and must wait for the blocked task.
    std::thread producer([&] {
        queue.push([] {});
        pushed = 3;
    });
    // The pause gives the producer time to reach its push; if that push did not block, pushed
    // would normally be 3 by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pushed.load(), 2);
    release.open();
    producer.join();
    EXPECT_EQ(pushed.load(), 3);
}

TEST(BoundedProcessingQueueTest, CapacityZeroRunsOnThePushingThread) {
    util::BoundedProcessingQueue queue(0, "unused");
    std::thread::id ranOn;
    queue.push([&ranOn] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // Calling an empty std::function throws bad_function_call, and as the call happens on the
    // pushing thread, the exception reaches the caller of push.
    EXPECT_THROW(queue.push(nullptr), std::bad_function_call);
}

} // namespace
