/*
 * Checks a queue that fills items ahead of the consumer through a caller-supplied job. Each queue
 * is given a capacity, the fill job, a release function, a factory for items and a name; pop then
 * hands out items in the order they were filled. With a positive capacity the job runs on another
 * thread, with capacity 0 on the thread that calls pop. The jobs number their calls, so item
 * values reveal order, read-ahead and failures.
 */
#include "util/bounded_input_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// An item that remembers what filled it.
struct Item {
    int value = 0;
    std::thread::id filledBy;
};

std::unique_ptr<Item> makeItem() { return std::make_unique<Item>(); }

TEST(BoundedInputQueueTest, ItemsComeOutInOrderFromTheWorker) {
    // Declared before the queue so that it is destroyed after it, since the fill job holds a
    // reference to it from another thread.
    int next = 0;
    util::BoundedInputQueue<Item> queue(
        4,
        [&next](Item &item) {
            item.value = next++;
            item.filledBy = std::this_thread::get_id();
            return true;
        },
        [](Item &item) { item.value = -1; }, makeItem, "testQueue");
    for (int i = 0; i < 250; ++i) {
        std::shared_ptr<Item> item = queue.pop();
        // ASSERT ends the test at the first item out of order, instead of repeating the failure
        // for each item that follows.
        ASSERT_EQ(item->value, i);
        ASSERT_NE(item->filledBy, std::this_thread::get_id());
    }
}

TEST(BoundedInputQueueTest, WithoutCapacityEachPopFillsTheNextItemOnTheCallingThread) {
    int calls = 0;
    util::BoundedInputQueue<Item> queue(
        0,
        [&calls](Item &item) {
            item.value = calls++;
            item.filledBy = std::this_thread::get_id();
            return true;
        },
        [](Item &) {}, makeItem, "testQueue");
    EXPECT_EQ(calls, 0);
    std::shared_ptr<Item> first = queue.pop();
    EXPECT_EQ(first->value, 0);
    EXPECT_EQ(first->filledBy, std::this_thread::get_id());
    // The first pop fills two items: the one it returns and its successor. The second pop returns
    // that successor, value 1, and fills one more, which makes three calls.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(queue.pop()->value, 1);
    EXPECT_EQ(calls, 3);
}

TEST(BoundedInputQueueTest, UnfilledAndThrowingJobsGiveReleasedItems) {
    for (std::size_t capacity : {0u, 4u}) {
        int next = 0;
        util::BoundedInputQueue<Item> queue(
            capacity,
            [&next](Item &item) {
                item.value = next++;
                // Throws after the value is set to 2, so the -1 seen by the consumer proves that
                // the release function ran on the item. The exception does not reach pop, and the
                // queue goes on: call 3 is delivered normally, while calls 4 and 5 return false
                // and are released too.
                if (item.value == 2) throw std::runtime_error("bad item");
                return item.value < 4;
            },
            [](Item &item) { item.value = -1; }, makeItem, "testQueue");
        std::vector<int> values;
        for (int i = 0; i < 6; ++i) values.push_back(queue.pop()->value);
        EXPECT_EQ(values, (std::vector<int>{0, 1, -1, 3, -1, -1})) << "capacity " << capacity;
    }
}

TEST(BoundedInputQueueTest, FillsAtMostCapacityAheadOfTheConsumer) {
    // Atomic because the worker increments it while the test thread reads it.
    std::atomic<int> calls{0};
    util::BoundedInputQueue<Item> queue(
        4,
        [&calls](Item &item) {
            item.value = calls++;
            return true;
        },
        [](Item &) {}, makeItem, "testQueue");
    EXPECT_EQ(queue.pop()->value, 0);
    // Gives the worker time to run past its limit if nothing held it back. The check is an upper
    // bound, so a slow worker cannot fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Four started at the first pop, one more to replace the item handed out.
    EXPECT_LE(calls.load(), 5);
}

TEST(BoundedInputQueueTest, DroppedItemsAreReusedWithoutGrowingThePool) {
    std::vector<Item *> seen;
    util::BoundedInputQueue<Item> queue(
        4, [](Item &) { return true; }, [](Item &) {}, makeItem, "testQueue");
    // Far more pops than the pool's capacity of 100: only reuse keeps it alive.
    for (int i = 0; i < 500; ++i) {
        // The temporary shared_ptr dies at the end of this statement, which frees the item for
        // reuse. The raw pointer is afterwards only compared, not dereferenced.
        Item *item = queue.pop().get();
        if (std::find(seen.begin(), seen.end(), item) == seen.end()) seen.push_back(item);
    }
    EXPECT_LE(seen.size(), 10u);
}

} // namespace
