#include "util/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(TimeTest, CurrentTimeSecondsIsMonotonicAndInSeconds) {
    const double start = util::currentTimeSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double end = util::currentTimeSeconds();
    EXPECT_GE(end - start, 0.019);
    // Generous upper bound: only the unit is checked, not the scheduler.
    EXPECT_LT(end - start, 5.0);
}

} // namespace
