#include "util/rate_estimator.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RateEstimatorTest, NeedsTwoDistinctTimestamps) {
    util::RateEstimator estimator;
    EXPECT_EQ(estimator.rate(), 0.0f);
    estimator.add(3.0);
    EXPECT_EQ(estimator.rate(), 0.0f);
    estimator.add(3.0);
    EXPECT_EQ(estimator.rate(), 0.0f);
}

TEST(RateEstimatorTest, TwentyStampsATenthApartGiveTen) {
    // After 20 stamps the ring holds the last 15: 14 intervals over 1.4 s.
    util::RateEstimator estimator;
    for (int i = 0; i < 20; ++i) estimator.add(100.0 + 0.1 * i);
    EXPECT_NEAR(estimator.rate(), 10.0f, 1e-4f);
}

TEST(RateEstimatorTest, UsesOnlyTheRingsTimestamps) {
    util::RateEstimator estimator;
    // A slow start that the ring forgets once it has wrapped.
    for (int i = 0; i < 5; ++i) estimator.add(i * 1.0);
    EXPECT_NEAR(estimator.rate(), 1.0f, 1e-6f);
    for (int i = 1; i <= 15; ++i) estimator.add(4.0 + i * 0.02);
    EXPECT_NEAR(estimator.rate(), 50.0f, 1e-3f);
    // Timestamps that go backwards give a span that is not positive.
    estimator.add(0.0);
    EXPECT_EQ(estimator.rate(), 0.0f);
}

} // namespace
