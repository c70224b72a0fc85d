/*
 * Checks a holder that carries an exception from worker threads to the thread that rethrows it.
 * The tests hand exception pointers to keep and read them back through thrownMessage, which turns
 * a rethrow into a string that can be compared. The contract they pin down is that the first error
 * kept is thrown a single time, while failed() stays true afterwards.
 */
#include "util/thread_failure.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The message of what rethrowOnce throws; empty when it throws nothing.
std::string thrownMessage(util::ThreadFailure &failure) {
    try {
        failure.rethrowOnce();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "";
}

TEST(ThreadFailureTest, NothingIsThrownBeforeAFailure) {
    util::ThreadFailure failure;
    EXPECT_FALSE(failure.failed());
    // A null exception_ptr has to leave the holder unfailed, as if keep had not been called.
    failure.keep(nullptr);
    EXPECT_FALSE(failure.failed());
    EXPECT_EQ(thrownMessage(failure), "");
}

TEST(ThreadFailureTest, TheFirstErrorIsThrownOnceAndLaterOnesAreDropped) {
    util::ThreadFailure failure;
    failure.keep(std::make_exception_ptr(std::runtime_error("first")));
    failure.keep(std::make_exception_ptr(std::runtime_error("second")));
    EXPECT_TRUE(failure.failed());
    EXPECT_EQ(thrownMessage(failure), "first");
    EXPECT_EQ(thrownMessage(failure), "");
    // Thrown, the failure still stands: the worker stays stopped.
    EXPECT_TRUE(failure.failed());
    // Throwing the first error must not make room for a new one, so this later error is dropped as
    // well.
    failure.keep(std::make_exception_ptr(std::runtime_error("third")));
    EXPECT_EQ(thrownMessage(failure), "");
}

TEST(ThreadFailureTest, OfErrorsKeptOnManyThreadsOneIsThrownOnce) {
    util::ThreadFailure failure;
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&failure, i] {
            failure.keep(std::make_exception_ptr(std::runtime_error("worker " + std::to_string(i))));
        });
    }
    for (std::thread &worker : workers) worker.join();
    const std::string message = thrownMessage(failure);
    // Which worker comes first depends on scheduling, so only the prefix is checked; rfind with
    // position 0 can match at the start alone.
    EXPECT_EQ(message.rfind("worker ", 0), 0u) << message;
    EXPECT_EQ(thrownMessage(failure), "");
}

} // namespace
