#include "api/output_processor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/output_record.hpp"
#include "test/support/error_of.hpp"

namespace {

using api::MapperOutputTask;
using api::OutputProcessor;

std::shared_ptr<const vexolan::VioOutput> outputWithTag(int tag) {
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->tag = tag;
    return output;
}

// Collects what the callbacks see, in order, and lets a test wait for it.
class Delivered {
public:
    void add(const std::string &item) {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(item);
        condition.notify_all();
    }

    // Waits until n items have arrived and returns all of them.
    std::vector<std::string> waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return items.size() >= n; });
        return items;
    }

    std::vector<std::string> current() {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<std::string> items;
};

OutputProcessor::OutputCallback recordingTags(Delivered &delivered) {
    return [&delivered](std::shared_ptr<const vexolan::VioOutput> output) {
        delivered.add("output " + std::to_string(output->tag));
    };
}

std::shared_ptr<MapperOutputTask> mapperTask(Delivered &delivered, const std::string &name) {
    auto task = std::make_shared<MapperOutputTask>();
    task->onDelivered = [&delivered, name] { delivered.add("completed " + name); };
    return task;
}

// Holds the delivery thread inside the mapper callback until released, so
// that outputs pile up in their queue without any race with the consumer.
class MapperGate {
public:
    explicit MapperGate(Delivered &delivered) : delivered(delivered), releasedFuture(released.get_future().share()) {}

    OutputProcessor::MapperCallback callback() {
        return [this](std::shared_ptr<const vexolan::mapping::MapperOutput>) {
            delivered.add("mapper");
            entered.set_value();
            releasedFuture.wait();
        };
    }

    // Queues a task and returns once the delivery thread is blocked in it.
    void occupy(OutputProcessor &processor) {
        processor.addMapperOutput(mapperTask(delivered, "gate"));
        entered.get_future().wait();
    }

    void release() { released.set_value(); }

private:
    Delivered &delivered;
    std::promise<void> entered;
    std::promise<void> released;
    std::shared_future<void> releasedFuture;
};

class OutputProcessorModes : public testing::TestWithParam<bool> {};

TEST_P(OutputProcessorModes, DeliversEachKindInOrderAndCompletesMapperTasksAfterTheCallback) {
    Delivered delivered;
    auto processor = OutputProcessor::build(30, 4, true, GetParam());
    processor->setOutputCallback(recordingTags(delivered));
    processor->setMapperCallback(
        [&delivered](std::shared_ptr<const vexolan::mapping::MapperOutput>) { delivered.add("mapper"); });
    EXPECT_TRUE(processor->hasMapperCallback());

    for (int tag = 1; tag <= 5; ++tag) processor->addOutput(outputWithTag(tag));
    processor->addMapperOutput(mapperTask(delivered, "a"));
    const std::vector<std::string> items = delivered.waitFor(7);

    std::vector<std::string> outputs, mapper;
    for (const std::string &item : items) (item.rfind("output", 0) == 0 ? outputs : mapper).push_back(item);
    EXPECT_EQ(outputs, (std::vector<std::string>{"output 1", "output 2", "output 3", "output 4", "output 5"}));
    EXPECT_EQ(mapper, (std::vector<std::string>{"mapper", "completed a"}));
}

using test_support::errorOf;

// An exception that escapes a callback ends no process: it is thrown once to
// the engine's caller, and from then on the queues are emptied undelivered, so
// that a producer waiting for room goes on and every mapper task completes.
TEST_P(OutputProcessorModes, AnExceptionEscapingACallbackIsKeptAndStopsTheDeliveries) {
    for (const bool mapperFails : {false, true}) {
        SCOPED_TRACE(mapperFails ? "mapper callback" : "output callback");
        Delivered delivered;
        // One slot and no dropping: producers wait for the delivery thread.
        auto processor = OutputProcessor::build(1, 1, false, GetParam());
        processor->setOutputCallback([&delivered, mapperFails](std::shared_ptr<const vexolan::VioOutput> output) {
            if (!mapperFails) throw std::runtime_error("no room left");
            delivered.add("output " + std::to_string(output->tag));
        });
        processor->setMapperCallback([&delivered, mapperFails](std::shared_ptr<const vexolan::mapping::MapperOutput>) {
            if (mapperFails) throw std::logic_error("bad map");
            delivered.add("mapper");
        });
        if (mapperFails) {
            processor->addMapperOutput(mapperTask(delivered, "a"));
            delivered.waitFor(1);
        } else {
            processor->addOutput(outputWithTag(1));
        }
        for (int tag = 2; tag <= 6; ++tag) processor->addOutput(outputWithTag(tag));
        processor->waitForDelivery();
        // The failure came before: nothing after it was delivered.
        processor->addMapperOutput(mapperTask(delivered, "b"));
        EXPECT_EQ(errorOf([&] { processor->rethrowFailure(); }), mapperFails ? "bad map" : "no room left");
        EXPECT_EQ(errorOf([&] { processor->rethrowFailure(); }), "");
        processor.reset();
        EXPECT_EQ(delivered.current(), mapperFails ? (std::vector<std::string>{"completed a", "completed b"})
                                                   : (std::vector<std::string>{"completed b"}));
    }
}

INSTANTIATE_TEST_SUITE_P(SeparateThreads, OutputProcessorModes, testing::Bool());

TEST(OutputProcessorTest, CapacitiesBelowOneAreFatal) {
    EXPECT_DEATH(OutputProcessor::build(0, 4, true, false),
        "Vexolan ERROR: `outputQueueSize` must be at least 1, not 0");
    EXPECT_DEATH(OutputProcessor::build(30, -2, true, true),
        "Vexolan ERROR: `mapperOutputQueueSize` must be at least 1, not -2");
}

TEST(OutputProcessorTest, OutputsWithoutCallbackAreDroppedForGood) {
    Delivered delivered;
    auto processor = OutputProcessor::build(30, 4, true, true);
    processor->addOutput(outputWithTag(1));
    processor->addOutput(outputWithTag(2));
    processor->setOutputCallback(recordingTags(delivered));
    processor->addOutput(outputWithTag(3));
    // The queue is first in, first out: had 1 or 2 been kept, they would come before 3.
    EXPECT_EQ(delivered.waitFor(1), std::vector<std::string>{"output 3"});
}

TEST(OutputProcessorTest, AFullQueueDiscardsItsOldestOutputWithOneWarningPerDiscard) {
    Delivered delivered;
    MapperGate gate(delivered);
    auto processor = OutputProcessor::build(1, 4, true, false);
    processor->setOutputCallback(recordingTags(delivered));
    processor->setMapperCallback(gate.callback());
    gate.occupy(*processor);

    testing::internal::CaptureStderr();
    processor->addOutput(outputWithTag(1));
    processor->addOutput(outputWithTag(2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Vexolan WARN: Discarding output! You are not reading outputs fast enough.\n");

    gate.release();
    EXPECT_EQ(delivered.waitFor(3), (std::vector<std::string>{"mapper", "completed gate", "output 2"}));
}

// A slow output callback must not hold up output assembly: with drop-oldest
// the producer never waits, neither for room nor for the running callback, in
// either thread mode. The callback waits for the producer to finish (with a
// long watchdog so that a blocked producer fails the test instead of hanging).
TEST_P(OutputProcessorModes, ASlowOutputCallbackNeverHoldsUpTheProducer) {
    Delivered delivered;
    std::promise<void> entered, producerDone;
    std::shared_future<void> producerDoneFuture = producerDone.get_future().share();
    std::atomic<bool> producerFinishedFirst{false};
    auto processor = OutputProcessor::build(1, 4, true, GetParam());
    bool first = true;
    processor->setOutputCallback([&](std::shared_ptr<const vexolan::VioOutput> output) {
        if (first) {
            first = false;
            entered.set_value();
            producerFinishedFirst =
                producerDoneFuture.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        }
        delivered.add("output " + std::to_string(output->tag));
    });
    processor->addOutput(outputWithTag(1));
    entered.get_future().wait();

    testing::internal::CaptureStderr();
    std::thread producer([&] {
        for (int tag = 2; tag <= 6; ++tag) processor->addOutput(outputWithTag(tag));
        producerDone.set_value();
    });
    producer.join();
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Outputs 2 to 5 were each pushed out of the one slot by the next.
    std::string expected;
    for (int i = 0; i < 4; ++i) expected += "Vexolan WARN: Discarding output! You are not reading outputs fast enough.\n";
    EXPECT_EQ(warnings, expected);

    // The last output still arrives.
    EXPECT_EQ(delivered.waitFor(2), (std::vector<std::string>{"output 1", "output 6"}));
    EXPECT_TRUE(producerFinishedFirst);
}

// Replacing the callback still waits for a running one to return, so the old
// callback is never called once the replacement has returned.
TEST(OutputProcessorTest, ReplacingTheCallbackWaitsForARunningOne) {
    std::promise<void> entered, released;
    std::shared_future<void> releasedFuture = released.get_future().share();
    std::atomic<bool> oldCallbackRunning{false};
    auto processor = OutputProcessor::build(30, 4, true, true);
    processor->setOutputCallback([&](std::shared_ptr<const vexolan::VioOutput>) {
        oldCallbackRunning = true;
        entered.set_value();
        releasedFuture.wait();
        oldCallbackRunning = false;
    });
    processor->addOutput(outputWithTag(1));
    entered.get_future().wait();

    std::atomic<bool> runningWhenReplaced{true};
    std::thread replacer([&] {
        processor->setOutputCallback(nullptr);
        runningWhenReplaced = oldCallbackRunning.load();
    });
    released.set_value();
    replacer.join();
    EXPECT_FALSE(runningWhenReplaced);
}

TEST(OutputProcessorTest, WithoutDropOldestTheProducerWaitsForRoom) {
    Delivered delivered;
    MapperGate gate(delivered);
    auto processor = OutputProcessor::build(30, 4, false, false);
    processor->setOutputCallback(recordingTags(delivered));
    processor->setMapperCallback(gate.callback());
    gate.occupy(*processor);

    std::atomic<bool> released{false};
    std::atomic<bool> releasedWhenPushed{false};
    std::thread producer([&] {
        for (int tag = 1; tag <= 31; ++tag) processor->addOutput(outputWithTag(tag));
        releasedWhenPushed = released.load();
    });
    // The 31st push can only return once the consumer has made room.
    released = true;
    gate.release();
    producer.join();
    EXPECT_TRUE(releasedWhenPushed);

    const std::vector<std::string> items = delivered.waitFor(33);
    ASSERT_EQ(items.size(), 33u);
    for (int tag = 1; tag <= 31; ++tag) EXPECT_EQ(items[static_cast<std::size_t>(tag) + 1], "output " + std::to_string(tag));
}

// The delivery thread takes the callback mutex only after it has taken an item
// out; a producer that waited for room while holding that mutex would, after
// refilling the queue, wait for a delivery that can never finish.
TEST(OutputProcessorTest, AProducerThatKeepsAFullQueueFullStillLetsEveryOutputThrough) {
    Delivered delivered;
    MapperGate gate(delivered);
    auto processor = OutputProcessor::build(1, 4, false, false);
    processor->setOutputCallback(recordingTags(delivered));
    processor->setMapperCallback(gate.callback());
    gate.occupy(*processor);

    std::thread producer([&] {
        for (int tag = 1; tag <= 20; ++tag) processor->addOutput(outputWithTag(tag));
    });
    gate.release();
    producer.join();

    const std::vector<std::string> items = delivered.waitFor(22);
    ASSERT_EQ(items.size(), 22u);
    for (int tag = 1; tag <= 20; ++tag) EXPECT_EQ(items[static_cast<std::size_t>(tag) + 1], "output " + std::to_string(tag));
}

TEST(OutputProcessorTest, EveryMapperTaskCompletesWhetherDeliveredOrNot) {
    Delivered delivered;
    MapperGate gate(delivered);
    {
        auto processor = OutputProcessor::build(30, 1, true, false);
        processor->addMapperOutput(mapperTask(delivered, "without callback"));
        EXPECT_EQ(delivered.current(), std::vector<std::string>{"completed without callback"});

        processor->setMapperCallback(gate.callback());
        gate.occupy(*processor);
        testing::internal::CaptureStderr();
        processor->addMapperOutput(mapperTask(delivered, "discarded"));
        processor->addMapperOutput(mapperTask(delivered, "kept"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Vexolan WARN: Discarding mapper output! You are not reading outputs fast enough.\n");
        // The discarded task completes on the producer's thread, at once.
        EXPECT_EQ(delivered.current().back(), "completed discarded");

        // A task whose callback was cleared while it waited still completes.
        processor->setMapperCallback(nullptr);
        EXPECT_FALSE(processor->hasMapperCallback());
        gate.release();
        delivered.waitFor(5);
    }
    EXPECT_EQ(delivered.current(), (std::vector<std::string>{"completed without callback", "mapper",
                                       "completed discarded", "completed gate", "completed kept"}));
}

TEST(OutputProcessorTest, DestructionLetsARunningCallbackFinish) {
    std::promise<void> entered, released;
    std::shared_future<void> releasedFuture = released.get_future().share();
    std::atomic<bool> callbackFinished{false};
    auto processor = OutputProcessor::build(30, 4, true, true);
    processor->setOutputCallback([&](std::shared_ptr<const vexolan::VioOutput>) {
        entered.set_value();
        releasedFuture.wait();
        callbackFinished = true;
    });
    processor->addOutput(outputWithTag(1));
    entered.get_future().wait();

    std::thread destroyer([&] { processor.reset(); });
    released.set_value();
    destroyer.join();
    EXPECT_TRUE(callbackFinished);
}

TEST(OutputProcessorTest, NothingQueuedAtDestructionIsDelivered) {
    Delivered delivered;
    MapperGate gate(delivered);
    auto processor = OutputProcessor::build(1, 4, false, false);
    processor->setOutputCallback(recordingTags(delivered));
    processor->setMapperCallback(gate.callback());
    gate.occupy(*processor);
    processor->addOutput(outputWithTag(1));
    processor->addMapperOutput(mapperTask(delivered, "queued"));
    // Waits for room in the full queue until destruction closes it; the object
    // outlives the wait, since destruction waits for the gate.
    OutputProcessor *raw = processor.get();
    std::thread producer([raw] { raw->addOutput(outputWithTag(2)); });

    std::thread destroyer([&] { processor.reset(); });
    producer.join();
    gate.release();
    destroyer.join();
    // The queued mapper task completes without delivery; no queued output is delivered.
    EXPECT_EQ(delivered.current(), (std::vector<std::string>{"mapper", "completed gate", "completed queued"}));
}

TEST(OutputProcessorTest, OnOneThreadAMapperOutputWaitsForARunningOutputCallback) {
    Delivered delivered;
    std::promise<void> entered, released;
    std::shared_future<void> releasedFuture = released.get_future().share();
    std::atomic<bool> outputCallbackReturned{false};
    auto processor = OutputProcessor::build(30, 4, true, false);
    processor->setOutputCallback([&](std::shared_ptr<const vexolan::VioOutput>) {
        entered.set_value();
        releasedFuture.wait();
        outputCallbackReturned = true;
    });
    std::atomic<bool> mapperSawReturn{false};
    processor->setMapperCallback([&](std::shared_ptr<const vexolan::mapping::MapperOutput>) {
        mapperSawReturn = outputCallbackReturned.load();
        delivered.add("mapper");
    });
    processor->addOutput(outputWithTag(1));
    entered.get_future().wait();
    processor->addMapperOutput(mapperTask(delivered, "m"));
    released.set_value();
    delivered.waitFor(2);
    EXPECT_TRUE(mapperSawReturn);
}

} // namespace
